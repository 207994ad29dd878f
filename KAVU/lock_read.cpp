#include "KAVU/input_proxy.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <memory>

namespace kavu {

namespace {
struct display_closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
} // namespace

bool read_local_caps_lock() {
    // Opened per read: lock keys are rare and the display may come and go.
    const std::unique_ptr<Display, display_closer> display(XOpenDisplay(nullptr));
    if (!display) return false;
    unsigned int state = 0;
    if (XkbGetIndicatorState(display.get(), XkbUseCoreKbd, &state) != Success) return false;
    return (state & 1u) != 0;
}

namespace detail {
bool (*caps_lock_reader)() = read_local_caps_lock;
} // namespace detail

} // namespace kavu
