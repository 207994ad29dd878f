// The viewer's keys, pointer, whiteboard pen and clipboard at the driver.

#include "tests/KAVU/encoder_fixture.h"

#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"

namespace encoder_test {
namespace {

using key = test_support::scripted_desktop_driver::key_record;
using mouse = test_support::scripted_desktop_driver::mouse_record;

constexpr uint32_t alt_l = 0xFFE9, tab = 0xFF09;

class encoder_input : public encoder_fixture {
public:
    // A running stream: one update went out, so input is no longer paused.
    void run(const kavu::encoder_settings& s, std::vector<int32_t> encodings = {16}) {
        make(s);
        const size_t pos = handshake();
        feed(client_msg().encodings(encodings).request({0, 0, 16, 8}, 0));
        output_at_least(pos + 4);
    }
    static kavu::encoder_settings control() {
        kavu::encoder_settings s;
        s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept = true;
        return s;
    }
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

TEST_F(encoder_input, key_filters_drop_the_combination_and_raise_the_allowed_app_later) {
    for (const bool local_user : {false, true}) {
        SCOPED_TRACE(local_user);
        SetUp();
        auto s = control();
        s.filter_keys.push_back({static_cast<int32_t>(tab), {static_cast<int32_t>(alt_l)}, true});
        s.filter_apps.children.push_back({});
        run(s);
        driver->set_local_mouse_activity(local_user);
        feed(client_msg().key(true, alt_l).key(true, tab).key(false, tab).key(false, alt_l));
        if (local_user) {
            settle();
            EXPECT_TRUE(driver->keys().empty());
        } else {
            // Alt_L's release comes last, so once it is here the filtered Tab
            // has been handled and its raise is scheduled.
            const std::vector<key> want{{true, 0, alt_l}, {false, 0, alt_l}};
            EXPECT_TRUE(eventually([&] { return driver->keys() == want; }));
            EXPECT_EQ(driver->keys(), want);
        }
        auto raised = [&] {
            const auto calls = driver->calls();
            return std::count(calls.begin(), calls.end(), "raise_allowed_app");
        };
        EXPECT_EQ(raised(), 0);
        advance(150);
        if (!local_user) {
            EXPECT_TRUE(eventually([&] { return raised() == 1; }));
        }
        settle();
        EXPECT_EQ(raised(), local_user ? 0 : 1);
        TearDown();
    }
}

TEST_F(encoder_input, releasing_alt_releases_a_held_tab_first) {
    run(control());
    feed(client_msg().key(true, alt_l).key(true, tab).key(false, alt_l));
    EXPECT_TRUE(eventually([&] { return driver->keys().size() == 4; }));
    EXPECT_EQ(driver->keys(), (std::vector<key>{{true, 0, alt_l}, {true, 0, tab}, {false, 0, tab}, {false, 0, alt_l}}));
}

TEST_F(encoder_input, pen_bits_draw_on_the_whiteboard_and_are_not_injected) {
    boards[1]->supported = false;
    run(control());
    feed(client_msg().pointer(0x20, 3, 3).pointer(0x40, 4, 4).pointer(0x01, 20, 3));
    settle();
    {
        std::lock_guard l(boards[0]->m);
        ASSERT_EQ(boards[0]->pens.size(), 2u);
        EXPECT_EQ(boards[0]->pens[0].flags, 0x20);
        EXPECT_EQ(boards[0]->pens[1].flags, 0x40);
    }
    // 0x40 is injected; 0x20 is not; the event outside the desktop is dropped.
    EXPECT_EQ(driver->mouse(), (std::vector<mouse>{{0x40, {4, 4}}}));
    EXPECT_EQ(transport->get(&recording_transport::messages),
              std::vector<std::string>{"Whiteboard is not supported for this platform."});
    enc->whiteboard(0x105);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(boards[1]->m);
        return boards[1]->buttons == std::vector<uint8_t>{0x05};
    }));
}

TEST_F(encoder_input, a_pointer_outside_the_focus_is_dropped) {
    driver->frame().focus = pelk_abi::Rect{2, 2, 8, 4};
    run(control());
    feed(client_msg().pointer(1, 12, 3).pointer(1, 5, 5));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1; }));
    settle();
    EXPECT_EQ(driver->mouse(), (std::vector<mouse>{{1, {5, 5}}}));
}

TEST_F(encoder_input, a_local_user_taking_over_releases_keys_and_button) {
    run(control());
    feed(client_msg().key(true, 'a').key(true, 'b').pointer(1, 3, 3));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1; }));
    driver->set_local_mouse_activity(true);
    feed(client_msg().pointer(1, 4, 4));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 2; }));
    settle();
    EXPECT_EQ(driver->keys(), (std::vector<key>{{true, 0, 'a'}, {true, 0, 'b'}, {false, 0, 'a'}, {false, 0, 'b'}}));
    EXPECT_EQ(driver->mouse().back(), (mouse{0, {3, 3}}));
    EXPECT_EQ(transport->get(&recording_transport::actives), (std::vector<bool>{true, false, true}));
}

TEST_F(encoder_input, viewer_clipboard_is_inflated_and_converted_by_capability) {
    netbuf zipped;
    pelk::zlib_compress z(false);
    const std::string utf8 = "gr\xC3\xBC\xC3\x9F";
    z.push(zipped, utf8.data(), utf8.size());
    z.finish(zipped);
    struct clip_case {
        const char* name;
        std::vector<int32_t> encodings;
        uint8_t flags;
        std::string wire;
        std::string expected;
    };
    const clip_case cases[] = {
        {"latin-1", {16}, 0, "caf\xE9", "caf\xC3\xA9"},
        {"zip and unicode", {16, -139, -142}, 1, zipped.to_string(), utf8},
        {"zip bit without -139 is plain", {16, -142}, 1, "plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run(control(), c.encodings);
        feed(client_msg().cut(c.flags, c.wire));
        EXPECT_TRUE(eventually([&] { return driver->clipboard_texts().size() == 1; }));
        if (!driver->clipboard_texts().empty()) {
            EXPECT_EQ(driver->clipboard_texts()[0], c.expected);
        }
        TearDown();
    }
}

TEST_F(encoder_input, input_before_the_first_grab_is_paused) {
    make(control());
    handshake();
    feed(client_msg().key(true, 'a').pointer(1, 1, 1));
    settle();
    EXPECT_TRUE(driver->keys().empty());
    EXPECT_TRUE(driver->mouse().empty());
}

} // namespace
} // namespace encoder_test
