#pragma once
// Feature flags of the daemon's command protocol and installation.

#include "flag/item.h"

namespace daemon_flags {

extern flag::item setup_timeout;     // longer install wait, queued installs retried
extern flag::item raise_version;     // clients require a protocol list
extern flag::item raise_version_3;   // protocol 3
extern flag::item assert_locked;     // protocols 4 and 5
extern flag::item daemon_v2;         // second-generation service
extern flag::item daemon_v2_update;  // attach trusts the caller's session id
extern flag::item delete_before_copy;
extern flag::item recreate_folder;    // the sessions folder made again when its watch fails

} // namespace daemon_flags
