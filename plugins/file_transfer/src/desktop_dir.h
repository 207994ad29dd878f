#pragma once
// The user's desktop directory, the file-system roots, opening a path with
// the desktop's handler, and the destination folder of received files.

#include <set>
#include <string>

namespace plugin_abi {
class state_node;
}

namespace ft {

std::set<std::string> filesystem_roots();

// "xdg-user-dir DESKTOP" when the localized-desktop flag is on, else "".
// Never waits: the last answer known ("" before the first); the lookup runs
// on a thread of its own, one at a time, its answer kept for a while, and a
// new answer is published as the default destination.
std::string xdg_desktop_dir();
// The next lookup runs the program again (the session changed).
void forget_desktop_dir();
// The localized desktop directory, else $HOME/Desktop; throws without a home.
std::string desktop_directory();
std::string desktop_directory_or_empty();

// Opens the path with the desktop's handler, detached; no result.
void xdg_open(const std::string& path);

namespace detail {
// Where xdg_open hands the path in place of running the handler (a harness
// that must start no program); null runs it again.
using open_hook = void (*)(const std::string& path);
void set_open_hook(open_hook hook);
// What the desktop lookup answers in place of running "xdg-user-dir" (a
// harness that must start no program); null runs it again.
using desktop_lookup_hook = std::string (*)();
void set_desktop_lookup_hook(desktop_lookup_hook hook);
// Returns once no desktop lookup runs: a harness that changes the
// environment the program is started with waits for this first.
void wait_for_desktop_lookup();
} // namespace detail

// Publishes the default destination now, and again whenever the host reports
// a change of the session status (the watch is set up once per process).
void update_desktop_dir();
// Writes the desktop directory as "file_transfer.destination" at level 0.
void publish_default_destination();
// The folder received files go to, from the destination stored under root.
std::string drop_location(plugin_abi::state_node* root);

} // namespace ft
