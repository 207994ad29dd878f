#include "drivers/raw_motion_watch.h"

#include "KAVU/x_error_trap.h"
#include "drivers/person_motion.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/thread_pool.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace kavu_linux {

namespace {

const pelk::logger watch_log("raw_motion");

std::atomic<bool> raw_motion_allowed{true};
std::atomic<bool> xtest_pointer_as_mouse{false};

constexpr int retries = 100;
// Events folded between two looks at the pipe.
constexpr int max_batch = 4096;
// Once events came, the next are read this much later as one batch: a
// moving mouse wakes the loop about once a look (the encoder looks every
// 33 ms or so), not once an event; a sweep waits at most this long.
constexpr int pace_ms = 33;
constexpr size_t fold_slice = 256;

uint32_t now_ms() { return static_cast<uint32_t>(pelk::tick_ms()); }

struct device_info_free {
    void operator()(XIDeviceInfo* info) const { XIFreeDeviceInfo(info); }
};
using device_info_list = std::unique_ptr<XIDeviceInfo, device_info_free>;

// Values of axes 0 and 1 of the valuators set in a raw event.
void pointer_axes(const XIValuatorState& state, std::optional<double>& x, std::optional<double>& y) {
    const double* value = state.values;
    // The values are packed in the order of the mask's bits.
    for (int bit = 0; bit < state.mask_len * 8 && bit < 2; ++bit) {
        if (!XIMaskIsSet(state.mask, bit)) continue;
        (bit == 0 ? x : y) = *value++;
    }
}

} // namespace

class raw_motion_watch::loop final : public pelk::refc_obj_class {
public:
    ~loop() override {
        display_.reset();
        for (int& fd : pipe_)
            if (fd >= 0) ::close(fd);
        closed_.set_value();
    }

    std::future<void> closed() { return closed_.get_future(); }

    // Connects and selects the events; false when this server has no raw
    // motion that names its device.
    bool open() {
        display_.reset(kavu::open_own_display());
        Display* d = display_.get();
        if (!d) return false;
        int event_base = 0, error_base = 0;
        if (!XQueryExtension(d, "XInputExtension", &opcode_, &event_base, &error_base)) return false;
        // 2.1 and later deliver raw motion whatever another client grabs.
        int major = 2, minor = 2;
        if (XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) return false;

        for (int i = 0; i < retries; ++i) {
            if (::pipe2(pipe_, O_CLOEXEC) == 0) break;
            pipe_[0] = pipe_[1] = -1;
            if (errno != EINTR) return false;
        }
        if (pipe_[0] < 0) return false;
        ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);

        const Window root = DefaultRootWindow(d);
        // Hierarchy and class changes on every device; raw motion is
        // selected device by device once they are listed.
        unsigned char device_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(device_bits, XI_HierarchyChanged);
        XISetMask(device_bits, XI_DeviceChanged);
        XIEventMask mask{XIAllDevices, sizeof device_bits, device_bits};
        XISelectEvents(d, root, &mask, 1);
        // The screen's size, for devices that give positions in a range.
        XSelectInput(d, root, StructureNotifyMask);
        if (kavu::sync_x_error(d)) return false;
        motion_.set_screen(DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
        list_devices();
        return !kavu::x_display_lost(d);
    }

    void start_loop() {
        add_ref();  // the loop's reference
        try {
            pelk::scheduler_pool().post({&run_loop, &release_loop, this});
        } catch (...) {
            release();
            throw;
        }
    }

    void wake_to_end() {
        if (pipe_[1] < 0) return;
        const char byte = 'X';
        for (int i = 0; i < retries; ++i)
            if (::write(pipe_[1], &byte, 1) == 1 || errno != EINTR) return;
    }

    // The tick is read under the lock, so no activity stamped by the loop
    // is later than it.
    bool active() const {
        std::lock_guard lock(mutex_);
        return motion_.active(now_ms());
    }
    void sent(double x, double y) {
        std::lock_guard lock(mutex_);
        motion_.sent(x, y);
    }
    bool watching() const { return watching_.load(); }

private:
    static void run_loop(void* self) { static_cast<loop*>(self)->run(); }
    static void release_loop(void* self) { static_cast<loop*>(self)->release(); }

