#pragma once
// A private X server whose screen size changes while clients run, as a
// desktop's does when its user picks another resolution: a resizeable Xephyr
// nested in a private Xvfb that only hosts its window. Without gtest;
// programs that include it link Xrandr.

#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace test_support {

class xephyr_server : public x_server_process {
public:
    // The server's screen starts at width x height, 24 bits deep.
    xephyr_server(int width, int height) : host_({"1920x1200x24"}) {
        if (host_.display().empty()) return;
        start("Xephyr", {"-screen", std::to_string(width) + "x" + std::to_string(height) + "x24", "-resizeable"},
              host_.display());
    }
    xephyr_server(const xephyr_server&) = delete;
    xephyr_server& operator=(const xephyr_server&) = delete;
    // Before its host goes.
    ~xephyr_server() { stop(); }

    static bool installed() { return on_path("Xephyr") && xvfb_server::installed(); }

private:
    xvfb_server host_;
};

// Gives screen 0 of d one of the sizes its server offers, as "xrandr -s"
// does; true once the server has taken it.
inline bool set_screen_size(Display* d, int width, int height) {
    const Window root = RootWindow(d, 0);
    XRRScreenConfiguration* config = XRRGetScreenInfo(d, root);
    if (!config) return false;
    int count = 0;
    const XRRScreenSize* sizes = XRRConfigSizes(config, &count);
    int index = -1;
    for (int i = 0; i < count; ++i)
        if (sizes[i].width == width && sizes[i].height == height) index = i;
    Rotation rotation = 0;
    XRRConfigCurrentConfiguration(config, &rotation);
    const bool done =
        index >= 0 && XRRSetScreenConfig(d, config, root, index, rotation, CurrentTime) == RRSetConfigSuccess;
    XRRFreeScreenConfigInfo(config);
    return done;
}

} // namespace test_support
