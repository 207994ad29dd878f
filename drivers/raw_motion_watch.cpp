#include "drivers/raw_motion_watch.h"

#include "KAVU/x_error_trap.h"
#include "drivers/person_motion.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/thread_pool.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace kavu_linux {

namespace {

const pelk::logger watch_log("raw_motion");

std::atomic<bool> raw_motion_allowed{true};
std::atomic<bool> xtest_pointer_as_mouse{false};

constexpr int retries = 100;
// Events folded between two looks at the pipe.
constexpr size_t max_batch = 4096;
// Once events came, the next are read this much later as one batch: a
// moving mouse wakes the loop about once a look (the encoder looks every
// 33 ms or so), not once an event; a sweep waits at most this long.
constexpr int pace_ms = 33;
constexpr size_t fold_slice = 256;

uint32_t now_ms() { return static_cast<uint32_t>(pelk::tick_ms()); }

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
// Events, replies and errors: the library allocates each with malloc.
template <typename T>
using xcb_owned = std::unique_ptr<T, free_deleter>;
using event_ptr = xcb_owned<xcb_generic_event_t>;

struct connection_closer {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using connection_ptr = std::unique_ptr<xcb_connection_t, connection_closer>;

double fixed_point(const xcb_input_fp3232_t& v) {
    return static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0;
}

// Values of axes 0 and 1 of a raw motion; the values are packed in the
// order of the mask's bits.
void pointer_axes(const xcb_input_raw_motion_event_t* e, std::optional<double>& x, std::optional<double>& y) {
    if (e->valuators_len == 0) return;
    const uint32_t mask = xcb_input_raw_button_press_valuator_mask(e)[0];
    const int count = xcb_input_raw_button_press_axisvalues_length(e);
    const xcb_input_fp3232_t* value = xcb_input_raw_button_press_axisvalues(e);
    int used = 0;
    for (int bit = 0; bit < 2; ++bit) {
        if (!(mask & (1u << bit))) continue;
        if (used == count) return;
        (bit == 0 ? x : y) = fixed_point(value[used++]);
    }
}

// The valuator classes of a listed device.
template <typename Each>
void each_valuator(const xcb_input_xi_device_info_t* info, Each each) {
    for (auto c = xcb_input_xi_device_info_classes_iterator(info); c.rem; xcb_input_device_class_next(&c))
        if (c.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR)
            each(*reinterpret_cast<const xcb_input_valuator_class_t*>(c.data));
}

} // namespace

// The watch reads its connection through XCB a few KB at a time, and asks
// the server without blocking, handling the events that come before the
// answer meanwhile: whatever the server holds for this connection (a flood
// of motion while the watch was behind), no more than a read's worth of it
// is held here at once. Xlib would read all of it in at every read and
// every round trip, and keep the room of its longest queue for good.
class raw_motion_watch::loop final : public pelk::refc_obj_class {
public:
    ~loop() override {
        conn_.reset();
        for (int& fd : pipe_)
            if (fd >= 0) ::close(fd);
        if (hurry_ >= 0) ::close(hurry_);
        if (room_fd_ >= 0) ::close(room_fd_);
        closed_.set_value();
    }

    std::future<void> closed() { return closed_.get_future(); }

    // Connects and selects the events; false when this server has no raw
    // motion that names its device.
    bool open() {
        int screen_number = 0;
        conn_.reset(xcb_connect(nullptr, &screen_number));
        xcb_connection_t* c = conn_.get();
        if (!c || xcb_connection_has_error(c)) return false;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
        if (!ext || !ext->present) return false;
        opcode_ = ext->major_opcode;
        // 2.1 and later deliver raw motion whatever another client grabs.
        // Nothing is selected yet: the round trips here wait for no events.
        xcb_owned<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
            return false;
        auto screen = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && screen.rem; ++i) xcb_screen_next(&screen);
        if (!screen.rem) return false;
        root_ = screen.data->root;

        for (int i = 0; i < retries; ++i) {
            if (::pipe2(pipe_, O_CLOEXEC) == 0) break;
            pipe_[0] = pipe_[1] = -1;
            if (errno != EINTR) return false;
        }
        if (pipe_[0] < 0) return false;
        ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
        hurry_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        room_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (hurry_ < 0 || room_fd_ < 0) return false;

