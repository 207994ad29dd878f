// Keys typed into a private X server, watched through RECORD. Keycodes are
// those of the server's evdev keymap: Shift_L 50, Shift_R 62, a 38, b 56,
// Tab 23, ISO_Level3_Shift 92 (Mod5), '<' 94 and with Shift 59 (comma); on
// "de" q 24 (with @ on level 3), z 29, y 52.
#include "drivers/keysym_unicode.h"
#include "drivers/xdg_streamer.h"
#include "drivers/xkb_keyboard.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kavu_linux::alloc_xtest_keyboard_handler;
using strings = std::vector<std::string>;

// One call to key_event: whether the key goes down, the kind of value (0 for a keysym, 1 for a
// character to type) and the value itself.
struct key {
    bool down;
    int32_t kind;
    uint32_t value;
};

// Keysyms passed as kind-0 values for the Shift_L, Alt_R and Tab rows.
constexpr uint32_t shift_l = 0xFFE1, alt_r = 0xFFEA, tab = 0xFF09;

// The two observer lines for one tap of keycode, in the observer's text form; down_up(38) gives
// "key 38 down" then "key 38 up".
strings down_up(int keycode) { return {"key " + std::to_string(keycode) + " down", "key " + std::to_string(keycode) + " up"}; }

// Deleter that lets own_ close its connection when the fixture goes away.
struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Each test gets its own Xvfb with RECORD on, the environment pointing at it, a connection of its
// own for reading and changing the keymap, and a RECORD observer that reports the keys the server
// sees.
class KeyboardInjection : public ::testing::Test {
protected:
    void SetUp() override {
        // Without Xvfb the test is skipped, not failed.
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        // RECORD is enabled explicitly because the observer works through it.
        server_ = std::make_unique<test_support::xvfb>(std::vector<std::string>{"320x240x24"},
                                                       std::vector<std::string>{"+extension", "RECORD"});
        // An empty display name means the server did not come up; the ASSERT ends SetUp before
        // anything opens a null display.
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        // env_ must come first: XOpenDisplay(nullptr) below takes the display from the
        // environment, and so does any handler the tests allocate.
        env_ = std::make_unique<test_support::display_env>(server_->display());
        own_.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(own_);
        observer_ = std::make_unique<test_support::record_observer>(server_->display());
        // A test cannot wait on an observer that never attached, so SetUp stops here if it is not
        // running.
        ASSERT_TRUE(observer_->running());
    }

    // Sends the events through a fresh handler, destroys it, and returns what
    // the server saw.
    strings type(const std::vector<key>& keys, size_t expected) {
        {
            // The handler lives only in this block, so it is destroyed before take; whatever it
            // does on destruction is on the server before the events are read.
            auto handler = alloc_xtest_keyboard_handler();
            // Every call in this file passes 0 for the last two arguments.
            for (const key& k : keys) handler->key_event(k.down, k.kind, k.value, 0, 0);
        }
        // take waits for the expected count. The take_all pass then collects anything more within
        // 150 ms, so surplus keys make the comparison fail. For the rows that expect nothing,
        // take(0) returns at once and only this pass can catch a stray key.
        strings seen = observer_->take(expected);
        for (auto& extra : observer_->take_all(std::chrono::milliseconds(150))) seen.push_back(extra);
        return seen;
    }

    // First keysym (column 0) on keycode as the server holds it now, or NoSymbol when the server
    // gives none.
    KeySym keysym_of(int keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(own_.get(), static_cast<KeyCode>(keycode), 1, &per);
        // A null reply or zero keysyms per keycode both count as NoSymbol.
        const KeySym first = syms && per > 0 ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        return first;
    }

    // Members are destroyed in reverse order: observer, own connection, environment, and the
    // server last, so nothing is still attached when Xvfb stops.
    std::unique_ptr<test_support::xvfb> server_;
    std::unique_ptr<test_support::display_env> env_;
    std::unique_ptr<Display, display_closer> own_;
    std::unique_ptr<test_support::record_observer> observer_;
};

