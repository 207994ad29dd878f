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

// Another client sweeps the pointer through XTest (a second viewer, an
// automation tool) and by warps, inside the shared area, for 1 s: with raw
// motion that is nobody at the computer; with the pointer's places it reads
// as a local user. The start says which, once.
TEST_P(LocalActivityEvidence, TheStartSaysWhichAndInjectedSweepsFollowIt) {
    const bool raw = GetParam();
    std::optional<test_support::raw_motion_off> off;
    if (!raw) off.emplace();
    test_support::log_capture logs;
    auto d = make_driver();
    EXPECT_EQ(logs.count("linux_driver_base: local activity: raw motion"), raw ? 1u : 0u);
    EXPECT_EQ(logs.count("linux_driver_base: local activity: pointer places"), raw ? 0u : 1u);

    Display* other = painter_->display();
    bool seen = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const int x = 200 + (i % 2) * 300, y = 200 + (i % 3) * 100;
        if (i % 4 < 2)
            XTestFakeMotionEvent(other, -1, x, y, CurrentTime);
        else
            XWarpPointer(other, 0, DefaultRootWindow(other), 0, 0, 0, 0, x, y);
        XSync(other, False);
        seen = d->local_mouse_activity() || seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, !raw);
}

INSTANTIATE_TEST_SUITE_P(Evidence, LocalActivityEvidence, ::testing::Values(true, false), [](const auto& test) {
    return std::string(test.param ? "RawMotion" : "PointerPlaces");
});

} // namespace
