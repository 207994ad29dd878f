// The viewer's keys, pointer, whiteboard pen and clipboard at the driver.

#include "tests/KAVU/encoder_fixture.h"

#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"

#include <array>
#include <condition_variable>
#include <future>
#include <fstream>
#include <set>
#include <thread>
#include <random>
#include <unistd.h>

namespace encoder_test {
namespace {

using key = test_support::scripted_desktop_driver::key_record;
using mouse = test_support::scripted_desktop_driver::mouse_record;

constexpr uint32_t alt_l = 0xFFE9, tab = 0xFF09;

class encoder_input : public encoder_fixture {
public:
    // Lets the task thread handle what was fed and what that posted in turn;
    // the pause covers work handed to other threads.
    void settle() {
        enc->drain();
        enc->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
            // Alt_L's release comes last; once the task thread has finished
            // with it, the raise is scheduled (the tick must not move before).
            const std::vector<key> want{{true, 0, alt_l}, {false, 0, alt_l}};
            EXPECT_TRUE(eventually([&] { return driver->keys() == want; }));
            enc->drain();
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

    // The local user leaves; the viewer's own releases of what the takeover
    // released do not reach the driver a second time.
    driver->set_local_mouse_activity(false);
    feed(client_msg().key(false, 'a').key(false, 'b'));
    settle();
    EXPECT_EQ(driver->keys(), (std::vector<key>{{true, 0, 'a'}, {true, 0, 'b'}, {false, 0, 'a'}, {false, 0, 'b'}}));
}

// While the viewer holds a button and sends nothing, the local user is
// looked for 100 ms after the last check at the latest, whichever check it
// was: a move 60 ms after the press checks, so the look due at 100 ms finds
// that check recent; the next is due at 160 ms, not a whole period after the
// look that found it recent (200 ms).
TEST_F(encoder_input, a_held_button_is_looked_after_within_a_period_of_the_last_check) {
    run(control());
    feed(client_msg().pointer(1, 3, 3));
    ASSERT_TRUE(eventually([&] { return driver->mouse().size() == 1; }));
    enc->drain();
    advance(60);
    feed(client_msg().pointer(1, 4, 4));
    ASSERT_TRUE(eventually([&] { return driver->mouse().size() == 2; }));
    enc->drain();
    advance(40);
    // The look due now finds the move's check recent; it gets its turn at
    // this tick before the next moves it on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    enc->drain();
    driver->set_local_mouse_activity(true);
    advance(60);
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 3; })) << "no look 100 ms after the move";
    EXPECT_EQ(driver->mouse().back(), (mouse{0, {4, 4}}));
}

