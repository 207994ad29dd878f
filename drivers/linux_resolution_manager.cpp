/*
 * Lists the local displays and their sizes as JSON for resolution matching. The sizes come from
 * the Xinerama screens when Xinerama is active, and from the X screens otherwise. Each call opens
 * and closes its own display connection. Listing all modes and changing a resolution both throw.
 */
#include "drivers/linux_resolution_manager.h"

#include "KAVU/resolution_pick_json.h"
#include "KAVU/x_error_trap.h"
#include "pelk/exception.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

#include <mutex>

namespace kavu_linux {

namespace {

kavu::own_display open_display() {
    kavu::own_display d(kavu::open_own_display());
    // A missing display becomes an exception, so list_local and query_display never work on an
    // empty connection.
    if (!d) throw pelk::exception("XOpenDisplay failed");
    return d;
}

struct xinerama_screens {
    explicit xinerama_screens(Display* d) : list(XineramaQueryScreens(d, &count)) {}
    ~xinerama_screens() {
        if (list) XFree(list);
    }
    xinerama_screens(const xinerama_screens&) = delete;
    xinerama_screens& operator=(const xinerama_screens&) = delete;
    // count is declared before list, so its zero initializer runs first and the count written by
    // XineramaQueryScreens is kept.
    int count = 0;
    XineramaScreenInfo* list;
};

veskjson::element display_entry(const std::string& name, int32_t w, int32_t h) {
    veskjson::element e;
    kavu::size_to_json(e, w, h);
    e.object_ptr()->operator[]("name").set_string() = name;
    return e;
}

class linux_resolution_manager final : public kavu::resolution::i_resolution_manager {
public:
    veskjson::element list_local() override {
        auto d = open_display();
        veskjson::element result;
        auto& out = result.set_array();
        if (XineramaIsActive(d.get())) {
            xinerama_screens screens(d.get());
            // A failed query leaves list null, so the loop adds nothing and the result is an empty
            // array.
            for (int i = 0; screens.list && i < screens.count; ++i) {
                const XineramaScreenInfo& s = screens.list[i];
                out.push_back(display_entry(std::to_string(s.screen_number), s.width, s.height));
            }
        } else {
            // Without Xinerama each screen is named by its index, so the names run "0", "1" and so
            // on.
            for (int i = 0; i < ScreenCount(d.get()); ++i)
                out.push_back(display_entry(std::to_string(i), DisplayWidth(d.get(), i), DisplayHeight(d.get(), i)));
        }
        return result;
    }

    veskjson::element query_all() override { throw pelk::exception("call not supported on linux"); }

    veskjson::element query_display(const std::string& name) override {
        veskjson::element result;
        auto d = open_display();
        auto found = [&](int32_t w, int32_t h) {
            kavu::size_to_json(result, w, h);
            result.object_ptr()->operator[]("s").set_int() = 100;
        };
        if (XineramaIsActive(d.get())) {
            xinerama_screens screens(d.get());
            for (int i = 0; screens.list && i < screens.count; ++i) {
                if (std::to_string(screens.list[i].screen_number) == name) {
                    found(screens.list[i].width, screens.list[i].height);
                    break;
                }
            }
        } else {
            // Only the decimal number of an existing screen names one.
            for (int i = 0; i < ScreenCount(d.get()); ++i) {
                if (std::to_string(i) == name) {
                    found(DisplayWidth(d.get(), i), DisplayHeight(d.get(), i));
                    break;
                }
            }
        }
        // An unknown name leaves result as an empty element; a match fills in the size and "s".
        return result;
    }

    int32_t change(const veskjson::element&, const std::vector<veskjson::element>&, bool) override {
        throw pelk::exception("not supported on this platform");
    }
};

} // namespace

kavu::resolution::i_resolution_manager* get_resolution_manager() {
    static std::once_flag once;
    static linux_resolution_manager* manager = nullptr;
    // Created once under call_once, so concurrent first callers get the same manager.
    std::call_once(once, [] { manager = new linux_resolution_manager(); });
    return manager;
}

} // namespace kavu_linux
