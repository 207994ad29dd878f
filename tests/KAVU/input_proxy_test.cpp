/*
 * Drives the proxy returned by make_input_proxy through its host-facing calls and checks, as text,
 * what reaches the decoder behind it. The recorder turns each decoder call into a string such as
 * "key 0 down 0x61" (kind, direction, value), so each expectation is a plain string list drained
 * with take(). Fixture tests pin any feature flags and then build the proxy with make(); some
 * flags are read only at construction, while the lock flags also act on later calls. The fixture's
 * destructor unpins flags, clears the log filter and restores the caps lock reader, so no global
 * state passes between tests. The last test runs flag changes and detach on a second thread while
 * the main thread types.
 */
#include "KAVU/input_proxy.h"

#include "flag/item.h"
#include "pelk/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opaque flag keys passed verbatim to pin(); every flag pinned through the fixture is unpinned
// when the test ends.
const char* const direct_flag = "2022-08-17 LIB-1269 allow direct keys in qt input proxy";
const char* const detach_flag = "2022-12-12 LIB-1308 improve input proxy ref";
const char* const locks_flag = "2024-11-09 LIB-1509 KAVU track remote keyboard locks";
const char* const press_only_flag = "2025-02-17 LIB-1531 perform keyboard stated only on key down events";

// Host event types and modifier masks as the proxy's key calls take them; press and release are
// the only event types these tests send.
constexpr int32_t press = 6, release = 7;
constexpr int32_t shift = 0x2000000, control = 0x4000000;
// Host key codes for modifier and lock keys; the expectations show their mapped keysyms, for
// example key_shift arriving as 0xffe1.
constexpr int32_t key_shift = 0x1000020, key_control = 0x1000021, key_altgr = 0x1001103, key_caps = 0x1000024;

// The decoder side: every call as a short text.
class recorder final : public kavu::input_proxy {
public:
    void visible(bool on) override { add("visible " + std::to_string(on)); }
    void focus(bool on) override { add("focus " + std::to_string(on)); }
    void pointer(const pelk_abi::Point& p, uint32_t mask) override {
        // Counted before the quiet check, so the overflow test can count millions of wheel events
        // without storing a string for each.
        ++pointers;
        if (quiet) return;
        add("pointer " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(mask));
    }
    void key(uint32_t kind, bool down, uint32_t key) override {
        char text[64];
        // In the expectations, kind 0 carries keysyms, kind 1 Unicode characters and kind 2 lock
        // state; values print in lower-case hex.
        std::snprintf(text, sizeof text, "key %u %s 0x%x", kind, down ? "down" : "up", key);
        add(text);
    }
    bool use_unicode_keys() override {
        // Throwing here lets a_failing_decoder_is_ignored check that supports(2) reports false
        // when the decoder fails.
        if (fail) throw 1;
        return unicode;
    }
    void shortcut_event(int32_t) override {}

    void add(const std::string& call) {
        // With fail set, every forwarded call throws an int before anything is stored; the proxy
        // has to absorb it.
        if (fail) throw 1;
        calls.push_back(call);
    }
    // Drains the list, so each expectation sees only the calls made since the previous take().
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    bool unicode = false;
    bool fail = false;
    bool quiet = false;  // count pointer events only
    size_t pointers = 0;
};

std::vector<std::string> log_lines;
// Log filter that appends the first n bytes of each line to log_lines, so tests can compare whole
// log output.
int capture(const char* line, size_t n, int, void*) {
    log_lines.emplace_back(line, n);
    return 0;
}