// A local user who takes over while the viewer's one long batch is being
// typed stops it within a few hundred events, not at the batch's end.
TEST_F(encoder_input, a_local_takeover_stops_a_long_batch_midway) {
    run(control());
    driver->set_local_mouse_activity_after_keys(1000);
    client_msg m;
    for (int i = 0; i < 10'000; ++i) m.key(true, 'a').key(false, 'a');
    feed(m);
    EXPECT_TRUE(eventually([&] {
        const auto actives = transport->get(&recording_transport::actives);
        return !actives.empty() && actives.back();
    }));
    settle();
    const auto keys = driver->keys();
    EXPECT_GE(keys.size(), 1000u);
    EXPECT_LT(keys.size(), 1000u + 2 * 256);
}

// The sharing side's refresh and its user's whiteboard button go ahead of
// the viewer's queued keys, in their own order, and the keys still follow.
TEST_F(encoder_input, local_refresh_and_whiteboard_go_ahead_of_queued_keys) {
    std::atomic<int64_t> keys_before_buttons{-1};
    boards[1]->on_buttons = [&] {
        const auto calls = driver->calls();
        if (keys_before_buttons.load() < 0)
            keys_before_buttons = std::count(calls.begin(), calls.end(), "key_event");
    };
    run(control());
    auto release = enc->hold();
    for (int batch = 0; batch < 100; ++batch) {
        client_msg m;
        for (int i = 0; i < 100; ++i) m.key(true, 'a').key(false, 'a');
        feed(m);
    }
    enc->whiteboard(1);
    enc->refresh_driver();
    enc->whiteboard(0);
    release->set_value();
    EXPECT_TRUE(eventually([&] { return driver->keys().size() == 20'000; }));
    settle();
    EXPECT_EQ(keys_before_buttons.load(), 0);
    {
        std::lock_guard l(boards[1]->m);
        EXPECT_EQ(boards[1]->buttons, (std::vector<uint8_t>{1, 0}));
    }
    const auto calls = driver->calls();
    const auto refresh = std::find(calls.begin(), calls.end(), "refresh");
    ASSERT_NE(refresh, calls.end());
    EXPECT_EQ(std::count(calls.begin(), refresh, "key_event"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh"), 1);
    const auto keys = driver->keys();
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], (key{i % 2 == 0, 0, 'a'})) << i;
}

// Seeded random mix of key batches, refreshes, whiteboard presses and holds
// of the task thread, against a plain model: every key arrives, in order;
// the sharing side's requests arrive in their order, and none later than
// the keys queued before it.
TEST_F(encoder_input, local_requests_mixed_with_queued_keys_match_a_plain_model) {
    struct seen {
        int64_t keys, refreshes;
    };
    std::mutex m;
    std::vector<seen> at_buttons;
    boards[1]->on_buttons = [&] {
        const auto calls = driver->calls();
        std::lock_guard l(m);
        at_buttons.push_back({std::count(calls.begin(), calls.end(), "key_event"),
                              std::count(calls.begin(), calls.end(), "refresh")});
    };
    run(control());
    std::mt19937 rng(20261214);
    std::vector<key> want_keys;
    std::vector<uint8_t> want_buttons;
    std::vector<seen> button_caps;   // keys fed and refreshes asked before each press
    std::vector<int64_t> refresh_caps;  // keys fed before each refresh
    std::shared_ptr<std::promise<void>> release;
    for (int step = 0; step < 400; ++step) {
        const int what = static_cast<int>(rng() % 10);
        if (what < 5) {
            client_msg msg;
            const int pairs = static_cast<int>(rng() % 60);  // an empty batch too
            for (int i = 0; i < pairs; ++i) {
                const uint32_t k = 'a' + rng() % 26;
                msg.key(true, k).key(false, k);
                want_keys.push_back({true, 0, k});
                want_keys.push_back({false, 0, k});
            }
            feed(msg);
        } else if (what < 7) {
            const auto v = static_cast<uint8_t>(rng());
            button_caps.push_back({static_cast<int64_t>(want_keys.size()), static_cast<int64_t>(refresh_caps.size())});
            want_buttons.push_back(v);
            enc->whiteboard(v);
        } else if (what < 9) {
            refresh_caps.push_back(static_cast<int64_t>(want_keys.size()));
            enc->refresh_driver();
        } else if (release) {
            release->set_value();
            release.reset();
        } else {
            release = enc->hold();
        }
    }
    if (release) release->set_value();
    EXPECT_TRUE(eventually([&] { return driver->keys().size() == want_keys.size(); }));
    settle();
    EXPECT_EQ(driver->keys(), want_keys);
    {
        std::lock_guard l(boards[1]->m);
        EXPECT_EQ(boards[1]->buttons, want_buttons);
    }
    {
        std::lock_guard l(m);
        ASSERT_EQ(at_buttons.size(), button_caps.size());
        for (size_t i = 0; i < at_buttons.size(); ++i) {
            EXPECT_LE(at_buttons[i].keys, button_caps[i].keys) << i;
            EXPECT_EQ(at_buttons[i].refreshes, button_caps[i].refreshes) << i;
        }
    }
    const auto calls = driver->calls();
    std::vector<int64_t> keys_at_refresh;
    int64_t keys_so_far = 0;
    for (const auto& c : calls) {
        if (c == "key_event") ++keys_so_far;
        if (c == "refresh") keys_at_refresh.push_back(keys_so_far);
    }
    ASSERT_EQ(keys_at_refresh.size(), refresh_caps.size());
    for (size_t i = 0; i < keys_at_refresh.size(); ++i) EXPECT_LE(keys_at_refresh[i], refresh_caps[i]) << i;
}

// A release outside the new focus is dropped, so the focus change itself
// lets go of the button the viewer holds.
TEST_F(encoder_input, a_focus_change_releases_the_held_button) {
    run(control());
    feed(client_msg().pointer(1, 12, 4));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1; }));
    settle();
    driver->frame().focus = pelk_abi::Rect{0, 0, 8, 8};
    const size_t at = output_size();
    feed(client_msg().request({0, 0, 16, 8}, 0));
    output_at_least(at + 4);
    feed(client_msg().pointer(0, 12, 4));
    settle();
    EXPECT_EQ(driver->mouse(), (std::vector<mouse>{{1, {12, 4}}, {0, {12, 4}}}));
}

// A click on an allowed application that is not the active one is made for
// the viewer, press and release. Control withdrawn between the two still
// lets the button go: the release is the sharing side's own.
TEST_F(encoder_input, a_click_made_on_an_allowed_app_is_released_through_a_withdrawal) {
    for (const bool withdraw_between : {false, true}) {
        SCOPED_TRACE(withdraw_between ? "withdrawn after the press" : "left alone");
        SetUp();
        auto s = control();
        s.filter_apps.children.push_back({});
        run(s);
        driver->set_allowed_app(false, true);
        if (withdraw_between) driver->run_after_next_mouse_event([this] { enc->apply_settings({}); });
        feed(client_msg().pointer(1, 5, 5).pointer(0, 5, 5));
        settle();
        EXPECT_EQ(driver->mouse(), (std::vector<mouse>{{1, {5, 5}}, {0, {5, 5}}}));
    }
}

// The sharing side's decision goes ahead of what the viewer queued before
// it: with the encoder's thread held, none of 10,000 queued key presses
// reaches the driver once control is withdrawn, the stream is closed or a
// pause starts.
TEST_F(encoder_input, queued_input_does_not_outrun_a_withdrawal_a_close_or_a_pause) {
    enum class decision { withdraw, close, pause };
    const std::pair<const char*, decision> cases[] = {
        {"control withdrawn", decision::withdraw}, {"closed", decision::close}, {"paused", decision::pause}};
    for (const auto& [name, d] : cases) {
        SCOPED_TRACE(name);
        SetUp();
        run(control());
        if (d == decision::pause) {
            // Nothing changes: the update looks again every 50 ms.
            feed(client_msg().request({0, 0, 16, 8}, 1));
            settle();
        }
        auto release = enc->hold();
        if (d == decision::pause) {
            // The next look, queued ahead of the input, finds the desktop
            // paused.
            driver->fail_next_grab(0, 7);
            advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (int batch = 0; batch < 100; ++batch) {
            client_msg m;
            for (int i = 0; i < 100; ++i) m.key(true, 'a').key(false, 'a');
            feed(m);
        }
        if (d == decision::withdraw) enc->apply_settings({});
        if (d == decision::close) enc->close();
        release->set_value();
        if (d == decision::close) {
            EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) > 0; }));
        } else if (d == decision::pause) {
            EXPECT_TRUE(eventually([&] { return !transport->get(&recording_transport::pauses).empty() &&
                                                transport->get(&recording_transport::pauses).back() == 7; }));
        }
        settle();
        EXPECT_EQ(driver->keys(), std::vector<key>{});
        TearDown();
    }
}

