#include "plugins/file_transfer/src/desktop_dir.h"

#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/child_process.h"
#include "pelk/fs.h"
#include "pelk/os_info.h"
#include "pelk/refc.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/state.h"
#include "plugins/file_transfer/src/kept_answer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <poll.h>

namespace ft {

namespace {

flag::item localized_desktop_flag("2024-08-21 LIB-1480 desktop dir localization linux", false);

// Values the plug-in writes itself carry this level; a stored "Desktop" at or
// below the default's band was not chosen by the user.
constexpr int32_t default_level = 0;
constexpr int32_t highest_unchosen_level = 6;

plugin_abi::state_node* host_root() {
    plugin_abi::host* h = plugin::host();
    if (!h) pelk::throw_null_object();
    plugin_abi::state_node* root = h->root_state();
    if (!root) pelk::throw_null_object();
    return root;
}

// Republishes the default destination whenever the session status changes.
class reset_drop_location final : public plugin_abi::state_notify_ifc {
public:
    void add_ref() override { refs_.fetch_add(1); }
    void release() override {
        if (refs_.fetch_sub(1) == 1) delete this;
    }
    int32_t notify(const pelk_abi::string_reader*, const void*) override {
        try {
            // Another session may have another desktop.
            forget_desktop_dir();
            publish_default_destination();
        } catch (...) {
        }
        return 0;
    }

    plugin::node_ref node;

private:
    std::atomic<int32_t> refs_{0};
};

// The lookup starts a program and a peer asks for its answer as often as it
// likes: one runs at a time and its answer is kept this long, far less than
// a user takes to rename the desktop.
constexpr int64_t keep_desktop_dir_ms = 30000;
// The program answers at once; one that does not in this time is ended and
// counts as missing.
constexpr int64_t desktop_dir_deadline_ms = 2000;
// A path and its line end; more is no answer.
constexpr size_t max_desktop_dir_output = PATH_MAX + 2;

void append_output(void* context, const char* data, size_t length) {
    static_cast<std::string*>(context)->append(data, length);
}

// "xdg-user-dir DESKTOP" (PATH searched), "" when it is missing, fails, says
// too much or is not done by the deadline: the child and anything it started
// are then killed and reaped.
std::atomic<detail::desktop_lookup_hook> chosen_lookup{nullptr};

std::string look_up_desktop_dir() {
    if (const detail::desktop_lookup_hook hook = chosen_lookup.load()) return hook();
    pelk::child_process::options options;
    options.own_group = true;
    pelk::child_process child("xdg-user-dir", {}, {"DESKTOP"}, std::move(options));
    child.close_stdin();
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(desktop_dir_deadline_ms);
    std::string out;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{child.stdout_descriptor(), POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || out.size() > max_desktop_dir_output) {
            child.kill(-9);
            return {};
        }
        if (!child.read(append_output, &out, 0)) break;
    }
    if (out.size() > max_desktop_dir_output) return {};
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    // The destructor reaps it (killed first if it still runs).
    return out;
}

kept_answer& desktop_dir_lookup() {
    // A new answer is published as the default destination: what was
    // published before it was the last answer, or the folder under home.
    static kept_answer lookup(look_up_desktop_dir, keep_desktop_dir_ms, {}, [](const std::string&) {
        try {
            publish_default_destination();
        } catch (...) {
        }
    });
    return lookup;
}

std::mutex watch_mutex;
reset_drop_location* watcher = nullptr;  // guarded by watch_mutex; kept for the process

} // namespace

std::set<std::string> filesystem_roots() { return {"/"}; }

std::string xdg_desktop_dir() {
    if (!localized_desktop_flag.get()) return {};
    // Asked on the transfer pool and the host's threads, which never wait
    // for a program: the last answer, or none yet.
    return desktop_dir_lookup().current().value_or(std::string());
}

void forget_desktop_dir() { desktop_dir_lookup().forget(); }

std::string desktop_directory() {
    std::string dir = xdg_desktop_dir();
    if (!dir.empty()) return dir;
    return pelk::get_home_dir_() + "/Desktop";
}

std::string desktop_directory_or_empty() {
    try {
        return desktop_directory();
    } catch (...) {
        return {};
    }
}

namespace {
std::atomic<detail::open_hook> chosen_open{nullptr};
} // namespace

namespace detail {
void set_open_hook(open_hook hook) { chosen_open.store(hook); }
void set_desktop_lookup_hook(desktop_lookup_hook hook) { chosen_lookup.store(hook); }
void wait_for_desktop_lookup() { desktop_dir_lookup().wait_idle(); }
} // namespace detail

void xdg_open(const std::string& path) {
    if (const detail::open_hook hook = chosen_open.load()) return hook(path);
    (void)pelk::system("/usr/bin/env", {"xdg-open", path}, -1);
}

void update_desktop_dir() {
    {
        std::lock_guard lock(watch_mutex);
        if (!watcher) {
            // A failure here leaves the watch unset, so the next call retries.
            plugin::node_ref node(plugin::state(host_root()).child(""));
            if (!node) pelk::throw_null_object();
            auto* w = new reset_drop_location;
            w->add_ref();
            w->node = node;
            try {
                plugin::state(node).watch("win_session_status", w, 1, 1);
            } catch (...) {
                w->release();
                throw;
            }
            watcher = w;
        }
    }
    publish_default_destination();
}

void publish_default_destination() {
    const plugin::state root{plugin::node_ref(host_root())};
    root.attach();
    veskjson::element value;
    value.set_string() = desktop_directory_or_empty();
    root.set_setting("file_transfer.destination", value, default_level);
}

std::string drop_location(plugin_abi::state_node* root) {
    if (!root) pelk::throw_null_object();
    const plugin::state node{plugin::node_ref(plugin::state(root).child(""))};
    if (!node) pelk::throw_null_object();
    node.attach();
    veskjson::element stored;
    int32_t level = -1;
    std::string text;
    if (node.get_with_level("file_transfer.destination", stored, level)) (void)stored.get_string(text);
    if (text.empty() || (text == "Desktop" && level <= highest_unchosen_level)) text = desktop_directory_or_empty();
    return pelk::expand_filename(text);
}

} // namespace ft
