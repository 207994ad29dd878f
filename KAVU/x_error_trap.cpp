#include "KAVU/x_error_trap.h"

#include <X11/Xlib.h>

#include <map>
#include <unistd.h>
#include <mutex>
#include <utility>
#include <vector>

namespace kavu {

namespace {

struct display_state {
    std::optional<x_error_record> first_error;
    bool lost = false;
};

std::mutex registry_mutex;
// Never freed: a display may still be closed on another thread while the
// process's statics go. Guarded by registry_mutex.
std::map<Display*, display_state>& registry = *new std::map<Display*, display_state>;
// Records of lost displays, never freed; kept reachable so that they do not
// count as leaks. Guarded by registry_mutex.
std::vector<Display*>* abandoned = new std::vector<Display*>;
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        const auto it = registry.find(display);
        if (it != registry.end()) {
            if (!it->second.first_error)
                it->second.first_error =
                    x_error_record{event->error_code, event->request_code, event->minor_code, event->resourceid};
            return 0;
        }
    }
    return previous_error_handler ? previous_error_handler(display, event) : 0;
}

bool mark_lost(Display* display) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(display);
    if (it == registry.end()) return false;
    it->second.lost = true;
    return true;
}

int on_io_error(Display* display) {
    // The default handler would exit the process; for ours the exit handler
    // below returns and the owner sees the display lost.
    if (mark_lost(display)) return 0;
    return previous_io_handler ? previous_io_handler(display) : 0;
}

void on_io_exit(Display* display, void*) { mark_lost(display); }

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        previous_error_handler = XSetErrorHandler(&on_error);
        previous_io_handler = XSetIOErrorHandler(&on_io_error);
    });
}

} // namespace

Display* open_own_display(const char* name) {
    install_handlers();
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry[display] = display_state{};
    }
    XSetIOErrorExitHandler(display, &on_io_exit, nullptr);
    return display;
}

void close_own_display(Display* display) {
    if (!display) return;
    if (x_display_lost(display)) {
        // After an I/O error Xlib may still hold the display's lock, and
        // XCloseDisplay would wait on it for ever: only the socket is closed,
        // the display record is left behind.
        ::close(ConnectionNumber(display));
        std::lock_guard<std::mutex> lock(registry_mutex);
        abandoned->push_back(display);
    } else {
        // Still registered while closing: errors of the last requests must
        // not reach the host's handlers.
        XCloseDisplay(display);
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(display);
}

std::optional<x_error_record> take_x_error(Display* display) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(display);
    if (it == registry.end()) return std::nullopt;
    return std::exchange(it->second.first_error, std::nullopt);
}

std::optional<x_error_record> sync_x_error(Display* display) {
    if (!x_display_lost(display)) XSync(display, False);
    return take_x_error(display);
}

bool x_display_lost(Display* display) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(display);
    return it != registry.end() && it->second.lost;
}

} // namespace kavu