// A driver waiting before it hands the viewer's pointer event over (for
// the watch to see its places) is cut at once by a withdrawal of the
// pointer or a close, taken on another thread, and the event does not get
// through; a change of the keys' gate alone leaves it waiting.
TEST_F(encoder_input, a_drivers_wait_before_the_gate_is_cut_by_the_pointers_withdrawal_or_a_close) {
    enum class decision { withdraw, close, keys_only };
    const std::pair<const char*, decision> cases[] = {
        {"pointer withdrawn", decision::withdraw}, {"closed", decision::close}, {"keys withdrawn", decision::keys_only}};
    for (const auto& [name, d] : cases) {
        SCOPED_TRACE(name);
        SetUp();
        run(control());
        std::promise<void> waiting;
        std::promise<bool> ended;  // true when cut
        driver->run_before_next_viewer_mouse_event([&](std::stop_token cut) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            waiting.set_value();
            ended.set_value(cv.wait_for(lock, cut, std::chrono::seconds(3), [] { return false; }) ||
                            cut.stop_requested());
        });
        auto cut = ended.get_future();
        feed(client_msg().pointer(0, 5, 5));
        ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        if (d == decision::withdraw || d == decision::keys_only) {
            kavu::encoder_settings s = control();
            (d == decision::withdraw ? s.control_mouse : s.control_keyboard) = false;
            enc->apply_settings(s);
        } else {
            enc->close();
        }
        ASSERT_EQ(cut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const bool was_cut = cut.get();
        settle();
        if (d == decision::keys_only) {
            EXPECT_FALSE(was_cut);
            EXPECT_EQ(driver->mouse().size(), 1u);
        } else {
            EXPECT_TRUE(was_cut);
            EXPECT_EQ(driver->mouse(), std::vector<mouse>{});
        }
        TearDown();
    }
}

// Input queued before a withdrawal or while control was off stays dropped
// when control comes back; what the viewer held is released; what it sends
// after the grant gets through.
TEST_F(encoder_input, a_grant_lets_through_only_input_sent_after_it) {
    constexpr uint32_t ctrl_l = 0xFFE3;
    run(control());
    feed(client_msg().key(true, ctrl_l).pointer(1, 2, 2));
    EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1 && driver->keys().size() == 1; }));
    auto release = enc->hold();
    feed(client_msg().key(true, 'a').pointer(1, 3, 3).cut(0, "before"));
    enc->apply_settings({});
    feed(client_msg().key(true, 'b').pointer(1, 4, 4).cut(0, "between"));
    enc->apply_settings(control());
    feed(client_msg().key(true, 'c').key(false, 'c').pointer(0, 5, 5).cut(0, "after"));
    release->set_value();
    EXPECT_TRUE(eventually([&] { return driver->clipboard_texts().size() == 1; }));
    settle();
    EXPECT_EQ(driver->keys(), (std::vector<key>{{true, 0, ctrl_l}, {false, 0, ctrl_l}, {true, 0, 'c'}, {false, 0, 'c'}}));
    EXPECT_EQ(driver->mouse(), (std::vector<mouse>{{1, {2, 2}}, {0, {2, 2}}, {0, {5, 5}}}));
    EXPECT_EQ(driver->clipboard_texts(), std::vector<std::string>{"after"});
}