// All rows share one server; each row's handler is fresh, but the server's lock state carries over
// between rows.
TEST_F(KeyboardInjection, SequencesOnTheUsLayout) {
    struct row {
        const char* what;
        bool caps_lock;
        std::vector<key> keys;
        strings expected;
    };
    // Each expected list is the exact order the server saw. In the Tab row, the held Shift stays
    // down for Tab, goes up (50 up) before the lower-case b on 56, and comes back down afterwards,
    // so the final Shift_L release still yields "key 50 down", "key 50 up".
    const std::vector<row> rows = {
        {"keysym A: both Shift keys around 38, 38 held until released",
         false,
         {{true, 0, 'A'}, {false, 0, 'A'}},
         {"key 50 down", "key 62 down", "key 38 down", "key 50 up", "key 62 up", "key 38 up"}},
        {"Unicode with down false still types once", false, {{false, 1, 'a'}}, down_up(38)},
        {"held Shift stays for Tab, is lifted around b",
         false,
         {{true, 0, shift_l}, {true, 0, tab}, {false, 0, tab}, {true, 1, 'b'}, {false, 0, shift_l}},
         {"key 50 down", "key 23 down", "key 23 up", "key 50 up", "key 56 down", "key 56 up", "key 50 down",
          "key 50 up"}},
        {"Alt_R types nothing before a keymap load, then is AltGr",
         false,
         {{true, 0, alt_r}, {false, 0, alt_r}, {true, 1, 'a'}, {true, 0, alt_r}, {false, 0, alt_r}},
         {"key 38 down", "key 38 up", "key 92 down", "key 92 up"}},
        {"Caps Lock: lower case gets Shift, upper case does not",
         true,
         {{true, 1, 'a'}, {true, 1, 'A'}},
         {"key 50 down", "key 62 down", "key 38 down", "key 38 up", "key 50 up", "key 62 up", "key 38 down",
          "key 38 up"}},
        {"'<' pressed again under Shift lands on 59: 94 is released, not forgotten",
         false,
         {{true, 0, '<'}, {true, 0, shift_l}, {true, 0, '<'}, {false, 0, '<'}, {false, 0, shift_l}},
         {"key 94 down", "key 50 down", "key 59 down", "key 94 up", "key 59 up", "key 50 up"}},
        {"a character beyond 16 bits types nothing", false, {{true, 1, 0x1F600}}, {}},
        {"a release without press types nothing", false, {{false, 0, 'x'}}, {}},
    };
    for (const row& r : rows) {
        // Failures name the row that produced them.
        SCOPED_TRACE(r.what);
        if (r.caps_lock) {
            // Caps Lock is locked through XKB on the test's own connection. XSync makes the lock
            // take effect before the handler starts typing.
            XkbLockModifiers(own_.get(), XkbUseCoreKbd, LockMask, LockMask);
            XSync(own_.get(), False);
        }
        EXPECT_EQ(type(r.keys, r.expected.size()), r.expected);
        if (r.caps_lock) {
            // Unlocked again so later rows start without Lock.
            XkbLockModifiers(own_.get(), XkbUseCoreKbd, LockMask, 0);
            XSync(own_.get(), False);
        }
    }
}

TEST_F(KeyboardInjection, SequencesOnTheGermanLayout) {
    // Every type call here needs the German keymap loaded first.
    ASSERT_TRUE(server_->load_keyboard_layout("de"));
    // '@' is on level 3 of 24, so ISO_Level3_Shift (92) goes down around it.
    EXPECT_EQ(type({{true, 1, '@'}}, 4), (strings{"key 92 down", "key 24 down", "key 24 up", "key 92 up"}));
    EXPECT_EQ(type({{true, 1, 'z'}}, 2), down_up(29));
    // Upper case again takes both Shift keys, here around the German y key, 52.
    EXPECT_EQ(type({{true, 1, 'Y'}}, 6),
              (strings{"key 50 down", "key 62 down", "key 52 down", "key 52 up", "key 50 up", "key 62 up"}));
}

