#pragma once
// Plays a server without the input extension's raw motion (Xvfb cannot run
// without it) for the drivers made while it lives: they read local activity
// from the pointer's places.

#include "drivers/raw_motion_watch.h"

namespace test_support {

class raw_motion_off {
public:
    raw_motion_off() : before_(kavu_linux::detail::allow_raw_motion(false)) {}
    raw_motion_off(const raw_motion_off&) = delete;
    raw_motion_off& operator=(const raw_motion_off&) = delete;
    ~raw_motion_off() { kavu_linux::detail::allow_raw_motion(before_); }

private:
    bool before_;
};

} // namespace test_support
