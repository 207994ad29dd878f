#pragma once
// One sharing stream's settings: what the viewer may control, what the
// capture driver changes while streaming, what is streamed, and the
// application and key filters. The field names are the keys under which the
// stream runner reads the host's settings. Copies are deep.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kavu {

// A forbidden key combination.
struct key_filter {
    int32_t key = 0;
    std::set<int32_t> down;  // keys that must be held
    bool switch_app = false;  // a match counts towards raising the allowed application

    friend bool operator==(const key_filter&, const key_filter&) = default;
};

// A tree of rules selecting applications; the driver evaluates it.
struct filter_rule {
    enum kind_value : int32_t { allow = 0, deny = 1, all_of = 2, any_of = 3, check = 4 };
    int32_t kind = allow;
    int32_t check_id = 0;  // a window match kind (window_match_kind_from_string)
    std::string value;
    std::vector<filter_rule> children;

    friend bool operator==(const filter_rule&, const filter_rule&) = default;
};

// A streamed part of the desktop; all zero means none.
struct select_rect {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t w = 0;
    uint16_t h = 0;

    friend bool operator==(const select_rect&, const select_rect&) = default;
};

struct encoder_settings {
    bool control_keyboard = false;
    bool control_mouse = false;
    bool control_clipboard = false;  // viewer text is taken only with clipboard_accept too
    bool accept_whiteboard = false;
    bool clipboard_notify = false;
    bool clipboard_accept = false;
    // For the desktop driver.
    bool disable_background = true;
    bool disable_effects = true;
    bool disable_font_smoothing = false;
    bool disable_aero = true;
    bool disable_hwacc = false;
    bool disable_win8 = false;
    bool disable_alpha = false;
    bool disable_mag = false;
    bool use_win95power = true;
    // The local user never counts as active while connected.
    bool disable_local = false;
    // Cleared by the stream runner while the session's connection is down.
    bool connected = true;
    bool reserved_flag = false;  // not read by the encoder
    int32_t select_monitor = -1;  // -1: all monitors
    int64_t select_window = 0;    // 0: none
    select_rect select_region;
    int32_t reserved_mode = 2;  // not read by the encoder
    int32_t whiteboard_timeout = 10;
    std::string whiteboard_file;
    int64_t reserved_value = 0;  // not read by the encoder
    std::string black_screen;    // non-empty: a black screen with this content
    int32_t black_timeout = 10;
    int32_t desktop_driver = 0;  // capture method, 0 automatic
    // Non-empty children switch the allowed-application checks on.
    filter_rule filter_apps;
    std::vector<key_filter> filter_keys;

    friend bool operator==(const encoder_settings&, const encoder_settings&) = default;
};

} // namespace kavu
