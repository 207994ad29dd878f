/*
 * Defines the daemon's feature flags, each built from a descriptive key and off by default; the
 * protocol, install and service code read them with get().
 */
#include "KAVU_daemon/flags.h"

namespace daemon_flags {

// Gates both the install queue in install_package and the manifest test in is_package_installed.
flag::item setup_timeout("2025-02-21 LIB-1524 daemon increase setup timeout and update check installed", false);
flag::item raise_version("2021-07-21 LIB-1191 raise daemon version on unix", false);
flag::item raise_version_3("2023-09-19 LIB-1386 raise daemon version 3", false);
flag::item assert_locked("2024-10-03 ZIVAREVOZA-1925 assert locked", false);
flag::item daemon_v2("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", false);
flag::item daemon_v2_update("2023-09-18 LIB-1386 daemon v2 update", false);
flag::item delete_before_copy("2024-02-09 VAVUVAZEV-6539 call delete before copy on unix", false);
flag::item recreate_folder("2022-11-30 LIB-1304 recreate notification folder on startup", false);

namespace {
// Declared for the other platform's clients; nothing here reads it.
flag::item check_version_win("2023-09-19 LIB-1386 check daemon version on win", false);
} // namespace

} // namespace daemon_flags