struct proxy_fixture : ::testing::Test {
    // Runs after every fixture test, failed ones included, so pinned flags, the capture filter and
    // a fake caps reader cannot leak into later tests.
    ~proxy_fixture() override {
        for (const char* f : pinned) flag::testing::unpin(f);
        pelk::set_log_filter(nullptr);
        kavu::detail::caps_lock_reader = kavu::read_local_caps_lock;
    }
    void pin(const char* f, bool on) {
        flag::testing::pin(f, on);
        pinned.push_back(f);
    }
    // Each call replaces proxy; the shared recorder and its collected calls stay the same.
    void make(const std::string& direct_keys = "") { proxy = kavu::make_input_proxy(decoder, direct_keys); }
    // A key with native codes, as the host sends typed keys.
    void typed(int32_t type, int32_t code, int32_t mods, int32_t ch) {
        // Passes native codes, which makes the proxy use the character; key_event carries no
        // native codes, and the shift test shows its character is ignored.
        proxy->key_event_native(type, code, mods, ch, 0x26, 0x26);
    }
    void tap(int32_t code, int32_t mods, int32_t ch) {
        typed(press, code, mods, ch);
        typed(release, code, mods, ch);
    }
    void mouse(int32_t type, int32_t x, int32_t y, int32_t value) {
        const pelk_abi::Point p{x, y};
        proxy->mouse_event(type, &p, value);
    }

    // rec exposes the concrete recorder for inspection and decoder is the same object as the
    // interface the proxy takes, so its count is 3 once a proxy exists.
    pelk::refc_obj<recorder> rec = pelk::make_refc<recorder>();
    pelk::refc_obj<kavu::input_proxy> decoder{rec};
    pelk::refc_obj<kavu::input_event_ifc> proxy;
    std::vector<const char*> pinned;
};

using strings = std::vector<std::string>;

// Mapped host codes change, printable ASCII such as 0x20, 0x41 and 0x31 passes unchanged,
// 0x1000022 and 0x1000053 both give 0xFFEB, and the unmapped 0x100003C comes back as itself.
TEST(input_keysyms, host_codes_map_to_keysyms) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x1000000, 0xFF1B},     {0x1000002, 0xFE20}, {0x100000A, 0x1007FF00}, {0x1000030, 0xFFBE},
        {0x100003B, 0xFFC9},     {0x1000016, 0xFF55}, {0x1001103, 0xFFEA},     {0x1000022, 0xFFEB},
        {0x1000053, 0xFFEB},     {0x1000005, 0xFF8D}, {0x2B, 0xFFAB},          {0x3D, 0xFFBD},
        {0x20, 0x20},            {0x41, 0x41},        {0x31, 0x31},            {0x100003C, 0x100003C},
    };
    for (const auto& [code, keysym] : cases) EXPECT_EQ(kavu::qt_key_to_keysym(code), keysym) << std::hex << code;
    // Modifier names are joined with '|'; an empty mask prints as none.
    EXPECT_EQ(kavu::qt_modifiers_text(shift | control), "Shift|Control");
    EXPECT_EQ(kavu::qt_modifiers_text(0), "none");
}

TEST_F(proxy_fixture, letter_goes_as_unicode_press_or_as_keysym_pair) {
    make();
    EXPECT_EQ(proxy->interface_version(), 8);
    rec->unicode = true;
    // With Unicode keys a character goes as one kind 1 press; its release sends nothing.
    tap(0x41, 0, 0x61);
    EXPECT_EQ(rec->take(), strings{"key 1 down 0x61"});
    rec->unicode = false;
    tap(0x41, 0, 0x61);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0x61", "key 0 up 0x61"}));
    // A Latin-1 character without Unicode keys goes as its keysym, unchanged.
    tap(0x45, 0, 0xE9);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xe9", "key 0 up 0xe9"}));
}

TEST_F(proxy_fixture, control_letter_sends_lower_case_keysym) {
    // Control+C arrives with character 0x03; in both modes the proxy sends the lower-case keysym
    // 0x63 between the Control keysym's down and up.
    for (bool unicode : {false, true}) {
        make();
        rec->unicode = unicode;
        typed(press, key_control, control, 0);
        tap(0x43, control, 0x03);
        typed(release, key_control, 0, 0);
        EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffe3", "key 0 down 0x63", "key 0 up 0x63", "key 0 up 0xffe3"}))
            << unicode;
    }
    // With Unicode keys, a printable character under Control goes as a keysym too.
    rec->unicode = true;
    typed(press, key_control, control, 0);
    tap(0x2F, control, 0x2F);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffe3", "key 0 down 0x2f", "key 0 up 0x2f"}));
}

