#pragma once
// What the peer plug-in announced about itself: its capabilities and its
// monitor layout. One per channel, filled by the peer's commands.

#include "pelk/mutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace desktop {

struct monitor_rect {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    std::string name;
};

struct plugin_caps {
    pelk::rec_mutex lock;  // guards monitor_ids and monitor_rects
    bool handles_f12 = false;
    bool handles_unicode = false;
    bool handles_admin = false;
    bool admin_active = false;
    bool handles_black = false;
    bool handles_clipboard = false;
    bool handles_pointer_image = false;
    bool is_admin = false;
    bool creds_always = false;
    bool is_elevated = false;
    bool is_vista = false;
    bool restart_active = false;
    bool handles_restart = false;
    bool req_show_control = false;
    bool req_show_hi_color = false;
    std::vector<uint32_t> monitor_ids;
    // Keyed by the monitor's position in the peer's list.
    std::map<int32_t, monitor_rect> monitor_rects;
    bool reboot_norm = false;
    bool reboot_safe = false;
    bool handles_desktop_driver = false;
};

} // namespace desktop