TEST_F(KeyboardInjection, MissingKeysymGoesOnTheSpareKeycodeUntilTheHandlerGoes) {
    // The test relies on keycode 248 being empty at the start.
    ASSERT_EQ(keysym_of(248), static_cast<KeySym>(NoSymbol));
    {
        auto handler = alloc_xtest_keyboard_handler();
        // U+2500 is box drawing 0x08A3, which no us key yields.
        handler->key_event(true, 1, 0x2500, 0, 0);
        // Typing (kind 1) gives a full tap on the spare keycode.
        EXPECT_EQ(observer_->take(2), down_up(248));
        // The spare key still holds the keysym after the tap, while the handler lives.
        EXPECT_EQ(keysym_of(248), 0x08A3u);
        // Held keysyms go the same way and stay down until released.
        handler->key_event(true, 0, 0x08A4, 0, 0);
        // Only the press arrives: a kind-0 down holds the key until its release.
        EXPECT_EQ(observer_->take(1), strings{"key 248 down"});
        // The same spare keycode is reused, now holding the new keysym.
        EXPECT_EQ(keysym_of(248), 0x08A4u);
        handler->key_event(false, 0, 0x08A4, 0, 0);
        EXPECT_EQ(observer_->take(1), strings{"key 248 up"});
    }
    // Once the handler is destroyed the spare keycode is empty again.
    EXPECT_EQ(keysym_of(248), static_cast<KeySym>(NoSymbol));
}

