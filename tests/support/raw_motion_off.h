#pragma once
// Plays a server without the input extension's raw motion (Xvfb cannot run
// without it) for the drivers made while it lives: they read local activity
// from the pointer's places.

#include "drivers/raw_motion_watch.h"

namespace test_support {

// Drivers made while it lives may use raw motion or not, as it says.
class raw_motion_allowed {
public:
    explicit raw_motion_allowed(bool allowed) : before_(kavu_linux::detail::allow_raw_motion(allowed)) {}
    raw_motion_allowed(const raw_motion_allowed&) = delete;
    raw_motion_allowed& operator=(const raw_motion_allowed&) = delete;
    ~raw_motion_allowed() { kavu_linux::detail::allow_raw_motion(before_); }

private:
    bool before_;
};

class raw_motion_off : public raw_motion_allowed {
public:
    raw_motion_off() : raw_motion_allowed(false) {}
};

} // namespace test_support