TEST_F(proxy_fixture, shift_letter_and_character_rules) {
    make();
    typed(press, key_shift, shift, 0);
    // Repeated Shift presses while it is held send a single down; the second Shift release later
    // finds it already up and sends nothing.
    typed(press, key_shift, shift, 0);  // auto-repeat
    typed(press, key_shift, shift, 0);
    tap(0x41, shift, 0x41);
    proxy->key_event(press, 0x41, shift, 0x41);  // no native codes: the character is ignored
    proxy->key_event(release, 0x41, shift, 0x41);
    typed(release, key_shift, 0, 0);
    typed(release, key_shift, 0, 0);  // not pressed any more
    // Without Shift, code 0x41 with character 0x61 goes as keysym 0x61.
    proxy->key_event(press, 0x41, 0, 0x61);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffe1", "key 0 down 0x41", "key 0 up 0x41", "key 0 down 0x41",
                                    "key 0 up 0x41", "key 0 up 0xffe1", "key 0 down 0x61"}));
    // Control characters map to their keysyms whatever the Unicode mode.
    rec->unicode = true;
    // Characters 0x0D and 0x08 become 0xff0d and 0xff08 even with Unicode keys on, and space goes
    // as keysym 0x20 rather than a kind 1 press.
    tap(0x1000004, 0, 0x0D);
    tap(0x1000003, 0, 0x08);
    tap(0x20, 0, 0x20);
    tap(0x1000012, 0, 0);  // Left: no character
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xff0d", "key 0 up 0xff0d", "key 0 down 0xff08", "key 0 up 0xff08",
                                    "key 0 down 0x20", "key 0 up 0x20", "key 0 down 0xff51", "key 0 up 0xff51"}));
}

TEST_F(proxy_fixture, losing_focus_releases_keys_in_code_order_then_modifiers) {
    make();
    typed(press, key_shift, shift, 0);
    typed(press, 0x5A, shift, 0x5A);
    typed(press, 0x41, shift, 0x41);
    typed(press, key_control, shift | control, 0);
    rec->take();
    // Held keys are released by key code (0x41 before 0x5a, though 0x5a went down first), then the
    // modifiers, and only then is focus 0 forwarded.
    proxy->focus(false);
    EXPECT_EQ(rec->take(), (strings{"key 0 up 0x41", "key 0 up 0x5a", "key 0 up 0xffe1", "key 0 up 0xffe3",
                                    "focus 0"}));
    // Nothing is left to release, and later releases find nothing.
    typed(release, 0x41, 0, 0x61);
    proxy->visible(false);
    // visible(false) forwards focus 0 before visible 0 even though focus was already lost.
    EXPECT_EQ(rec->take(), (strings{"focus 0", "visible 0"}));
}