// What another client sees of the keys one handler types while the keymap
// changes under it: a focused window of its own receives the key events
// with the server's modifier state, and each typed key is translated
// through the keymap as the server holds it then.
class KeymapChanges : public KeyboardInjection {
protected:
    void SetUp() override {
        KeyboardInjection::SetUp();
        // A skipped or failed base SetUp may leave own_ null, so nothing below may run.
        if (IsSkipped() || HasFatalFailure()) return;
        Display* d = own_.get();
        // StructureNotifyMask is selected only to see the MapNotify the loop below waits for.
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 32, 32, 0, 0, 0);
        XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(d, window_);
        // The window must be viewable before it can take the input focus; focusing it earlier
        // fails.
        for (XEvent e;;) {
            XNextEvent(d, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        XSync(d, False);
        // One handler serves the whole test, unlike type(), so it must notice keymap changes made
        // while it lives.
        handler_ = alloc_xtest_keyboard_handler();
        int min = 0, max = 0;
        XDisplayKeycodes(d, &min, &max);
        min_ = min;
        max_ = max;
        spare_ = 0;
        // spare_ is the highest keycode with no symbols, scanned down from max. The ASSERT fails
        // the test when every keycode has one.
        for (int kc = max; kc >= min && spare_ == 0; --kc)
            if (symbols_of(kc).empty()) spare_ = kc;
        ASSERT_NE(spare_, 0);
    }
    void TearDown() override {
        handler_.reset();
        KeyboardInjection::TearDown();
    }

    // keycodes and keysyms run in parallel. still_down counts keycodes, modifiers included, whose
    // presses and releases did not balance.
    struct typed {
        std::vector<int> keycodes;  // keys pressed other than modifiers
        std::vector<KeySym> keysyms;  // what each yields on the server
        int still_down = 0;
    };

    // Presses and releases the keysym (kind 0), or types it (kind 1), and
    // reads back what the window received.
    typed type_key(KeySym ks, bool unicode) {
        // A character is only pressed (kind 1 types it). A keysym is pressed and released.
        if (unicode) {
            handler_->key_event(true, 1, static_cast<uint32_t>(ks), 0, 0);
        } else {
            handler_->key_event(true, 0, static_cast<uint32_t>(ks), 0, 0);
            handler_->key_event(false, 0, static_cast<uint32_t>(ks), 0, 0);
        }
        Display* d = own_.get();
        // The round trip queues on own_ every event the server has sent it so far, so the XPending
        // loop can drain them.
        XSync(d, False);
        // The keymap is read after the keys, so each press is translated through the map the
        // server holds now.
        XkbDescPtr map = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
        typed out;
        std::map<int, int> down;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != KeyPress && e.type != KeyRelease) continue;
            const int kc = static_cast<int>(e.xkey.keycode);
            // Every key is counted, modifiers too, before the filter below.
            down[kc] += e.type == KeyPress ? 1 : -1;
            // A keycode with a modmap entry is a modifier key and is not recorded. Without a map
            // nothing is recorded, but the counting above still happens.
            if (e.type != KeyPress || !map || map->map->modmap[kc] != 0) continue;
            unsigned int consumed = 0;
            KeySym result = NoSymbol;
            // Translation uses the modifier state carried in the event, so a press of 38 with
            // Shift in its state yields 'A'.
            XkbTranslateKeyCode(map, static_cast<KeyCode>(kc), e.xkey.state, &consumed, &result);
            out.keycodes.push_back(kc);
            out.keysyms.push_back(result);
        }
        // Each unbalanced keycode adds one, however far off its count is.
        for (const auto& [kc, n] : down) out.still_down += n != 0;
        if (map) XkbFreeKeyboard(map, 0, True);
        return out;
    }

    // Another client puts the keysym and its other case on the key.
    void remap(int keycode, KeySym ks) {
        // For 'a', XConvertCase gives 'a' and 'A', so the key gets both levels. For a symbol
        // without case, both columns get it. NoSymbol leaves both empty and clears the key.
        KeySym lower = NoSymbol, upper = NoSymbol;
        if (ks != NoSymbol) XConvertCase(ks, &lower, &upper);
        KeySym columns[2] = {lower, upper};
        // Two keysyms per keycode, for one keycode.
        XChangeKeyboardMapping(own_.get(), keycode, 2, columns, 1);
        XSync(own_.get(), False);
    }

    // Every keysym other than NoSymbol on keycode. An empty result is how SetUp recognizes a spare
    // key.
    std::vector<KeySym> symbols_of(int keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(own_.get(), static_cast<KeyCode>(keycode), 1, &per);
        std::vector<KeySym> out;
        for (int i = 0; i < per; ++i)
            if (syms[i] != NoSymbol) out.push_back(syms[i]);
        if (syms) XFree(syms);
        return out;
    }

    Window window_ = 0;
    kavu_linux::keyboard_handler_ref handler_;
    int min_ = 0, max_ = 0, spare_ = 0;
};

TEST_F(KeymapChanges, KeysFollowAnotherClientsChanges) {
    const KeySym a = 'a', b = 'b';
    // Baseline: 'a' is on 38 before any change.
    ASSERT_EQ(type_key(a, false).keycodes, std::vector<int>{38});
    // The letters swap keys.
    remap(38, b);
    remap(56, a);
    // After the swap the handler finds 'a' on 56, so it rereads the keymap.
    EXPECT_EQ(type_key(a, false).keycodes, std::vector<int>{56});
    EXPECT_EQ(type_key(b, true).keycodes, std::vector<int>{38});
    // 'a' is on no key now: it goes on the spare keycode.
    remap(56, NoSymbol);
    // Neither case of 'a' is on any key now. The keysym 'A' goes on the spare keycode, and the
    // server translates that press to 'A'.
    const typed spared = type_key('A', false);
    EXPECT_EQ(spared.keycodes, std::vector<int>{spare_});
    EXPECT_EQ(spared.keysyms, std::vector<KeySym>{'A'});
    // A new layout altogether.
    ASSERT_TRUE(server_->load_keyboard_layout("de"));
    EXPECT_EQ(type_key('z', false).keycodes, std::vector<int>{29});
    EXPECT_EQ(type_key('y', true).keycodes, std::vector<int>{52});
}