    void run() {
        Display* d = display_.get();
        while (!kavu::x_display_lost(d)) {
            // Rests only once caught up: what comes meanwhile waits in the
            // server, and the library reads all of it in at the next read.
            if (handle_events() && !in_doubt() && !events_wait()) {
                if (ended_within(pace_ms)) break;
                continue;
            }
            // Events the library read along with a reply wait in its queue,
            // where the descriptor no longer shows them; a device whose
            // events came after its question is asked again at once.
            const bool queued =
                ask_again_ || (!kavu::x_display_lost(d) && XEventsQueued(d, QueuedAfterReading) > 0);
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
            int n = -1;
            for (int i = 0; i < retries; ++i) {
                n = ::poll(fds, 2, queued ? 0 : -1);
                if (n >= 0 || errno != EINTR) break;
            }
            if (n < 0 || fds[1].revents) break;
        }
        if (kavu::x_display_lost(d)) watch_log.log("error: display connection lost");
        watching_ = false;
    }

    // Events read and not handled, or waiting on the connection.
    bool events_wait() {
        Display* d = display_.get();
        if (kavu::x_display_lost(d)) return false;
        if (XEventsQueued(d, QueuedAlready) > 0) return true;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        int n = -1;
        for (int i = 0; i < retries; ++i) {
            n = ::poll(&fd, 1, 0);
            if (n >= 0 || errno != EINTR) break;
        }
        return n > 0;
    }

    // Whether the pipe says to end within ms.
    bool ended_within(int ms) {
        pollfd fd{pipe_[0], POLLIN, 0};
        int n = -1;
        for (int i = 0; i < retries; ++i) {
            n = ::poll(&fd, 1, ms);
            if (n >= 0 || errno != EINTR) break;
        }
        return n != 0;
    }

    // Another client's XTest motion waits for a check that the viewer's
    // last place left open: the next motion is read at once, so that it
    // comes last before the question.
    bool in_doubt() const {
        std::lock_guard lock(mutex_);
        return motion_.in_doubt();
    }

