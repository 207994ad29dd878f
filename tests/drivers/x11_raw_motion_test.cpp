// Which evidence of a local user a driver takes, on a private X server with
// the input extension: the server's raw motion, or the pointer's places
// when raw motion is switched off (as on a server without it).

// Before Xlib: its macros clash with names in gtest.
#include "tests/drivers/x11_desktop.h"

#include "pelk/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_motion_off.h"

#include <X11/extensions/XTest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using x11_test::two_monitor_desktop;

class LocalActivityEvidence : public two_monitor_desktop, public ::testing::WithParamInterface<bool> {};

// Another client moves the pointer inside the shared area: by warps for
// 1 s, then through XTest (a second viewer, an assistive pointer, a script)
// for 1 s. With raw motion warps are nobody at the computer; with the
// pointer's places they read as a local user. XTest motion the driver did
// not send is somebody either way. The start says which evidence, once.
TEST_P(LocalActivityEvidence, TheStartSaysWhichAndOthersSweepsFollowIt) {
    const bool raw = GetParam();
    std::optional<test_support::raw_motion_off> off;
    if (!raw) off.emplace();
    test_support::log_capture logs;
    auto d = make_driver();
    EXPECT_EQ(logs.count("linux_driver_base: local activity: raw motion"), raw ? 1u : 0u);
    EXPECT_EQ(logs.count("linux_driver_base: local activity: pointer places"), raw ? 0u : 1u);

    Display* other = painter_->display();
    const auto sweep = [&](bool xtest) {
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const int x = 200 + (i % 2) * 300, y = 200 + (i % 3) * 100;
            if (xtest)
                XTestFakeMotionEvent(other, -1, x, y, CurrentTime);
            else
                XWarpPointer(other, 0, DefaultRootWindow(other), 0, 0, 0, 0, x, y);
            XSync(other, False);
            seen = d->local_mouse_activity() || seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen;
    };
    EXPECT_EQ(sweep(false), !raw);
    EXPECT_TRUE(sweep(true));
}

INSTANTIATE_TEST_SUITE_P(Evidence, LocalActivityEvidence, ::testing::Values(true, false), [](const auto& test) {
    return std::string(test.param ? "RawMotion" : "PointerPlaces");
});

} // namespace