// A seeded run of keysyms, some on no key, while another client moves
// letters between keys: every key typed yields the keysym asked for, on a key
// the model says holds it, or on the spare keycode when none does.
TEST_F(KeymapChanges, RandomKeysymsAndRemapsAgainstAModel) {
    // A fixed seed makes every run the same; the trace prints it with any failure.
    const unsigned seed = 20261214;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // The model: each key's symbols; levels 1 and 2 are the first two.
    std::map<int, std::vector<KeySym>> keys;
    // The model starts from the server's full keymap, every column of every keycode.
    for (int kc = min_; kc <= max_; ++kc) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(own_.get(), static_cast<KeyCode>(kc), 1, &per);
        keys[kc].assign(syms, syms + per);
        if (syms) XFree(syms);
    }
    // Keycodes holding ks, each at most once thanks to the break. With first_two set, only columns
    // 0 and 1 count.
    const auto keys_with = [&](KeySym ks, bool first_two) {
        std::vector<int> out;
        for (const auto& [kc, syms] : keys)
            for (size_t i = 0; i < syms.size() && (!first_two || i < 2); ++i)
                if (syms[i] == ks) {
                    out.push_back(kc);
                    break;
                }
        return out;
    };
    // Mirrors remap in the model: the lower and upper case of ks on levels 1 and 2.
    const auto put = [&](int kc, KeySym ks) {
        KeySym lower = 0, upper = 0;
        XConvertCase(ks, &lower, &upper);
        keys[kc] = {lower, upper};
    };

    // Latin, Cyrillic and Greek letters in both cases, digits, and box
    // drawing (no case).
    std::vector<KeySym> pool;
    for (KeySym c = 'a'; c <= 'z'; ++c) pool.insert(pool.end(), {c, c - 'a' + 'A'});
    for (KeySym c = '0'; c <= '9'; ++c) pool.push_back(c);
    for (KeySym c = 0x6c1; c <= 0x6c8; ++c) pool.insert(pool.end(), {c, c + 0x20});
    for (KeySym c = 0x7e1; c <= 0x7e6; ++c) pool.insert(pool.end(), {c, c - 0x20});
    for (KeySym c = 0x8a3; c <= 0x8a6; ++c) pool.push_back(c);
    // Letter keys another client may change.
    std::vector<int> letter_keys;
    // Keycodes 24–33, 38–46 and 52–58.
    for (int kc = 24; kc <= 33; ++kc) letter_keys.push_back(kc);
    for (int kc = 38; kc <= 46; ++kc) letter_keys.push_back(kc);
    for (int kc = 52; kc <= 58; ++kc) letter_keys.push_back(kc);

    int remaps = 0, spared = 0;
    for (int step = 0; step < 400; ++step) {
        // About one step in five remaps a key, and one remap in eight clears it.
        if (random() % 5 == 0) {
            const int kc = letter_keys[random() % letter_keys.size()];
            const KeySym ks = random() % 8 == 0 ? NoSymbol : pool[random() % pool.size()];
            remap(kc, ks);
            if (ks == NoSymbol)
                keys[kc].clear();
            else
                put(kc, ks);
            ++remaps;
        }
        const KeySym ks = pool[random() % pool.size()];
        // Only ASCII keysyms are ever sent as characters, one in four of them.
        const bool unicode = ks < 0x80 && random() % 4 == 0;
        SCOPED_TRACE("step " + std::to_string(step) + " keysym " + std::to_string(ks));
        // holders are keys with ks on level 1 or 2. anywhere is true if any column of any key
        // holds it.
        const std::vector<int> holders = keys_with(ks, true);
        const bool anywhere = !keys_with(ks, false).empty();
        const typed seen = type_key(ks, unicode);
        // Exactly one non-modifier press is expected per step.
        ASSERT_EQ(seen.keycodes.size(), 1u);
        EXPECT_EQ(seen.keysyms[0], ks);
        EXPECT_EQ(seen.still_down, 0);
        // A keysym held on level 1 or 2 must come from one of those keys. One on no key must use
        // the spare keycode, which then holds it in the model as well. One found only on a higher
        // level gets no keycode check.
        if (!holders.empty()) {
            EXPECT_NE(std::find(holders.begin(), holders.end(), seen.keycodes[0]), holders.end())
                << "keycode " << seen.keycodes[0];
        } else if (!anywhere) {
            EXPECT_EQ(seen.keycodes[0], spare_);
            put(spare_, ks);
            ++spared;
        }
        // Stopping at the first failure leaves the trace pointing at the step that went wrong.
        if (HasFailure()) break;
    }
    // The run went through both kinds of change.
    EXPECT_GT(remaps, 20);
    EXPECT_GT(spared, 10);
}