TEST_F(proxy_fixture, mouse_buttons_wheel_and_commands) {
    make();
    // Host value bits 1 and 2 become mask bits 1 and 4, so 1|2 gives 5; the middle button's 4
    // becomes 2, so after left is released and middle double-clicked the mask is 4|2 = 6.
    mouse(2, 10, 20, 1 | 2);   // left + right
    mouse(5, 11, 21, 0);
    mouse(3, 11, 21, 1);       // left released
    mouse(4, 12, 22, 4);       // middle double click
    // Each wheel step of 120 sends a press and a release at the last pointer position: bit 8 for
    // positive deltas (6|8 = 14), bit 16 for negative ones (6|16 = 22), so -240 makes two pairs.
    mouse(31, 99, 99, 120);    // wheel: at the last position
    EXPECT_EQ(rec->take(), (strings{"pointer 10,20 5", "pointer 11,21 5", "pointer 11,21 4", "pointer 12,22 6",
                                    "pointer 12,22 14", "pointer 12,22 6"}));
    mouse(31, 0, 0, -240);
    EXPECT_EQ(rec->take(), (strings{"pointer 12,22 22", "pointer 12,22 6", "pointer 12,22 22", "pointer 12,22 6"}));
    mouse(31, 0, 0, 0);
    // Steps round up: 0 sends nothing, while 1 sends one pair just like 120.
    mouse(31, 0, 0, 1);  // one unit still scrolls once
    mouse(99, 0, 0, 0);  // unknown: nothing
    EXPECT_EQ(rec->take(), (strings{"pointer 12,22 14", "pointer 12,22 6"}));
    // Release mode: the value names the buttons still held; extra bits join every mask.
    mouse(1200, 0, 0, 0);
    mouse(1204, 0, 0, 0);
    mouse(3, 1, 1, 4);
    mouse(1202, 0, 0, 0);
    mouse(1203, 0, 0, 0);
    mouse(1201, 0, 0, 0);
    mouse(5, 2, 2, 0);
    EXPECT_EQ(rec->take(), (strings{"pointer 1,1 162", "pointer 1,1 66", "pointer 2,2 2"}));
    rec->quiet = true;
    rec->pointers = 0;
    // |INT32_MIN| / 120 is about 17895697.07, rounded up to 17895698 steps of two calls each; the
    // count also shows the magnitude is taken without overflowing int32.
    mouse(31, 0, 0, INT32_MIN);  // no overflow on the largest delta
    EXPECT_EQ(rec->pointers, 2u * 17895698u);
}

TEST_F(proxy_fixture, key_combinations_and_recording) {
    make();
    typed(press, 0x41, 0, 0x61);
    rec->take();
    // Command 1301 first releases the held 0x61, then taps 0x6c inside a 0xffeb press.
    proxy->command(1301);
    EXPECT_EQ(rec->take(), (strings{"key 0 up 0x61", "key 0 down 0xffeb", "key 0 down 0x6c", "key 0 up 0x6c",
                                    "key 0 up 0xffeb"}));
    // Event type 1300 sent through key_event produces a three-key combination, pressed in order
    // and released in reverse.
    proxy->key_event(1300, 0, 0, 0);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffe3", "key 0 down 0xffe9", "key 0 down 0xffff", "key 0 up 0xffff",
                                    "key 0 up 0xffe9", "key 0 up 0xffe3"}));
    proxy->command(1302);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffeb", "key 0 down 0x72", "key 0 up 0x72", "key 0 up 0xffeb"}));
    typed(press, 0x41, 0, 0x61);
    // An unknown command changes nothing, so 0x61 stays down until command 1307 releases it.
    proxy->command(1399);  // unknown: keys stay pressed
    proxy->command(1307);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0x61", "key 0 up 0x61"}));

    log_lines.clear();
    pelk::set_log_filter(capture);
    // Between 1305 and 1306 key calls are recorded; at stop the proxy logs the stop line, each
    // recorded key, then a JSON list with keys in decimal (0x62 is 98). The second stop has
    // nothing recorded, so it logs only its stop line.
    proxy->command(1305);
    tap(0x42, 0, 0x62);
    proxy->command(1306);
    proxy->command(1306);  // nothing recorded any more
    pelk::set_log_filter(nullptr);
    EXPECT_EQ(log_lines, (strings{"input_proxy_impl: seq recording start", "input_proxy_impl: seq recording stop",
                                  "input_proxy_impl: method:0 down:1 key:0x62", "input_proxy_impl: method:0 down:0 key:0x62",
                                  "input_proxy_impl: recorded: [{\"method\":0,\"down\":1,\"key\":98},"
                                  "{\"method\":0,\"down\":0,\"key\":98}]",
                                  "input_proxy_impl: seq recording stop"}));
}