        // Hierarchy and class changes on every device; raw motion is
        // selected device by device once they are listed.
        const device_mask all{{XCB_INPUT_DEVICE_ALL, 1},
                              XCB_INPUT_XI_EVENT_MASK_HIERARCHY | XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED};
        xcb_owned<xcb_generic_error_t> selected(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root_, 1, &all.head)));
        // The screen's size, for devices that give positions in a range.
        const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_owned<xcb_generic_error_t> watched(
            xcb_request_check(c, xcb_change_window_attributes_checked(c, root_, XCB_CW_EVENT_MASK, &structure)));
        if (selected || watched) return false;
        motion_.set_screen(screen.data->width_in_pixels, screen.data->height_in_pixels);
        list_devices();
        return !lost();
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
    void sent(int32_t x, int32_t y) {
        const auto lock = hold();
        // The tick only where the record would lose count.
        motion_.sent(x, y, motion_.has_room() ? 0 : now_ms());
        note_room();
    }
    void processed() {
        bool wanted = false;
        {
            const auto lock = hold();
            wanted = motion_.wants_processed();
            motion_.processed();
            note_room();
        }
        // The question goes out at once, not after the watch's rest: places
        // sent after it come after its answer, in their turn, where those
        // sent before a late question would come out of theirs again.
        if (wanted) hurry();
    }
    raw_motion_watch::record_state record() const {
        std::lock_guard lock(mutex_);
        // A lost count the wait marked is the record's from now on.
        return {motion_.counting() && !lost_marked_.load(), motion_.out_of_turn(), motion_.sent_waiting()};
    }
    // Without the lock, for the driver's every move: only the driver's
    // sends fill the record, so a stale answer errs towards a wait. A lost
    // count the wait marked empties the record before the next place, and
    // an answer it gave up on ends the hold.
    bool has_room() const { return has_room_.load() || lost_marked_.load() || unanswered_marked_.load(); }
    bool wants_processed() const { return wants_processed_.load(std::memory_order_relaxed); }
    bool watching() const { return watching_.load(); }

    // Never takes the record's lock, so that its bound holds however busy
    // the loop keeps it: the loop says what it saw through atomics and wakes
    // the waiter through an eventfd, and a lost count is marked for the
    // next holder of the lock to apply.
    raw_motion_watch::room await_room(std::stop_token cut) {
        using room = raw_motion_watch::room;
        if (has_room()) return room::free;
        ++room_waiters_;
        hurry();
        const std::stop_callback wake(cut, [this] { signal(room_fd_); });
        uint64_t done = places_done_.load();
        auto deadline = std::chrono::steady_clock::now() + raw_motion_watch::room_stall;
        room result = room::free;
        for (;;) {
            if (has_room()) break;
            if (cut.stop_requested()) {
                result = room::cut;
                break;
            }
            if (!watching_.load()) {
                // Nothing will be seen: the places after are not paced.
                mark_lost();
                result = room::gone;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (const uint64_t d = places_done_.load(); d != done) {
                done = d;
                deadline = now + raw_motion_watch::room_stall;
            } else if (now >= deadline) {
                // Only the driver's sends fill the record, so it stays full
                // while this waits.
                if (!full_.load()) {
                    // An answer that did not come: the places go on, kept
                    // count of.
                    unanswered_marked_.store(true);
                    result = room::unanswered;
                    break;
                }
                // Nothing seen for the bound: the places after go unpaced,
                // and the record reads no XTest motion until it can count
                // again.
                mark_lost();
                result = room::stalled;
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd fd{room_fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) drain(room_fd_);
        }
        --room_waiters_;
        return result;
    }

private:
    // One device's selection: the request's mask, one word of bits.
    struct device_mask {
        xcb_input_event_mask_t head;
        uint32_t bits;
    };
    static_assert(sizeof(device_mask) == sizeof(xcb_input_event_mask_t) + sizeof(uint32_t));

    static void run_loop(void* self) { static_cast<loop*>(self)->run(); }
    static void release_loop(void* self) { static_cast<loop*>(self)->release(); }

    bool lost() const { return xcb_connection_has_error(conn_.get()) != 0; }

    void run() {
        while (!lost() && !ending_) {
            // Rests only once caught up: what comes meanwhile waits in the
            // server and is read in batches.
            if (handle_events() && !in_doubt() && !events_wait()) {
                if (ended_within(pace_ms)) break;
                continue;
            }
            if (ending_ || lost()) break;
            // A device whose events came after its question is asked again
            // at once.
            const bool now = ask_again_ || events_wait();
            pollfd fds[3] = {
                {xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {pipe_[0], POLLIN, 0}, {hurry_, POLLIN, 0}};
            int n = -1;
            for (int i = 0; i < retries; ++i) {
                n = ::poll(fds, 3, now ? 0 : -1);
                if (n >= 0 || errno != EINTR) break;
            }
            if (n < 0 || fds[1].revents) break;
            if (fds[2].revents) drain_hurry();
        }
        if (lost()) watch_log.log("error: display connection lost");
        watching_ = false;
        signal(room_fd_);
    }

    static void signal(int fd) {
        const uint64_t one = 1;
        for (int i = 0; i < retries; ++i)
            if (::write(fd, &one, sizeof one) >= 0 || errno != EINTR) return;
    }
    static void drain(int fd) {
        uint64_t count = 0;
        for (int i = 0; i < retries; ++i)
            if (::read(fd, &count, sizeof count) >= 0 || errno != EINTR) return;
    }
    // The driver waits for room: the watch reads at once rather than rest.
    void hurry() { signal(hurry_); }
    void drain_hurry() { drain(hurry_); }
    // The record's lock, with a lost count the wait marked applied first.
    std::unique_lock<std::mutex> hold() {
        std::unique_lock lock(mutex_);
        if (lost_marked_.load() && lost_marked_.exchange(false)) {
            motion_.lost_count(lost_marked_ms_.load());
            note_room();
        }
        if (unanswered_marked_.load() && unanswered_marked_.exchange(false)) {
            motion_.answer_late();
            note_room();
        }
        return lock;
    }
    void mark_lost() {
        lost_marked_ms_.store(now_ms());
        lost_marked_.store(true);
    }
    // With mutex_ held, after the record changed.
    void note_room() {
        has_room_.store(motion_.has_room());
        full_.store(motion_.full());
        places_done_.store(motion_.places_done());
        wants_processed_.store(motion_.wants_processed(), std::memory_order_relaxed);
    }
    // After anything that may have seen places or ended a lost count.
    void tell_room() {
        if (room_waiters_.load() > 0) signal(room_fd_);
    }

    // Events read and not handled, or waiting on the connection.
    bool events_wait() {
        if (lost()) return false;
        if (batch_full_) return true;
        pollfd fd{xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
        int n = -1;
        for (int i = 0; i < retries; ++i) {
            n = ::poll(&fd, 1, 0);
            if (n >= 0 || errno != EINTR) break;
        }
        return n > 0;
    }

    // Whether the pipe says to end within ms; a hurry ends the rest.
    bool ended_within(int ms) {
        pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {hurry_, POLLIN, 0}};
        int n = -1;
        for (int i = 0; i < retries; ++i) {
            n = ::poll(fds, 2, ms);
            if (n >= 0 || errno != EINTR) break;
        }
        if (n > 0 && !fds[0].revents) {
            drain_hurry();
            return false;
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
    // looks at its pipe again, then asks each device that waits where the
    // server put it. True when events came.
    bool handle_events() {
        xcb_connection_t* c = conn_.get();
        size_t n = 0;
        // Each call reads the connection at most once, when nothing read
        // waits.
        for (; n < max_batch; ++n) {
            event_ptr e(xcb_poll_for_event(c));
            if (!e) break;
            handle(e.get());
        }
        batch_full_ = n == max_batch;
        fold_batch();
        relist_if_changed();
        asked_.clear();
        ask_again_ = false;
        for (;;) {
            {
                const auto lock = hold();
                motion_.waiting(waiting_);
            }
            int32_t id = -1;
            for (int32_t w : waiting_)
                if (std::find(asked_.begin(), asked_.end(), w) == asked_.end()) id = w;
            if (id < 0 || lost() || ending_) break;
            asked_.push_back(id);
            // What the record knew as the question went out.
            person_motion::question known;
            {
                const auto lock = hold();
                known = motion_.asking();
            }
            const xcb_input_xi_query_device_cookie_t question = xcb_input_xi_query_device(c, id);
            xcb_owned<xcb_input_xi_query_device_reply_t> answer(
                static_cast<xcb_input_xi_query_device_reply_t*>(await(question.sequence)));
            // Every event from before the answer was read with it.
            fold_batch();
            relist_if_changed();
            const std::optional<std::pair<double, double>> at = device_position(answer.get());
            if (!at) continue;
            {
                const auto lock = hold();
                motion_.check(id, question.sequence, at->first, at->second, now_ms(), known);
                note_room();
                motion_.waiting(waiting_);
                ask_again_ = ask_again_ || std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
            }
            tell_room();
        }
        return n > 0;
    }

    // The reply to request `sequence` (null when it failed, the connection
    // broke or the watch is to end), reading the connection a read at a time
    // and handling the events read meanwhile; the pipe is looked at between
    // batches, so a close never waits for a backlog.
    void* await(unsigned int sequence) {
        xcb_connection_t* c = conn_.get();
        xcb_flush(c);
        size_t handled = 0;
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            const bool answered = xcb_poll_for_reply(c, sequence, &reply, &error) != 0;
            bool came = false;
            while (event_ptr e{xcb_poll_for_queued_event(c)}) {
                handle(e.get());
                came = true;
                ++handled;
            }
            if (answered) {
                std::free(error);
                return reply;
            }
            if (lost()) return nullptr;
            if (handled >= max_batch) {
                handled = 0;
                fold_batch();
                if (ended_within(0)) break;
            }
            if (came) continue;
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
            int n = -1;
            for (int i = 0; i < retries; ++i) {
                n = ::poll(fds, 2, -1);
                if (n >= 0 || errno != EINTR) break;
            }
            if (n < 0 || fds[1].revents) break;
        }
        xcb_discard_reply(c, sequence);
        ending_ = true;
        return nullptr;
    }

    // Folds the raw motions read, under one hold of the lock.
    void fold_batch() {
        if (batch_.empty()) return;
        bool unknown = false;
        // In slices, so that a look waits for a few hundred folds at most.
        for (size_t from = 0; from < batch_.size(); from += fold_slice) {
            const auto lock = hold();
            const uint32_t now = now_ms();
            for (size_t i = from; i < std::min(batch_.size(), from + fold_slice); ++i) {
                raw_event& r = batch_[i];
                r.unknown = motion_.motion(r.source, r.x, r.y, r.serial, r.time, now) == person_motion::seen::unknown;
                unknown = unknown || r.unknown;
            }
            note_room();
        }
        tell_room();
        // A device the last list did not have: listed once more, once
        // until the devices change, so that a device the list never shows
        // costs no round trip per event. Its motions are folded again then.
        if (unknown && !relisted_for_unknown_) {
            relisted_for_unknown_ = true;
            changed_ = true;
            for (const raw_event& r : batch_)
                if (r.unknown && unknown_.size() < max_batch) unknown_.push_back(r);
        }
        batch_.clear();
    }

    // Lists the devices again when they changed, outside the handling of
    // any one event, as the list is asked for while events are handled;
    // once a round, so that devices that keep changing do not hold it.
    void relist_if_changed() {
        if (changed_ && !lost() && !ending_) {
            changed_ = false;
            list_devices();
            fold_batch();
        }
        if (unknown_.empty()) return;
        const auto lock = hold();
        const uint32_t now = now_ms();
        for (const raw_event& r : unknown_) motion_.motion(r.source, r.x, r.y, r.serial, r.time, now);
        note_room();
        unknown_.clear();
    }

    void handle(const xcb_generic_event_t* e) {
        const uint8_t type = e->response_type & 0x7f;
        // 0: an error, of a selection for a device gone meanwhile.
        if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
            if (configure->window != root_) return;
            fold_batch();
            const auto lock = hold();
            motion_.set_screen(configure->width, configure->height);
            return;
        }
        if (type != XCB_GE_GENERIC) return;
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
        if (generic->extension != opcode_) return;
        // A master switching between its devices (the viewer's injections
        // and a mouse, say) changes nothing listed.
        if (generic->event_type == XCB_INPUT_HIERARCHY ||
            (generic->event_type == XCB_INPUT_DEVICE_CHANGED &&
             reinterpret_cast<const xcb_input_device_changed_event_t*>(e)->reason ==
                 XCB_INPUT_CHANGE_REASON_DEVICE_CHANGE)) {
            fold_batch();
            changed_ = true;
            relisted_for_unknown_ = false;
            return;
        }
        if (generic->event_type != XCB_INPUT_RAW_MOTION) return;
        const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(e);
        raw_event r{raw->sourceid, {}, {}, raw->full_sequence, raw->time, false};
        pointer_axes(raw, r.x, r.y);
        batch_.push_back(r);
        // Its room stays within a batch.
        if (batch_.size() == max_batch) fold_batch();
    }

    // Where the server has put the device's first two axes; none when it
    // cannot tell.
    static std::optional<std::pair<double, double>> device_position(const xcb_input_xi_query_device_reply_t* r) {
        if (!r || r->num_infos < 1) return std::nullopt;
        std::optional<double> x, y;
        each_valuator(xcb_input_xi_query_device_infos_iterator(r).data, [&](const xcb_input_valuator_class_t& v) {
            if (v.number == 0) x = fixed_point(v.value);
            if (v.number == 1) y = fixed_point(v.value);
        });
        if (!x || !y) return std::nullopt;
        return std::pair{*x, *y};
    }

    bool is_xtest(int32_t id, const std::string& name) {
        // The server marks its XTest devices; older ones only name them.
        xcb_connection_t* c = conn_.get();
        if (name.find("XTEST") != std::string::npos) return true;
        if (xtest_atom_ == XCB_ATOM_NONE) {
            static const char property[] = "XTEST Device";
            const auto question = xcb_intern_atom(c, 1, sizeof property - 1, property);
            xcb_owned<xcb_intern_atom_reply_t> atom(static_cast<xcb_intern_atom_reply_t*>(await(question.sequence)));
            if (atom) xtest_atom_ = atom->atom;
        }
        if (xtest_atom_ == XCB_ATOM_NONE) return false;
        const auto question =
            xcb_input_xi_get_property(c, static_cast<xcb_input_device_id_t>(id), 0, xtest_atom_, XCB_ATOM_ANY, 0, 1);
        xcb_owned<xcb_input_xi_get_property_reply_t> value(
            static_cast<xcb_input_xi_get_property_reply_t*>(await(question.sequence)));
        return value && value->format == 8 && value->num_items >= 1 &&
               static_cast<const uint8_t*>(xcb_input_xi_get_property_items(value.get()))[0] != 0;
    }

    void list_devices() {
        xcb_connection_t* c = conn_.get();
        if (lost()) return;
        const auto question = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL);
        xcb_owned<xcb_input_xi_query_device_reply_t> listed(
            static_cast<xcb_input_xi_query_device_reply_t*>(await(question.sequence)));
        if (!listed) return;
        std::vector<input_device> devices;
        std::optional<person_motion::place> pointer;
        for (auto it = xcb_input_xi_query_device_infos_iterator(listed.get());
             it.rem && devices.size() < person_motion::max_devices; xcb_input_xi_device_info_next(&it)) {
            const xcb_input_xi_device_info_t* dev = it.data;
            if (dev->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) continue;
            input_device entry;
            entry.id = dev->deviceid;
            entry.name.assign(xcb_input_xi_device_info_name(dev),
                              static_cast<size_t>(xcb_input_xi_device_info_name_length(dev)));
            bool absolute = false;
            each_valuator(dev, [&](const xcb_input_valuator_class_t& v) {
                if (v.number == 0) {
                    absolute = v.mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE;
                    entry.min_x = fixed_point(v.min);
                    entry.max_x = fixed_point(v.max);
                    entry.at_x = fixed_point(v.value);
                } else if (v.number == 1) {
                    entry.min_y = fixed_point(v.min);
                    entry.max_y = fixed_point(v.max);
                    entry.at_y = fixed_point(v.value);
                }
            });
            entry.type = absolute ? input_device::kind::positions : input_device::kind::unchecked;
            if (dev->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) {
                // Where the pointer is; the first master is the one shared.
                if (!pointer && entry.at_x && entry.at_y) pointer = person_motion::place{*entry.at_x, *entry.at_y};
                continue;
            }
            devices.push_back(entry);
        }
        // The XTest marks are asked for once the list is read: each answer
        // is awaited while events are handled.
        for (input_device& entry : devices) {
            if (is_xtest(entry.id, entry.name) &&
                !(xtest_pointer_as_mouse.load() && is_slave_pointer(*listed, entry.id)))
                entry.type = input_device::kind::xtest;
        }
        select_motion(devices);
        const auto lock = hold();
        motion_.set_devices(devices, pointer);
    }

    static bool is_slave_pointer(const xcb_input_xi_query_device_reply_t& listed, int32_t id) {
        for (auto it = xcb_input_xi_query_device_infos_iterator(&listed); it.rem; xcb_input_xi_device_info_next(&it))
            if (it.data->deviceid == id) return it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER;
        return false;
    }

    // Raw motion from every device but the masters, which repeat their
    // devices' events. A device gone meanwhile is no fault: its error comes
    // as an event, and is passed over.
    void select_motion(const std::vector<input_device>& devices) {
        std::vector<device_mask> masks;
        for (const input_device& dev : devices)
            masks.push_back({{static_cast<xcb_input_device_id_t>(dev.id), 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION});
        if (masks.empty()) return;
        xcb_input_xi_select_events(conn_.get(), root_, static_cast<uint16_t>(masks.size()), &masks.front().head);
        xcb_flush(conn_.get());
    }

    connection_ptr conn_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    uint8_t opcode_ = 0;
    // The loop's alone.
    xcb_atom_t xtest_atom_ = XCB_ATOM_NONE;
    bool relisted_for_unknown_ = false;
    // The devices changed since they were listed.
    bool changed_ = false;
    // The last read stopped at a full batch.
    bool batch_full_ = false;
    // A device answered for has events from after its question.
    bool ask_again_ = false;
    // The pipe said to end while an answer was awaited.
    bool ending_ = false;
    // Raw motions read and not yet folded (a batch at most), those of a
    // device not listed yet, and the checks' lists; kept for their room.
    struct raw_event {
        int32_t source;
        std::optional<double> x, y;
        unsigned long serial;
        uint32_t time;
        bool unknown;
    };
    std::vector<raw_event> batch_, unknown_;
    std::vector<int32_t> waiting_, asked_;
    int pipe_[2] = {-1, -1};
    int hurry_ = -1;  // the driver waits for room
    std::atomic<bool> watching_{true};
    std::promise<void> closed_;  // set by the destructor, on whichever thread drops the last reference
    mutable std::mutex mutex_;
    person_motion motion_;  // guarded by mutex_
    // What the driver's wait reads of the record, stored under mutex_:
    // whether it has room and how many places it saw or passed over.
    std::atomic<bool> has_room_{true};
    std::atomic<bool> full_{false};
    std::atomic<uint64_t> places_done_{0};
    std::atomic<bool> wants_processed_{false};  // motion_.wants_processed(), likewise
    // A lost count the wait marked, and when, for the next holder of the
    // lock to apply.
    std::atomic<bool> lost_marked_{false};
    std::atomic<uint32_t> lost_marked_ms_{0};
    // An answer the wait gave up on, likewise.
    std::atomic<bool> unanswered_marked_{false};
    std::atomic<int> room_waiters_{0};
    int room_fd_ = -1;  // wakes the driver's wait: places seen, the watch ended, or a cut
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

void raw_motion_watch::processed() { loop_->processed(); }

bool raw_motion_watch::has_room() const { return loop_->has_room(); }

bool raw_motion_watch::wants_processed() const { return loop_->wants_processed(); }

raw_motion_watch::record_state raw_motion_watch::record() const { return loop_->record(); }

raw_motion_watch::room raw_motion_watch::await_room(std::stop_token cut) { return loop_->await_room(std::move(cut)); }

namespace detail {
bool allow_raw_motion(bool allowed) { return raw_motion_allowed.exchange(allowed); }
bool xtest_pointer_as_a_mouse(bool as_mouse) { return xtest_pointer_as_mouse.exchange(as_mouse); }
} // namespace detail

} // namespace kavu_linux