// Once the viewer's input is dropped, its own releases no longer arrive:
// what it holds is released at once, or Ctrl and button 1 stay down.
TEST_F(encoder_input, withdrawing_control_or_pausing_releases_what_the_viewer_holds) {
    constexpr uint32_t ctrl_l = 0xFFE3;
    struct withdraw_case {
        const char* name;
        bool keyboard, mouse;  // what stays under the viewer's control
        bool pause;
    };
    const withdraw_case cases[] = {
        {"control off", false, false, false},
        {"keyboard control off", false, true, false},
        {"mouse control off", true, false, false},
        {"a pause starts", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run(control());
        feed(client_msg().key(true, ctrl_l).pointer(1, 3, 3));
        EXPECT_TRUE(eventually([&] { return driver->mouse().size() == 1 && driver->keys().size() == 1; }));
        if (c.pause) {
            driver->fail_next_grab(0, 7);
            feed(client_msg().request({0, 0, 16, 8}, 1));
            EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::pauses).back() == 7; }));
        } else {
            auto s = control();
            s.control_keyboard = c.keyboard;
            s.control_mouse = c.mouse;
            enc->apply_settings(s);
        }
        // The viewer's own releases are dropped from here on.
        feed(client_msg().key(false, ctrl_l).pointer(0, 4, 4));
        settle();
        const bool keys_released = !c.keyboard || c.pause, button_released = !c.mouse || c.pause;
        std::vector<key> want_keys{{true, 0, ctrl_l}};
        if (keys_released) want_keys.push_back({false, 0, ctrl_l});
        std::vector<mouse> want_mouse{{1, {3, 3}}};
        if (button_released) want_mouse.push_back({0, {3, 3}});
        if (c.keyboard && !c.pause) want_keys.push_back({false, 0, ctrl_l});
        if (c.mouse && !c.pause) want_mouse.push_back({0, {4, 4}});
        EXPECT_EQ(driver->keys(), want_keys);
        EXPECT_EQ(driver->mouse(), want_mouse);
        TearDown();
    }
}

// Resident bytes of this process.
int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Sanitizer runtimes keep freed memory on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool resident_is_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool resident_is_meaningful = false;
#else
constexpr bool resident_is_meaningful = true;
#endif
#else
constexpr bool resident_is_meaningful = true;
#endif

// Two million key-downs of distinct keysyms, none released: a keyboard's
// worth reaches the driver, the rest is dropped, and closing releases only
// what was pressed.
TEST_F(encoder_input, a_flood_of_distinct_key_presses_holds_a_keyboards_worth) {
    run(control());
    const int64_t before = resident_bytes();
    constexpr uint32_t first = 0x01000000, count = 2'000'000, batch = 20'000;
    for (uint32_t i = 0; i < count; i += batch) {
        client_msg m;
        for (uint32_t k = i; k < i + batch; ++k) m.key(true, first + k);
        feed(m);
        // Handled as it comes: this viewer does not run ahead of the encoder.
        enc->drain();
    }
    const int64_t grown = resident_bytes() - before;
    const auto pressed = driver->keys();
    EXPECT_GE(pressed.size(), 16u);
    EXPECT_LT(pressed.size(), 256u);
    if (resident_is_meaningful) {
        EXPECT_LT(grown, int64_t{32} << 20);
    }

    // Still answering: a full update request gets an update.
    const size_t at = output_size();
    feed(client_msg().request({0, 0, 16, 8}, 0));
    output_at_least(at + 4);

    enc->close();
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) > 0; }));
    const auto all = driver->keys();
    ASSERT_EQ(all.size(), 2 * pressed.size());
    for (size_t i = 0; i < pressed.size(); ++i) {
        EXPECT_TRUE(pressed[i].down);
        EXPECT_EQ(all[pressed.size() + i], (key{false, 0, pressed[i].key}));
    }
}

// The encoder's thread is held up while the viewer sends 64 MiB: what waits
// is bounded, and the viewer that ran that far ahead is cut off.
TEST_F(encoder_input, a_viewer_far_ahead_of_the_encoder_is_cut_off) {
    run({});  // no control: key events cost nothing to handle
    const int64_t before = resident_bytes();
    auto release = enc->hold();
    for (int mib = 0; mib < 64; ++mib) {
        client_msg m;
        for (int k = 0; k < (1 << 20) / 8; ++k) m.key(true, 'a');
        feed(m);
    }
    const int64_t grown = resident_bytes() - before;
    if (resident_is_meaningful) {
        EXPECT_LT(grown, int64_t{40} << 20);
    }
    release->set_value();
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) > 0; }));
}

// Two million batches of one byte each while the encoder's thread is held:
// what they cost in memory stays bounded (ending the stream is allowed).
TEST_F(encoder_input, a_flood_of_one_byte_batches_is_bounded_in_memory) {
    run({});
    client_msg m;
    for (int i = 0; i < 2'000'000 / 8; ++i) m.key(i % 2 == 0, 'a');
    const std::string bytes = m.take().to_string();
    const int64_t before = resident_bytes();
    auto release = enc->hold();
    for (const char byte : bytes) {
        netbuf one(std::string(1, byte));
        enc->received(one);
    }
    const int64_t grown = resident_bytes() - before;
    if (resident_is_meaningful) {
        EXPECT_LT(grown, int64_t{64} << 20);
    }
    release->set_value();
    enc->drain();
}

