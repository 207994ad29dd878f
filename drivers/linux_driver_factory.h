#pragma once
// How the encoder gets its screen driver on Linux: the Wayland driver when
// Wayland streaming is on and the process runs in a Wayland session, the X11
// driver otherwise.

#include "KAVU/desktop_driver.h"
#include "pelk/executor.h"
#include "pelk/refc.h"

namespace kavu_linux {

// True when "WAYLAND_DISPLAY" is set and not empty; read once per process,
// at the first call.
bool wayland_session();
// The Wayland streaming flag is on and this is a Wayland session.
bool wayland_streaming();

// Throws pelk::error_in("alloc_desktop_driver") when the chosen driver
// cannot work; a failed Wayland driver does not fall back to X11.
pelk::refc_obj<kavu::desktop_driver> alloc_desktop_driver(const pelk::scheduler& scheduler);

} // namespace kavu_linux
