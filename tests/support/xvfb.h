#pragma once
// A private X server for tests (xvfb_server.h) with helpers for what the X
// tests need around it: RandR monitors and a RECORD
// observer of the device events the server processes. Programs that use the
// helpers link Xrandr and Xtst.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>

#include "tests/support/xvfb_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class xvfb : public xvfb_server {
public:
    using xvfb_server::xvfb_server;

    // Splits screen 0 into two RandR monitors side by side, "LEFT" and
    // "RIGHT", each half the screen's width. False when the server refused.
    // The server may keep listing the screen's own output monitor as well.
    bool split_into_two_monitors() const {
        Display* d = XOpenDisplay(display().c_str());
        if (!d) return false;
        const Window root = DefaultRootWindow(d);
        const int width = DisplayWidth(d, 0), height = DisplayHeight(d, 0);
        const int mm_width = DisplayWidthMM(d, 0), mm_height = DisplayHeightMM(d, 0);
        const char* names[2] = {"LEFT", "RIGHT"};
        for (int i = 0; i < 2; ++i) {
            XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
            m->name = XInternAtom(d, names[i], False);
            m->primary = i == 0;
            m->x = i * (width / 2);
            m->y = 0;
            m->width = width / 2;
            m->height = height;
            m->mwidth = mm_width / 2;
            m->mheight = mm_height;
            XRRSetMonitor(d, root, m);
            XRRFreeMonitors(m);
        }
        int count = 0, ours = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, False, &count);
        for (int i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, monitors[i].name);
            if (name && (std::string(name) == "LEFT" || std::string(name) == "RIGHT")) ++ours;
            if (name) XFree(name);
        }
        if (monitors) XRRFreeMonitors(monitors);
        XCloseDisplay(d);
        return ours == 2;
    }

    // Compiles and loads a keyboard layout ("us", "de") on the server, as a
    // desktop's layout switch does.
    bool load_keyboard_layout(const std::string& layout) const {
        Display* d = XOpenDisplay(display().c_str());
        if (!d) return false;
        std::string keycodes = layout == "de" ? "evdev+aliases(qwertz)" : "evdev+aliases(qwerty)";
        std::string types = "complete", compat = "complete";
        std::string symbols = "pc+" + layout + "+inet(evdev)";
        XkbComponentNamesRec names{};
        names.keycodes = keycodes.data();
        names.types = types.data();
        names.compat = compat.data();
        names.symbols = symbols.data();
        const unsigned int parts = XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask;
        XkbDescPtr map = XkbGetKeyboardByName(d, XkbUseCoreKbd, &names, parts, parts, True);
        if (map) XkbFreeKeyboard(map, 0, True);
        XCloseDisplay(d);
        return map != nullptr;
    }

};

// RandR monitors that exist while the object lives (the server keeps them
// until deleted), as plugged-in monitors do. The first takes the screen's
// output, so the server lists only these. Xinerama reports them as its
// screens.
class randr_monitors {
public:
    struct monitor {
        std::string name;
        int x, y, width, height;
    };
    randr_monitors(const std::string& display, const std::vector<monitor>& monitors) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        const Window root = DefaultRootWindow(d_);
        XRRScreenResources* resources = XRRGetScreenResources(d_, root);
        for (size_t i = 0; i < monitors.size(); ++i) {
            const bool owns_output = i == 0 && resources && resources->noutput > 0;
            XRRMonitorInfo* m = XRRAllocateMonitor(d_, owns_output ? 1 : 0);
            if (owns_output) m->outputs[0] = resources->outputs[0];
            m->name = XInternAtom(d_, monitors[i].name.c_str(), False);
            names_.push_back(m->name);
            m->primary = i == 0;
            m->x = monitors[i].x;
            m->y = monitors[i].y;
            m->width = monitors[i].width;
            m->height = monitors[i].height;
            m->mwidth = monitors[i].width / 4;
            m->mheight = monitors[i].height / 4;
            XRRSetMonitor(d_, root, m);
            XRRFreeMonitors(m);
        }
        if (resources) XRRFreeScreenResources(resources);
        int count = 0;
        XRRMonitorInfo* listed = XRRGetMonitors(d_, root, False, &count);
        if (listed) XRRFreeMonitors(listed);
        ok_ = count == static_cast<int>(monitors.size());
    }
    randr_monitors(const randr_monitors&) = delete;
    randr_monitors& operator=(const randr_monitors&) = delete;
    ~randr_monitors() { unplug(); }

    bool ok() const { return ok_; }
    // Deletes the monitors, as unplugging them would: the screen's output
    // shows as its own monitor again.
    void unplug() {
        if (!d_) return;
        for (const Atom name : names_) XRRDeleteMonitor(d_, DefaultRootWindow(d_), name);
        XSync(d_, False);
        XCloseDisplay(d_);
        d_ = nullptr;
    }

private:
    Display* d_ = nullptr;
    std::vector<Atom> names_;
    bool ok_ = false;
};

// Sets an environment variable (or unsets it, with nullopt) for the
// object's lifetime.
class env_var {
public:
    env_var(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;
    ~env_var() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// DISPLAY for the object's lifetime.
class display_env : public env_var {
public:
    explicit display_env(const std::optional<std::string>& value) : env_var("DISPLAY", value) {}
};

// Watches the key and button events the server processes, from any client
// (started with the RECORD extension on). Events read "key 38 down",
// "button 1 up"; with motion, pointer moves too ("motion").
class record_observer {
public:
    explicit record_observer(const std::string& display, bool motion = false) {
        control_ = XOpenDisplay(display.c_str());
        data_ = XOpenDisplay(display.c_str());
        if (!control_ || !data_) return;
        XRecordClientSpec clients = XRecordAllClients;
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = motion ? MotionNotify : ButtonRelease;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        if (!context_) return;
        thread_ = std::thread([this] { XRecordEnableContext(data_, context_, &on_data, reinterpret_cast<XPointer>(this)); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
    }
    record_observer(const record_observer&) = delete;
    record_observer& operator=(const record_observer&) = delete;
    ~record_observer() {
        if (thread_.joinable()) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            thread_.join();
        }
        if (context_) XRecordFreeContext(control_, context_);
        if (data_) XCloseDisplay(data_);
        if (control_) XCloseDisplay(control_);
    }

    bool running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    // Waits up to timeout for at least count events, then returns all seen and
    // forgets them.
    std::vector<std::string> take(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        return std::exchange(events_, {});
    }

    // Waits a settling time and returns whatever arrived.
    std::vector<std::string> take_all(std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
        std::this_thread::sleep_for(settle);
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    static void on_data(XPointer self_pointer, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<record_observer*>(self_pointer);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (data->category == XRecordStartOfData) {
                self->started_ = true;
            } else if (data->category == XRecordFromServer && data->data_len > 0) {
                const int type = data->data[0] & 0x7F;
                const int detail = data->data[1];
                if (type == MotionNotify) {
                    self->events_.push_back("motion");
                } else {
                const bool key = type == KeyPress || type == KeyRelease;
                const bool down = type == KeyPress || type == ButtonPress;
                self->events_.push_back(std::string(key ? "key " : "button ") + std::to_string(detail) +
                                        (down ? " down" : " up"));
                }
            }
        }
        self->changed_.notify_all();
        XRecordFreeData(data);
    }

    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;  // guarded by mutex_
    std::vector<std::string> events_;  // guarded by mutex_
};

} // namespace test_support
