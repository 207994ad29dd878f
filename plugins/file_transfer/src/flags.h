#pragma once
// The feature flags the plug-in declares at load; all default off.

#include "flag/item.h"

namespace ft::flags {

extern flag::item open_eventlog_on_first_open;
extern flag::item close_messages_on_session_end;
// No behaviour depends on it: both values take the same path.
extern flag::item transfer_dialog_fix;
extern flag::item confirm_before_transfer;
extern flag::item full_disk_fix;

} // namespace ft::flags