TEST_F(proxy_fixture, direct_keys_send_keysyms_instead_of_characters) {
    pin(direct_flag, true);
    log_lines.clear();
    pelk::set_log_filter(capture);
    // Entries are separated by ';' and newlines and allow spaces around '+'; only the entry
    // beginning with q is logged as invalid.
    make("0x51+0xffea; q+0xffea\n0x52 + 0xffea + ,");
    // Shortcut keys parse as hex: zz is rejected, and the null key is logged as an empty one.
    proxy->set_shortcuts(true, true, "0x70", "zz", nullptr);
    pelk::set_log_filter(nullptr);
    EXPECT_EQ(log_lines, (strings{"input_proxy: checking direct keys: 0x51+0xffea; q+0xffea\n0x52 + 0xffea + ,",
                                  "input_proxy: invalid seq: q", "input_proxy: invalid shortcut key: zz",
                                  "input_proxy: invalid shortcut key: "}));
    // While 0xffea is held, the listed codes 0x51 and 0x52 send 0x71 and 0x72 in place of the
    // character 0x40.
    typed(press, key_altgr, control | 0x8000000, 0);
    tap(0x51, control | 0x8000000, 0x40);
    tap(0x52, control | 0x8000000, 0x40);
    typed(release, key_altgr, 0, 0);
    tap(0x51, 0, 0x71);  // AltGr no longer held
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffea", "key 0 down 0x71", "key 0 up 0x71", "key 0 down 0x72",
                                    "key 0 up 0x72", "key 0 up 0xffea", "key 0 down 0x71", "key 0 up 0x71"}));
    // With the flag off nothing parses.
    pin(direct_flag, false);
    // The flag is checked when make() parses the list, so turning it on afterwards does not
    // restore the list and 0x40 goes through.
    make("0x51+0xffea");
    pin(direct_flag, true);  // even when it comes back on later
    typed(press, key_altgr, control | 0x8000000, 0);
    tap(0x51, control | 0x8000000, 0x40);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xffea", "key 0 down 0x40", "key 0 up 0x40"}));
}

TEST_F(proxy_fixture, detach_ends_forwarding_and_releases_the_decoder) {
    pin(detach_flag, true);
    // Taken before make() so other proxies still alive do not skew the count.
    const int32_t live = kavu::input_proxy_obj_count();
    make();
    EXPECT_EQ(kavu::input_proxy_obj_count(), live + 1);
    EXPECT_EQ(rec->ref_count(), 3);  // rec, decoder, proxy
    typed(press, 0x41, 0, 0x61);
    // Detach releases the held key, sends focus 0 and visible 0, then drops its decoder reference,
    // taking the count from 3 to 2.
    proxy->detach();
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0x61", "key 0 up 0x61", "focus 0", "visible 0"}));
    EXPECT_EQ(rec->ref_count(), 2);
    proxy->focus(true);
    proxy->visible(true);
    tap(0x41, 0, 0x61);
    mouse(2, 1, 1, 1);
    proxy->command(1300);
    // After detach, supports(2) is false while supports(1) stays true, and no call reaches the
    // recorder.
    EXPECT_FALSE(proxy->supports(2));
    EXPECT_TRUE(proxy->supports(1));
    EXPECT_TRUE(rec->calls.empty());
    proxy.reset();
    // Releasing the last reference brings the object count back to its starting value.
    EXPECT_EQ(kavu::input_proxy_obj_count(), live);
}

TEST_F(proxy_fixture, visible_after_detach_follows_the_flag) {
    // Without the flag, detach still drops the decoder; the call order is the same.
    make();
    proxy->visible(true);
    proxy->detach();
    EXPECT_EQ(rec->take(), (strings{"visible 1", "focus 0", "visible 0"}));
    proxy->visible(true);
    EXPECT_TRUE(rec->calls.empty());
}

TEST_F(proxy_fixture, a_failing_decoder_is_ignored) {
    make();
    rec->fail = true;
    // The throw from use_unicode_keys makes supports(2) false; once failing stops, supports(2)
    // follows the unicode answer.
    EXPECT_FALSE(proxy->supports(2));
    // Each of these forwarded calls throws inside the recorder, and none of the throws escapes the
    // proxy.
    tap(0x41, 0, 0x61);
    mouse(2, 1, 1, 1);
    proxy->focus(false);
    proxy->command(1300);
    rec->fail = false;
    rec->unicode = true;
    EXPECT_TRUE(proxy->supports(2));
    EXPECT_TRUE(rec->calls.empty());
}

bool fake_caps = false;

