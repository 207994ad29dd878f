/*
 * Checks every default value of kavu::encoder_settings, then that copying one deep-copies its
 * nested data. The copy test changes the nested filter_apps rule tree, the set inside filter_keys
 * and a string on the copy only, so sharing between the two objects would show up in the original
 * and in operator==.
 */
#include "KAVU/encoder_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(encoder_settings, defaults) {
    const kavu::encoder_settings s;
    // The flags expected to be off by default sit in one array so a single loop checks them all.
    const bool off[] = {s.control_keyboard, s.control_mouse,        s.control_clipboard, s.accept_whiteboard,
                        s.clipboard_notify, s.clipboard_accept,     s.disable_font_smoothing, s.disable_hwacc,
                        s.disable_win8,     s.disable_alpha,        s.disable_mag,        s.disable_local,
                        s.reserved_flag};
    for (bool b : off) EXPECT_FALSE(b);
    // These five flags are the only ones expected to be on by default.
    const bool on[] = {s.disable_background, s.disable_effects, s.disable_aero, s.use_win95power, s.connected};
    for (bool b : on) EXPECT_TRUE(b);
    EXPECT_EQ(s.select_monitor, -1);
    EXPECT_EQ(s.select_window, 0);
    EXPECT_EQ(s.select_region, (kavu::select_rect{0, 0, 0, 0}));
    EXPECT_EQ(s.reserved_mode, 2);
    EXPECT_EQ(s.whiteboard_timeout, 10);
    EXPECT_TRUE(s.whiteboard_file.empty());
    EXPECT_EQ(s.reserved_value, 0);
    EXPECT_TRUE(s.black_screen.empty());
    EXPECT_EQ(s.black_timeout, 10);
    EXPECT_EQ(s.desktop_driver, 0);
    EXPECT_EQ(s.filter_apps.kind, kavu::filter_rule::allow);
    EXPECT_EQ(s.filter_apps.check_id, 0);
    EXPECT_TRUE(s.filter_apps.value.empty());
    EXPECT_TRUE(s.filter_apps.children.empty());
    EXPECT_TRUE(s.filter_keys.empty());
}

TEST(encoder_settings, copies_are_independent) {
    kavu::encoder_settings a;
    a.black_screen = "wait";
    a.filter_apps.kind = kavu::filter_rule::any_of;
    // Builds a two-level rule tree: an any_of root holding a check rule, which holds a deny rule.
    a.filter_apps.children.push_back({kavu::filter_rule::check, 2, "/usr/bin/app", {}});
    a.filter_apps.children[0].children.push_back({kavu::filter_rule::deny, 4, "title", {}});
    a.filter_keys.push_back({46, {17, 18}, true});

    kavu::encoder_settings b = a;
    EXPECT_EQ(a, b);
    // Each edit goes into nested storage (a grandchild rule, a set, a string), where a shallow
    // copy would leak the change back into a.
    b.filter_apps.children[0].children[0].value = "other";
    b.filter_keys[0].down.insert(16);
    b.black_screen += "!";
    EXPECT_EQ(a.filter_apps.children[0].children[0].value, "title");
    EXPECT_EQ(a.filter_keys[0].down, (std::set<int32_t>{17, 18}));
    EXPECT_EQ(a.black_screen, "wait");
    EXPECT_NE(a, b);
}

} // namespace
