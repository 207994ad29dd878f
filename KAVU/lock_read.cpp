#include "KAVU/input_proxy.h"

#include "KAVU/x_error_trap.h"

#include <X11/XKBlib.h>

namespace kavu {

bool read_local_caps_lock() {
    // Opened per read: lock keys are rare and the display may come and go.
    const own_display display(open_own_display());
    if (!display) return false;
    unsigned int state = 0;
    if (XkbGetIndicatorState(display.get(), XkbUseCoreKbd, &state) != Success) return false;
    return (state & 1u) != 0;
}

namespace detail {
bool (*caps_lock_reader)() = read_local_caps_lock;
} // namespace detail

} // namespace kavu
