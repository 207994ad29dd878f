/*
 * Picks and builds the Linux screen driver: a cached check of the session environment, together
 * with the streaming flag, decides between the Wayland and X11 drivers, and each path throws when
 * its driver cannot capture.
 */
#include "drivers/linux_driver_factory.h"

#include "drivers/linux_wayland_driver.h"
#include "drivers/linux_x11_driver.h"
#include "flag/item.h"
#include "pelk/exception.h"
#include "pelk/logger.h"

#include <cstdlib>
#include <mutex>

namespace kavu_linux {

namespace {

const pelk::logger factory_log("linux_driver");
flag::item wayland_flag("2024-05-17 VAVUVAZEV-6616 wayland streaming", false);

// Empty when the streaming library gave no streamer.
pelk::refc_obj<kavu::desktop_driver> alloc_wayland_driver(const pelk::scheduler& scheduler) {
    auto driver = pelk::make_refc<linux_wayland_driver>(scheduler, linux_wayland_driver::default_library_path());
    if (!driver->running()) return {};
    return driver;
}

} // namespace

bool wayland_session() {
    static std::once_flag once;
    static bool session = false;
    // The environment is read once, so a later change to WAYLAND_DISPLAY within the process is not
    // seen.
    std::call_once(once, [] {
        const char* value = std::getenv("WAYLAND_DISPLAY");
        session = value && *value;
    });
    return session;
}

// The flag is read on every call, while the session part stays cached.
bool wayland_streaming() { return wayland_flag.get() && wayland_session(); }

pelk::refc_obj<kavu::desktop_driver> alloc_desktop_driver(const pelk::scheduler& scheduler) {
    if (wayland_streaming()) {
        factory_log.log("using wayland driver");
        auto driver = alloc_wayland_driver(scheduler);
        if (!driver) {
            factory_log.log("creating of wayland driver failed");
            throw pelk::error_in("alloc_desktop_driver");
        }
        return driver;
    }
    factory_log.log("using X11 driver");
    auto driver = pelk::make_refc<linux_x11_driver>(scheduler);
    // An X11 driver with no display connection or an empty monitor list throws instead of being
    // returned.
    if (!driver->has_display() || driver->monitors().empty()) throw pelk::error_in("alloc_desktop_driver");
    return driver;
}

} // namespace kavu_linux
