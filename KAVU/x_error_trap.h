#pragma once
// One process-wide pair of X error handlers. Errors on the library's own
// display connections are recorded for the code that made the request; the
// host's connections keep whatever handler was there before. A lost
// connection of ours marks that display lost instead of ending the process.

#include <chrono>
#include <memory>
#include <optional>

// Xlib's own declaration, without its macros.
typedef struct _XDisplay Display;

namespace kavu {

struct x_error_record {
    int error_code = 0;
    int request_code = 0;
    int minor_code = 0;
    unsigned long resource = 0;
};

// Opens a display (null: the default) and registers it as one of ours; the
// handlers are installed on the first call. Null when it cannot be opened.
Display* open_own_display(const char* name = nullptr);
// Unregisters and closes; null is ignored.
void close_own_display(Display* display);

struct own_display_closer {
    void operator()(Display* display) const { close_own_display(display); }
};
using own_display = std::unique_ptr<Display, own_display_closer>;

// How long letting go of a driver waits for the pool thread that closes its
// display: a host that ends meanwhile would pull libX11 from under the
// close. Closing costs a round trip; only a server another client holds
// makes it longer, and the close then finishes on its own once let go.
inline constexpr std::chrono::milliseconds display_close_wait{1000};

// The first error recorded on an own display since the previous call, which
// clears it. Requests still queued are not seen: sync first.
std::optional<x_error_record> take_x_error(Display* display);
// Syncs, then takes the first error.
std::optional<x_error_record> sync_x_error(Display* display);
// True once the connection to the server broke; only closing is left then.
bool x_display_lost(Display* display);

} // namespace kavu
