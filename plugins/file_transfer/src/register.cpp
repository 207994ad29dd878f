/*
 * Registers the plug-in with the host in a fixed order: three object counters, then the
 * "file_transfer" session plug-in with its session factory and manifest, then the fourth counter,
 * then the default desktop directory. It also defines feature flags at namespace scope, each with
 * a description string and a default of false.
 */
#include "plugins/file_transfer/src/register.h"

#include "pelk/abi/host.h"
#include "pelk/refc.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/manifest.h"
#include "plugins/file_transfer/src/session.h"

namespace ft {

namespace flags {
// Declared here so that they bind at load with the registration, before any
// session reads them.
flag::item open_eventlog_on_first_open("2022-09-06 VAVUVAZEV-6099 open eventlog when fm is opened for first time",
                                       false);
flag::item close_messages_on_session_end("2024-04-05 VAVUVAZEV-6615 close session messages on session end", false);
flag::item transfer_dialog_fix("2024-01-15 VAVUVAZEV-6502 file transfer dialog evg fix", false);
flag::item confirm_before_transfer(
    "2023-09-19 VAVUVAZEV-6367 spawn confirmation dialog before file transfer started v4", false);
flag::item full_disk_fix("2024-08-30 VAVUVAZEV-6781 file transfer full disk fix", false);
} // namespace flags

void register_plugin() {
    plugin_abi::host* h = plugin::host();
    // Without a host it throws before any counter or plug-in is registered.
    if (!h) pelk::throw_null_object();
    // Indexes 0 to 3 are read below, so this needs at least four entries.
    const auto counters = object_counters();
    // The transfer counter is registered after the session plug-in.
    for (size_t i = 0; i < 3; ++i) h->register_counter(counters[i].name, counters[i].value);
    (void)h->register_session_plugin("file_transfer", &create_file_transfer_session, &get_manifest);
    h->register_counter(counters[3].name, counters[3].value);
    update_desktop_dir();
}

} // namespace ft