// Settings changed 200,000 times while the encoder's thread is held (a
// viewer's commands change the shared monitor): what waits stays small, and
// the latest settings are the ones applied.
TEST_F(encoder_input, a_flood_of_settings_changes_queues_only_the_latest) {
    run(control());
    const int64_t before = resident_bytes();
    auto release = enc->hold();
    auto s = control();
    constexpr int changes = 200'000;
    for (int i = 1; i <= changes; ++i) {
        s.whiteboard_timeout = i;
        enc->apply_settings(s);
    }
    const int64_t grown = resident_bytes() - before;
    if (resident_is_meaningful) {
        EXPECT_LT(grown, int64_t{16} << 20);
    }
    release->set_value();
    settle();
    std::lock_guard l(boards[0]->m);
    ASSERT_FALSE(boards[0]->timeouts.empty());
    EXPECT_EQ(boards[0]->timeouts.back(), changes);
}

// An honest viewer behind a stalled encoder is not cut off: seven 2 MiB
// pastes and two seconds of pointer events at 1,000 a second, each its own
// batch, all reach the driver.
TEST_F(encoder_input, pastes_and_a_pointer_stream_behind_a_stall_get_through) {
    run(control());
    auto release = enc->hold();
    constexpr int pastes = 7, moves = 2000;
    for (int p = 0; p < pastes; ++p) {
        feed(client_msg().cut(0, std::string(kavu::max_cut_text_wire, static_cast<char>('a' + p))));
        for (int i = 0; i < moves / pastes; ++i) feed(client_msg().pointer(0, i % 16, p));
    }
    release->set_value();
    // Generous: 14 MiB of text to convert, in a sanitizer build.
    EXPECT_TRUE(eventually([&] { return driver->clipboard_texts().size() == pastes; }, 60'000));
    settle();
    EXPECT_EQ(transport->get(&recording_transport::closes), 0);
    const auto texts = driver->clipboard_texts();
    ASSERT_EQ(texts.size(), size_t{pastes});
    for (int p = 0; p < pastes; ++p) {
        EXPECT_EQ(texts[p], std::string(kavu::max_cut_text_wire, static_cast<char>('a' + p)));
    }
    const auto moved = driver->mouse();
    ASSERT_EQ(moved.size(), size_t{moves / pastes * pastes});
    for (size_t i = 0; i < moved.size(); ++i) {
        const int p = static_cast<int>(i / (moves / pastes)), k = static_cast<int>(i % (moves / pastes));
        EXPECT_EQ(moved[i], (mouse{0, {k % 16, p}})) << i;
    }
}

// Bytes split anywhere into batches, some empty, sent while the encoder's
// thread runs, stalls or takes settings that change nothing: every key,
// pointer event and text reaches the driver once, in order.
TEST_F(encoder_input, batches_split_anywhere_reach_the_driver_in_order) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        SetUp();
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        run(control());
        std::vector<key> want_keys;
        std::vector<mouse> want_mouse;
        std::vector<std::string> want_texts;
        client_msg all;
        for (int i = 0; i < 3000; ++i) {
            switch (pick(3)) {
            case 0: {
                const uint32_t k = 'a' + static_cast<uint32_t>(pick(20));
                all.key(true, k).key(false, k);
                want_keys.push_back({true, 0, k});
                want_keys.push_back({false, 0, k});
                break;
            }
            case 1: {
                const int mask = pick(8), x = pick(17), y = pick(9);
                all.pointer(static_cast<uint8_t>(mask), x, y);
                want_mouse.push_back({mask, {x, y}});
                break;
            }
            default: {
                std::string text(static_cast<size_t>(pick(3) == 0 ? 0 : pick(6000)), 'x');
                for (char& c : text) c = static_cast<char>('a' + pick(26));
                all.cut(0, text);
                want_texts.push_back(text);
                break;
            }
            }
        }
        const std::string bytes = all.take().to_string();
        std::shared_ptr<std::promise<void>> held;
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - at, pick(4) == 0 ? 0 : static_cast<size_t>(pick(9000)));
            netbuf part(bytes.substr(at, n));
            enc->received(part);
            at += n;
            switch (pick(40)) {
            case 0:
                if (held) held->set_value();
                held = enc->hold();
                break;
            case 1:
                if (held) held->set_value();
                held.reset();
                break;
            case 2: enc->apply_settings(control()); break;
            default: break;
            }
        }
        if (held) held->set_value();
        EXPECT_TRUE(eventually([&] { return driver->clipboard_texts().size() >= want_texts.size(); }));
        settle();
        EXPECT_EQ(driver->keys(), want_keys);
        EXPECT_EQ(driver->mouse(), want_mouse);
        EXPECT_EQ(driver->clipboard_texts(), want_texts);
        EXPECT_EQ(transport->get(&recording_transport::closes), 0);
        TearDown();
    }
}