    // Folds what has arrived, at most max_batch events before the loop
    // looks at its pipe again; the only waits are for the device list and
    // the checks, this connection's own requests. True when events came.
    bool handle_events() {
        Display* d = display_.get();
        if (kavu::x_display_lost(d)) return false;
        const int n = std::min(XEventsQueued(d, QueuedAfterReading), max_batch);
        for (int i = 0; i < n; ++i) handle_next();
        fold_batch();
        // Each device that waits is asked where the server put it; the
        // events that came before the answer are then all queued.
        asked_.clear();
        ask_again_ = false;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                motion_.waiting(waiting_);
            }
            int32_t id = -1;
            for (int32_t w : waiting_)
                if (std::find(asked_.begin(), asked_.end(), w) == asked_.end()) id = w;
            // An answer comes after all that the server holds for this
            // connection, and the library reads all of that in while it
            // waits: a device is asked once the watch has caught up.
            if (id < 0 || kavu::x_display_lost(d) || events_wait()) break;
            asked_.push_back(id);
            const unsigned long before = NextRequest(d);
            std::optional<std::pair<double, double>> at = device_position(id);
            // Up to the first event after the answer; the rest are read in
            // batches.
            for (int q = XEventsQueued(d, QueuedAlready); q > 0; --q)
                if (handle_next() >= before) break;
            fold_batch();
            if (!at) continue;
            std::lock_guard lock(mutex_);
            motion_.check(id, before, at->first, at->second, now_ms());
            motion_.waiting(waiting_);
            ask_again_ = ask_again_ || std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
        }
        return n > 0;
    }

    // Folds the raw motions read, under one hold of the lock.
    void fold_batch() {
        if (batch_.empty()) return;
        bool unknown = false;
        // In slices, so that a look waits for a few hundred folds at most.
        for (size_t from = 0; from < batch_.size(); from += fold_slice) {
            std::lock_guard lock(mutex_);
            const uint32_t now = now_ms();
            for (size_t i = from; i < std::min(batch_.size(), from + fold_slice); ++i) {
                raw_event& r = batch_[i];
                r.unknown = motion_.motion(r.source, r.x, r.y, r.serial, r.time, now) == person_motion::seen::unknown;
                unknown = unknown || r.unknown;
            }
        }
        // A device the last list did not have: listed once more, once
        // until the devices change, so that a device the list never shows
        // costs no round trip per event.
        if (unknown && !relisted_for_unknown_) {
            relisted_for_unknown_ = true;
            list_devices();
            std::lock_guard lock(mutex_);
            const uint32_t now = now_ms();
            for (const raw_event& r : batch_)
                if (r.unknown) motion_.motion(r.source, r.x, r.y, r.serial, r.time, now);
        }
        batch_.clear();
    }

    // Reads one event; its serial.
    unsigned long handle_next() {
        Display* d = display_.get();
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ConfigureNotify && e.xconfigure.window == DefaultRootWindow(d)) {
            fold_batch();
            std::lock_guard lock(mutex_);
            motion_.set_screen(e.xconfigure.width, e.xconfigure.height);
            return e.xany.serial;
        }
        XGenericEventCookie* cookie = &e.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(d, cookie))
            return e.xany.serial;
        struct cookie_free {
            Display* d;
            void operator()(XGenericEventCookie* c) const { XFreeEventData(d, c); }
        };
        std::unique_ptr<XGenericEventCookie, cookie_free> owned(cookie, cookie_free{d});
        // A master switching between its devices (the viewer's injections
        // and a mouse, say) changes nothing listed.
        const bool changed =
            cookie->evtype == XI_HierarchyChanged ||
            (cookie->evtype == XI_DeviceChanged &&
             static_cast<const XIDeviceChangedEvent*>(cookie->data)->reason == XIDeviceChange);
        if (changed) {
            fold_batch();
            list_devices();
            relisted_for_unknown_ = false;
            return cookie->serial;
        }
        if (cookie->evtype != XI_RawMotion) return cookie->serial;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        raw_event r{raw->sourceid, {}, {}, cookie->serial, static_cast<uint32_t>(raw->time), false};
        pointer_axes(raw->valuators, r.x, r.y);
        batch_.push_back(r);
        // Its room stays within a batch.
        if (batch_.size() == static_cast<size_t>(max_batch)) fold_batch();
        return cookie->serial;
    }

    // Where the server has put the device's first two axes; none when it
    // cannot tell.
    std::optional<std::pair<double, double>> device_position(int32_t id) {
        Display* d = display_.get();
        int count = 0;
        device_info_list info(XIQueryDevice(d, id, &count));
        kavu::take_x_error(d);
        if (!info || count < 1) return std::nullopt;
        std::optional<double> x, y;
        for (int c = 0; c < info->num_classes; ++c) {
            if (info->classes[c]->type != XIValuatorClass) continue;
            const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(info->classes[c]);
            if (v->number == 0) x = v->value;
            if (v->number == 1) y = v->value;
        }
        if (!x || !y) return std::nullopt;
        return std::pair{*x, *y};
    }

    bool is_xtest(int32_t id, const char* name) {
        // The server marks its XTest devices; older ones only name them.
        Display* d = display_.get();
        if (std::strstr(name, "XTEST")) return true;
        if (xtest_atom_ == None) xtest_atom_ = XInternAtom(d, "XTEST Device", True);
        if (xtest_atom_ == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XIGetProperty(d, id, xtest_atom_, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                                     &data);
        kavu::take_x_error(d);
        const bool marked = rc == Success && data && format == 8 && items >= 1 && data[0] != 0;
        if (data) XFree(data);
        return marked;
    }

    void list_devices() {
        Display* d = display_.get();
        if (kavu::x_display_lost(d)) return;
        int count = 0;
        device_info_list info(XIQueryDevice(d, XIAllDevices, &count));
        kavu::take_x_error(d);
        std::vector<input_device> devices;
        std::optional<person_motion::place> pointer;
        for (int i = 0; info && i < count && devices.size() < person_motion::max_devices; ++i) {
            const XIDeviceInfo& dev = info.get()[i];
            if (dev.use == XIMasterKeyboard) continue;
            input_device entry;
            entry.id = dev.deviceid;
            entry.name = dev.name ? dev.name : "";
            bool absolute = false;
            for (int c = 0; c < dev.num_classes; ++c) {
                if (dev.classes[c]->type != XIValuatorClass) continue;
                const auto* v = reinterpret_cast<const XIValuatorClassInfo*>(dev.classes[c]);
                if (v->number == 0) {
                    absolute = v->mode == XIModeAbsolute;
                    entry.min_x = v->min;
                    entry.max_x = v->max;
                    entry.at_x = v->value;
                } else if (v->number == 1) {
                    entry.min_y = v->min;
                    entry.max_y = v->max;
                    entry.at_y = v->value;
                }
            }
            if (dev.use == XIMasterPointer) {
                // Where the pointer is; the first master is the one shared.
                if (!pointer && entry.at_x && entry.at_y) pointer = person_motion::place{*entry.at_x, *entry.at_y};
                continue;
            }
            const bool xtest = is_xtest(dev.deviceid, dev.name) &&
                               !(xtest_pointer_as_mouse.load() && dev.use == XISlavePointer);
            entry.type = xtest      ? input_device::kind::xtest
                         : absolute ? input_device::kind::positions
                                    : input_device::kind::unchecked;
            devices.push_back(entry);
        }
        select_motion(devices);
        std::lock_guard lock(mutex_);
        motion_.set_devices(devices, pointer);
    }

    // Raw motion from every device but the masters, which repeat their
    // devices' events.
    void select_motion(const std::vector<input_device>& devices) {
        Display* d = display_.get();
        unsigned char motion_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(motion_bits, XI_RawMotion);
        std::vector<XIEventMask> masks;
        for (const input_device& dev : devices) masks.push_back({dev.id, XIMaskLen(XI_LASTEVENT), motion_bits});
        if (masks.empty()) return;
        XISelectEvents(d, DefaultRootWindow(d), masks.data(), static_cast<int>(masks.size()));
        // A device gone meanwhile is no fault.
        kavu::sync_x_error(d);
    }

    kavu::own_display display_;
    int opcode_ = -1;
    // The loop's alone.
    Atom xtest_atom_ = None;
    bool relisted_for_unknown_ = false;
    // A device answered for has events from after its question.
    bool ask_again_ = false;
    // Raw motions read and not yet folded (a batch at most), and the
    // checks' lists; kept for their room.
    struct raw_event {
        int32_t source;
        std::optional<double> x, y;
        unsigned long serial;
        uint32_t time;
        bool unknown;
    };
    std::vector<raw_event> batch_;
    std::vector<int32_t> waiting_, asked_;
    int pipe_[2] = {-1, -1};
    std::atomic<bool> watching_{true};
    std::promise<void> closed_;  // set by the destructor, on whichever thread drops the last reference
    mutable std::mutex mutex_;
    person_motion motion_;  // guarded by mutex_
};

