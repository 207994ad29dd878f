// The Xvfb helper's screen list and RandR monitors, which the X driver tests
// build on.
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>
#include <vector>

namespace {

TEST(XvfbHelper, TwoMonitorsSideBySideOnAScreenOfTheGivenSize) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server({"640x240x24"});
    ASSERT_FALSE(server.display().empty());
    ASSERT_TRUE(server.split_into_two_monitors());

    Display* d = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(DisplayWidth(d, 0), 640);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(d, monitors[i].name);
        seen.push_back(std::string(name) + " " + std::to_string(monitors[i].x) + "," + std::to_string(monitors[i].y) +
                       " " + std::to_string(monitors[i].width) + "x" + std::to_string(monitors[i].height));
        XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
    XCloseDisplay(d);
    // Xvfb keeps its output's own monitor beside the two.
    EXPECT_EQ(seen, (std::vector<std::string>{"LEFT 0,0 320x240", "RIGHT 320,0 320x240", "screen 0,0 640x240"}));
}

} // namespace