// Keys typed right after a resume are typed, also when pointer moves sent
// during the pause still wait to be handled: the keys do not join their
// batch.
TEST_F(encoder_input, keys_typed_right_after_a_resume_get_through) {
    for (const bool moves_waiting : {true, false}) {
        SCOPED_TRACE(moves_waiting ? "moves wait" : "nothing waits");
        SetUp();
        run(control());
        const auto last_pause = [&] {
            const auto p = transport->get(&recording_transport::pauses);
            return p.empty() ? -2 : p.back();
        };
        driver->fail_next_grab(0, 7);
        feed(client_msg().request({0, 0, 16, 8}, 1));
        ASSERT_TRUE(eventually([&] { return last_pause() == 7; }));
        // The look a second later resumes the stream; the thread is held
        // right behind it, with the moves sent during the pause queued.
        std::shared_ptr<std::promise<void>> release;
        driver->run_in_next_grab([&] {
            release = enc->hold();
            if (moves_waiting) feed(client_msg().pointer(0, 3, 3).pointer(0, 4, 4));
        });
        advance(1000);
        ASSERT_TRUE(eventually([&] { return last_pause() == -1; }));
        feed(client_msg().key(true, 'x').key(false, 'x'));
        release->set_value();
        EXPECT_TRUE(eventually([&] { return driver->keys().size() == 2; }));
        settle();
        EXPECT_EQ(driver->keys(), (std::vector<key>{{true, 0, 'x'}, {false, 0, 'x'}}));
        EXPECT_EQ(driver->mouse(), std::vector<mouse>{});
        TearDown();
    }
}