std::unique_ptr<raw_motion_watch> raw_motion_watch::start() {
    if (!raw_motion_allowed.load()) return nullptr;
    pelk::refc_obj<loop> l(new loop);
    if (!l->open()) return nullptr;
    // Started before the watch is made: a refused start drops the last
    // reference here, and nothing waits for a loop that never ran.
    try {
        l->start_loop();
    } catch (const std::exception& e) {
        watch_log.log_cstr("error: %1%", e.what());
        return nullptr;
    }
    return std::unique_ptr<raw_motion_watch>(new raw_motion_watch(l.get()));
}

raw_motion_watch::raw_motion_watch(loop* l) : loop_(l), closed_(l->closed()) {}

raw_motion_watch::~raw_motion_watch() {
    loop_->wake_to_end();
    loop_.reset();
    // The task drops the last reference on its pool thread.
    closed_.wait_for(kavu::display_close_wait);
}

bool raw_motion_watch::active() const { return loop_->active(); }

bool raw_motion_watch::watching() const { return loop_->watching(); }

void raw_motion_watch::sent(int32_t x, int32_t y) { loop_->sent(x, y); }

namespace detail {
bool allow_raw_motion(bool allowed) { return raw_motion_allowed.exchange(allowed); }
bool xtest_pointer_as_a_mouse(bool as_mouse) { return xtest_pointer_as_mouse.exchange(as_mouse); }
} // namespace detail

} // namespace kavu_linux
