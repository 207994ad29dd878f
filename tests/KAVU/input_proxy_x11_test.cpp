// The caps lock read against a real X server's keyboard indicators.
#include "KAVU/input_proxy.h"

#include "flag/item.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Records only key calls, as text in the same format as the other recorder, so lock state can be
// compared as strings.
class key_recorder final : public kavu::input_proxy {
public:
    void visible(bool) override {}
    void focus(bool) override {}
    void pointer(const pelk_abi::Point&, uint32_t) override {}
    void key(uint32_t kind, bool down, uint32_t key) override {
        char text[64];
        std::snprintf(text, sizeof text, "key %u %s 0x%x", kind, down ? "down" : "up", key);
        keys.emplace_back(text);
    }
    void shortcut_event(int32_t) override {}
    std::vector<std::string> keys;
};

struct display_closer {
    // Lets unique_ptr close the display on every exit, including an early ASSERT return.
    void operator()(Display* d) const { XCloseDisplay(d); }
};

void lock_caps(Display* d, bool on) {
    // Locks or unlocks the Lock modifier on the core keyboard; XSync waits until the server has
    // handled it, so the next read sees the new state.
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(d, False);
}

TEST(input_proxy_x11, caps_lock_is_read_from_the_local_indicators) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    // Points the display environment at the Xvfb server for the rest of the test, so
    // XOpenDisplay(nullptr) and the caps reader both reach it.
    const test_support::display_env env(server.display());
    const std::unique_ptr<Display, display_closer> d(XOpenDisplay(nullptr));
    ASSERT_TRUE(d);

    EXPECT_FALSE(kavu::read_local_caps_lock());
    lock_caps(d.get(), true);
    EXPECT_TRUE(kavu::read_local_caps_lock());

    // Through the proxy: a Caps Lock press sends the state, and no keysym.
    const char* const locks_flag = "2024-11-09 LIB-1509 KAVU track remote keyboard locks";
    flag::testing::pin(locks_flag, true);
    auto rec = pelk::make_refc<key_recorder>();
    {
        auto proxy = kavu::make_input_proxy(pelk::refc_obj<kavu::input_proxy>(rec), "");
        proxy->keyboard_flags(4);
        // Each Caps Lock press reads the indicators: 0x3 while locked, 0x1 after unlocking.
        proxy->key_event_native(6, 0x1000024, 0, 0, 0x42, 0x42);
        lock_caps(d.get(), false);
        proxy->key_event_native(6, 0x1000024, 0, 0, 0x42, 0x42);
    }
    flag::testing::unpin(locks_flag);
    EXPECT_EQ(rec->keys, (std::vector<std::string>{"key 2 up 0x3", "key 2 up 0x1"}));
    EXPECT_FALSE(kavu::read_local_caps_lock());
}

TEST(input_proxy_x11, no_display_reads_caps_off) {
    // Clears the display setting, so the reader finds no server and reports caps off.
    const test_support::display_env env(std::nullopt);
    EXPECT_FALSE(kavu::read_local_caps_lock());
}

} // namespace