// Seeded random typing, Unicode characters, clicks, drags, pointer moves and
// pastes, split anywhere into batches, through grants and withdrawals of
// each kind, holds of the task thread, pauses and resumes, against a plain
// model of what reaches the driver: an event arrives when its kind was
// allowed when it was sent and stayed so until it was handled (a pause
// stops keys and pointer, not the clipboard); what the viewer held is let go
// when its kind is withdrawn or a pause starts; no other event arrives.
TEST_F(encoder_input, input_through_grants_withdrawals_pauses_and_resumes_matches_a_plain_model) {
    enum kind_index { k_keys, k_pointer, k_clip };
    struct event {
        int kind = k_keys;
        // Keys: down, key kind (0 keysym, 1 Unicode), key; pointer: mask
        // and point; clipboard: text.
        bool down = false;
        int32_t key_kind = 0;
        uint32_t key = 0;
        int32_t mask = 0;
        pelk_abi::Point at{};
        std::string text;
        uint32_t epoch = 0;  // the model's epoch of its kind when sent

        static event keys(bool down, int32_t key_kind, uint32_t value) {
            event e;
            e.down = down;
            e.key_kind = key_kind;
            e.key = value;
            return e;
        }
        static event pointer(int32_t mask, pelk_abi::Point at) {
            event e;
            e.kind = k_pointer;
            e.mask = mask;
            e.at = at;
            return e;
        }
        static event paste(std::string text) {
            event e;
            e.kind = k_clip;
            e.text = std::move(text);
            return e;
        }
    };
    struct model {
        std::array<bool, 3> allowed{true, true, true};
        std::array<uint32_t, 3> epoch{};
        bool paused = false;
        std::set<uint32_t> filter, held;  // keys the encoder saw go down; keys it pressed
        int32_t injected_mask = 0;
        pelk_abi::Point injected_at{};
        std::vector<key> keys;
        std::vector<mouse> moves;
        std::vector<std::string> texts;

        void drop_keys() {
            for (uint32_t k : held) keys.push_back({false, 0, k});
            held.clear();
            filter.clear();
        }
        void drop_buttons() {
            if (injected_mask != 0) moves.push_back({0, injected_at});
            injected_mask = 0;
        }
        // An event handled by the encoder's thread.
        void handle(const event& e) {
            if (e.kind != k_clip && paused) return;
            if (!allowed[e.kind]) return;
            const bool gate = e.epoch == epoch[e.kind];
            if (e.kind == k_keys) {
                if (e.key_kind == 0 && e.down) filter.insert(e.key);
                if (e.key_kind == 0 && !e.down && filter.erase(e.key) == 0) return;
                if (!gate) return;
                if (e.key_kind == 0) {
                    if (e.down)
                        held.insert(e.key);
                    else
                        held.erase(e.key);
                }
                keys.push_back({e.down, e.key_kind, e.key});
            } else if (e.kind == k_pointer) {
                if (!gate) return;
                moves.push_back({e.mask, e.at});
                injected_mask = e.mask;
                injected_at = e.at;
            } else if (gate) {
                texts.push_back(e.text);
            }
        }
    };

    std::mt19937 random(20261219);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    run(control());
    model m;
    std::vector<event> queued;  // sent while the thread was held
    std::shared_ptr<std::promise<void>> held_thread;
    std::mutex hook_mutex;
    std::shared_ptr<std::promise<void>> hook_hold;  // guarded by hook_mutex
    const auto settings_now = [&] {
        kavu::encoder_settings s;
        s.control_keyboard = m.allowed[k_keys];
        s.control_mouse = m.allowed[k_pointer];
        s.control_clipboard = m.allowed[k_clip];
        s.clipboard_accept = true;
        return s;
    };
    // Events of one sending step, as bytes split anywhere into batches.
    const auto send = [&](std::vector<event> events) {
        client_msg all;
        for (auto& e : events) {
            e.epoch = m.epoch[e.kind];
            if (e.kind == k_keys) all.key(e.down, e.key, static_cast<uint16_t>(e.key_kind));
            if (e.kind == k_pointer) all.pointer(static_cast<uint8_t>(e.mask), e.at.x, e.at.y);
            if (e.kind == k_clip) all.cut(0, e.text);
        }
        const std::string bytes = all.take().to_string();
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(bytes.size() - at, static_cast<size_t>(1 + pick(pick(4) == 0 ? 6000 : 40)));
            netbuf part(bytes.substr(at, n));
            enc->received(part);
            at += n;
        }
        for (auto& e : events) queued.push_back(std::move(e));
    };
    const auto some_events = [&] {
        std::vector<event> out;
        const int count = 1 + pick(12);
        for (int i = 0; i < count; ++i) {
            switch (pick(7)) {
            case 0: {  // a key typed
                const uint32_t k = 'a' + static_cast<uint32_t>(pick(6));
                out.push_back(event::keys(true, 0, k));
                out.push_back(event::keys(false, 0, k));
                break;
            }
            case 1:  // a key pressed or released alone: held across steps
                out.push_back(event::keys(pick(2) == 0, 0, 'a' + static_cast<uint32_t>(pick(6))));
                break;
            case 2:  // a Unicode character
                out.push_back(event::keys(true, 1, 0x100 + static_cast<uint32_t>(pick(64))));
                break;
            case 3: {  // a click
                const pelk_abi::Point p{pick(17), pick(9)};
                out.push_back(event::pointer(1, p));
                out.push_back(event::pointer(0, p));
                break;
            }
            case 4: {  // a drag
                out.push_back(event::pointer(1, {pick(17), pick(9)}));
                for (int j = pick(4); j > 0; --j) out.push_back(event::pointer(1, {pick(17), pick(9)}));
                out.push_back(event::pointer(0, {pick(17), pick(9)}));
                break;
            }
            case 5:  // a move, or a button held across steps
                out.push_back(event::pointer(pick(3) == 0 ? 4 : 0, {pick(17), pick(9)}));
                break;
            default: {  // a paste
                std::string text(static_cast<size_t>(pick(3) == 0 ? pick(9000) : pick(40)), 'x');
                for (char& c : text) c = static_cast<char>('a' + pick(26));
                out.push_back(event::paste(std::move(text)));
                break;
            }
            }
        }
        return out;
    };
    const auto hold = [&] {
        if (!held_thread) held_thread = enc->hold();
    };
    // Lets the thread handle what waits; the model handles it alike. Input
    // after a paste is held until the waiter's thread reports the text taken,
    // which a busy machine may run long after the task thread went idle: the
    // step ends once the driver has what the model says, so that no grant,
    // withdrawal or pause of the next step reaches input still held. False,
    // with the difference shown, when it never gets there.
    const auto release = [&](int step) {
        if (held_thread) held_thread->set_value();
        held_thread.reset();
        for (const auto& e : queued) m.handle(e);
        queued.clear();
        const bool same = eventually([&] {
            return driver->keys() == m.keys && driver->mouse() == m.moves && driver->clipboard_texts() == m.texts;
        });
        settle();
        EXPECT_EQ(driver->keys(), m.keys) << "step " << step;
        EXPECT_EQ(driver->mouse(), m.moves) << "step " << step;
        EXPECT_EQ(driver->clipboard_texts(), m.texts) << "step " << step;
        return same;
    };
    const auto last_pause = [&] {
        const auto p = transport->get(&recording_transport::pauses);
        return p.empty() ? -2 : p.back();
    };

    for (int step = 0; step < 300; ++step) {
        const int what = pick(20);
        if (what < 9) {
            // Sent while the thread is held, so that each event's fate is
            // known: handled after every step before the next release.
            hold();
            send(some_events());
        } else if (what < 14) {
            std::array<bool, 3> next{};
            for (bool& b : next) b = pick(3) != 0;
            for (int k = 0; k < 3; ++k) {
                if (next[k] == m.allowed[k]) continue;
                ++m.epoch[k];
                // Released before any queued input is handled.
                if (!next[k] && k == k_keys) m.drop_keys();
                if (!next[k] && k == k_pointer) m.drop_buttons();
            }
            m.allowed = next;
            enc->apply_settings(settings_now());
        } else if (what < 17) {
            ASSERT_TRUE(release(step));
        } else if (what < 19 && !m.paused) {
            ASSERT_TRUE(release(step));
            driver->fail_next_grab(0, 7);
            feed(client_msg().request({0, 0, 16, 8}, 1));
            advance(50);  // the look an unchanged desktop waits for
            ASSERT_TRUE(eventually([&] { return last_pause() == 7; })) << step;
            m.paused = true;
            m.drop_keys();
            m.drop_buttons();
        } else if (m.paused) {
            // Resumed with the thread held right behind the resuming look
            // and events sent during the pause still queued; what is sent
            // next joins no batch of theirs.
            ASSERT_TRUE(release(step));
            std::vector<event> during = pick(2) == 0 ? some_events() : std::vector<event>{};
            driver->run_in_next_grab([&, during] {
                {
                    std::lock_guard l(hook_mutex);
                    hook_hold = enc->hold();
                }
                auto events = during;
                send(events);
            });
            advance(1000);
            ASSERT_TRUE(eventually([&] { return last_pause() == -1; })) << step;
            std::lock_guard l(hook_mutex);
            held_thread = std::exchange(hook_hold, {});
            m.paused = false;
            ++m.epoch[k_keys];
            ++m.epoch[k_pointer];
            send(some_events());
        }
    }
    EXPECT_TRUE(release(300));
    EXPECT_EQ(transport->get(&recording_transport::closes), 0);
}