// Records each key call as "code down|up count" and counts references. Every other call does
// nothing.
class recording_streamer final : public XDG::IXDGStreamer {
public:
    void run() override {}
    void stop() override {}
    void key(int32_t code, int32_t down, int32_t count) override {
        keys.push_back(std::to_string(code) + (down ? " down " : " up ") + std::to_string(count));
    }
    void pointer(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void pointer_position(int32_t*, int32_t*) override {}
    void prepare_selection(int32_t) override {}
    void select_monitor(int32_t) override {}
    void slot_7() override {}
    void add_ref() override { ++refs; }
    void release() override { --refs; }
    strings keys;
    int refs = 0;
};

TEST_F(KeyboardInjection, StreamerModeSendsEvdevCodesAndNothingToTheServer) {
    recording_streamer streamer;
    {
        // Creating the handler takes one reference on the streamer; destroying it gives that
        // reference back.
        auto handler = kavu_linux::alloc_streamer_keyboard_handler(streamer);
        EXPECT_EQ(streamer.refs, 1);
        handler->key_event(true, 1, 'A', 0, 0);
    }
    EXPECT_EQ(streamer.refs, 0);
    // The same shape as the first X row: both Shift codes, the letter, then the releases, with
    // count 1 each.
    EXPECT_EQ(streamer.keys, (strings{"42 down 1", "54 down 1", "30 down 1", "30 up 1", "42 up 1", "54 up 1"}));
    // Streamer mode sends nothing to the X server.
    EXPECT_TRUE(observer_->take_all().empty());
}

TEST(KeyboardInjectionNoDisplay, KeyEventsAreIgnored) {
    // The handler is made with no display in the environment; the test passes if the two calls
    // return.
    const test_support::display_env env(std::nullopt);
    auto handler = alloc_xtest_keyboard_handler();
    handler->key_event(true, 1, 'a', 0, 0);
    handler->key_event(false, 0, 'a', 0, 0);
}

TEST(UnicodeToKeysym, Mappings) {
    const struct {
        uint32_t unicode, keysym;
    } rows[] = {
        {'a', 'a'},     {0x7E, 0x7E},       {0xE9, 0xE9},     {0x7F, 0},        {0x80, 0},
        {0x20AC, 0x20AC}, {0x0104, 0x01A1}, {0x0178, 0x13BE}, {0x2500, 0x08A3}, {0x05D0, 0x0CE0},
        {0x1F600, 0},   {0x10000 + 0x2500, 0},
    };
    // Failures print the character in hex. A result of 0 means no keysym, as for 0x7F, 0x80 and
    // anything beyond 16 bits.
    for (const auto& r : rows) EXPECT_EQ(kavu_linux::unicode_to_keysym(r.unicode), r.keysym) << std::hex << r.unicode;
}

TEST(ModifierMaskText, NamesInBitOrder) {
    // No bits give an empty string.
    EXPECT_EQ(kavu_linux::modifier_mask_text(0), "");
    // 0x81 is bits 0 and 7, so the names come out lowest bit first.
    EXPECT_EQ(kavu_linux::modifier_mask_text(0x81), "SHIFTMOD5");
    EXPECT_EQ(kavu_linux::modifier_mask_text(0xFF), "SHIFTLOCKCONTROLMOD1MOD2MOD3MOD4MOD5");
}

} // namespace