TEST_F(proxy_fixture, lock_keys_send_the_local_caps_state) {
    // Replaces the local caps lock reader with one that returns fake_caps; the fixture restores
    // the real reader.
    kavu::detail::caps_lock_reader = [] { return fake_caps; };
    pin(locks_flag, true);
    make();
    typed(press, key_caps, 0, 0);  // keyboard flags without bit 2: no state
    EXPECT_TRUE(rec->take().empty());
    // Bit 2 of the keyboard flags turns on state sending: the state reads 0x3 while fake_caps is
    // true and 0x1 while it is false.
    proxy->keyboard_flags(4);
    fake_caps = true;
    // With tracking on, the caps key sends only the state and never its keysym 0xff14.
    typed(press, key_caps, 0, 0);
    typed(release, key_caps, 0, 0);  // still dirty after the press: read again
    fake_caps = false;
    tap(0x41, 0, 0x61);              // not dirty: no state
    proxy->focus(true);              // gaining focus makes it dirty
    tap(0x41, 0, 0x61);
    EXPECT_EQ(rec->take(), (strings{"key 2 up 0x3", "key 2 up 0x3", "key 0 down 0x61", "key 0 up 0x61", "focus 1",
                                    "key 2 up 0x1", "key 0 down 0x61", "key 0 up 0x61"}));
    // Press-only reading: the release of a lock key waits for the next press.
    pin(press_only_flag, true);
    // Num Lock sends the state and its own keysym pair on press; the state owed by its release is
    // sent just before the next key press.
    typed(press, 0x1000025, 0, 0);  // Num Lock
    typed(release, 0x1000025, 0, 0);
    typed(press, 0x41, 0, 0x61);
    EXPECT_EQ(rec->take(), (strings{"key 2 up 0x1", "key 0 down 0xff7f", "key 0 up 0xff7f", "key 2 up 0x1",
                                    "key 0 down 0x61"}));
    // With tracking off, a lock key is only a key.
    pin(locks_flag, false);
    // With tracking off, caps goes as 0xff14, and code 0x1000026 produces no call at all.
    tap(key_caps, 0, 0);
    tap(0x1000026, 0, 0);
    EXPECT_EQ(rec->take(), (strings{"key 0 down 0xff14", "key 0 up 0xff14"}));
}

} // namespace

namespace {

// The decoder sets keyboard flags from its own thread while the host types
// and detaches; the recorder is thread-safe for this test only.
class counting_decoder final : public kavu::input_proxy {
public:
    void visible(bool) override {}
    void focus(bool) override {}
    void pointer(const pelk_abi::Point&, uint32_t) override {}
    void key(uint32_t, bool, uint32_t) override { keys.fetch_add(1); }
    void shortcut_event(int32_t) override {}
    std::atomic<int> keys{0};
};

// Typing on this thread races keyboard_flags and detach on the other; the test checks at most two
// key calls per loop turn and that after detach the proxy no longer holds the decoder, leaving its
// count at 1.
TEST(input_proxy_threads, flags_and_detach_race_with_typing) {
    auto dec = pelk::make_refc<counting_decoder>();
    // A fixed reader keeps the test away from any real display; it is restored before the checks.
    kavu::detail::caps_lock_reader = [] { return false; };
    auto proxy = kavu::make_input_proxy(pelk::refc_obj<kavu::input_proxy>(dec), "");
    std::thread other([&] {
        // i & 4 switches between 0 and 4 every four turns, toggling state sending.
        for (int i = 0; i < 2000; ++i) proxy->keyboard_flags(i & 4);
        proxy->detach();
    });
    for (int i = 0; i < 2000; ++i) {
        proxy->key_event_native(6, 0x41, 0, 0x61, 1, 1);
        proxy->key_event_native(7, 0x41, 0, 0x61, 1, 1);
    }
    other.join();
    kavu::detail::caps_lock_reader = kavu::read_local_caps_lock;
    EXPECT_LE(dec->keys.load(), 4000);
    EXPECT_EQ(dec->ref_count(), 1);
}

} // namespace