// Settings off, a refresh, settings on: the sharing side's requests run in
// that order, ahead of the viewer's queued keys, and switching clipboard
// notices off and on again resets the clipboard, also when the two settings
// calls are merged.
TEST_F(encoder_input, the_sharing_sides_requests_keep_their_order_and_effects) {
    struct order_case {
        const char* name;
        bool keys_queued, refresh_between;
        std::vector<std::string> want;
    };
    const order_case cases[] = {
        {"nothing queued", false, true, {"update", "refresh", "clipboard_reset", "update"}},
        {"keys queued", true, true, {"update", "refresh", "clipboard_reset", "update"}},
        {"off and on merged", true, false, {"clipboard_reset", "update"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto on = control();
        on.clipboard_notify = true;
        run(on);
        settle();
        const size_t from = driver->calls().size();
        auto release = enc->hold();
        if (c.keys_queued) {
            client_msg m;
            for (int i = 0; i < 100; ++i) m.key(true, 'a').key(false, 'a');
            feed(m);
        }
        auto off = on;
        off.clipboard_notify = false;
        enc->apply_settings(off);
        if (c.refresh_between) enc->refresh_driver();
        enc->apply_settings(on);
        release->set_value();
        if (c.keys_queued) {
            EXPECT_TRUE(eventually([&] { return driver->keys().size() == 200; }));
        }
        settle();
        const auto calls = driver->calls();
        std::vector<std::string> requests;
        size_t keys_before_last = 0;
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i] == "update" || calls[i] == "refresh" || calls[i] == "clipboard_reset") {
                requests.push_back(calls[i]);
                keys_before_last = static_cast<size_t>(std::count(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                                                  calls.begin() + static_cast<std::ptrdiff_t>(i),
                                                                  "key_event"));
            }
        }
        EXPECT_EQ(requests, c.want);
        // Only the viewer's queued input is overtaken.
        EXPECT_EQ(keys_before_last, 0u);
        TearDown();
    }
}

// A grant and a withdrawal racing from two threads: the gates and the
// settings applied end up as one of the two calls set both, never the gates
// of one and the settings of the other.
TEST_F(encoder_input, racing_grant_and_withdrawal_leave_gates_and_settings_agreeing) {
    run(control());
    for (int trial = 0; trial < 3000; ++trial) {
        std::atomic<int> ready{0};
        const auto racer = [&](bool grant) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            enc->apply_settings(grant ? control() : kavu::encoder_settings{});
        };
        std::thread granting(racer, true), withdrawing(racer, false);
        granting.join();
        withdrawing.join();
        enc->drain();
        const bool applied = driver->last_update().control_keyboard;
        const size_t before = driver->keys().size();
        feed(client_msg().key(true, 'a').key(false, 'a'));
        enc->drain();
        ASSERT_EQ(driver->keys().size() > before, applied) << "trial " << trial;
    }
}

// Batches just over the join limit while the encoder's thread is held: what
// they hold in memory stays within the 16 MiB they are counted against.
TEST_F(encoder_input, queued_batches_cost_no_more_memory_than_the_bound_counts) {
    run({});
    client_msg m;
    constexpr int64_t sent = int64_t{32} << 20;
    for (int64_t i = 0; i < sent / 8; ++i) m.key(i % 2 == 0, 'a');
    const std::string bytes = m.take().to_string();
    const int64_t before = resident_bytes();
    auto release = enc->hold();
    for (size_t at = 0; at < bytes.size(); at += 4097) {
        netbuf part(bytes.substr(at, 4097));
        enc->received(part);
    }
    const int64_t grown = resident_bytes() - before;
    if (resident_is_meaningful) {
        EXPECT_LT(grown, int64_t{16} << 20);
    }
    release->set_value();
    enc->drain();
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
