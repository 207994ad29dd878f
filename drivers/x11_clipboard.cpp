/*
 * Keeps the local clipboard in step with text handed in by callers, through a private X connection
 * and a hidden 1x1 window that owns the selections, serves requests for them and receives fetched
 * text. x11_clipboard does all X work on one loop task on the scheduler pool; other threads only
 * touch the mutex-guarded fields and wake the loop by writing one byte to a pipe ('_' to flush
 * pending text, 'X' to stop). Text reaches the clipboard as set_text, then pending_, then the loop
 * taking PRIMARY and CLIPBOARD. Text leaves it as an XFIXES owner notice, a TARGETS request, a
 * text request into SELECTION_STRING, then current_ and changes_. alloc_clipboard_driver must run
 * open before the lnx_clip_wrap handle is made and start_loop after it; the handle's destructor
 * stops the loop and waits for the display to close.
 */
#include "drivers/x11_clipboard.h"

#include "KAVU/clipboard_wire.h"
#include "KAVU/log_mask.h"
#include "KAVU/x_error_trap.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"
#include "pelk/thread_pool.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>

namespace kavu_linux {

namespace {

const pelk::logger alloc_log("lx clipboard");

// A notification while a TARGETS request is this young is our own fetch
// still running.
constexpr int64_t targets_grace_ms = 3999;
// Bounds every retry loop in this file (pipe2, write, poll, read), which repeat only while the
// call fails with EINTR.
constexpr int retries = 100;

// Numbers instances so that each one's log lines carry a distinct prefix, e.g. "x11.0." for the
// first.
std::atomic<int32_t> instance_counter{0};

bool verbose() { return kavu::log_on(kavu::log_clipboard); }

// Indexes into atoms_; the order must match the names array in open, which XInternAtoms fills
// position by position.
enum atom_index { a_timestamp, a_utf8_string, a_compound_text, a_clipboard, a_incr, a_selection_string, a_targets, atom_count };

// Reference counted: the lnx_clip_wrap handle holds one reference and the running loop another, so
// the object lives until both let go.
class x11_clipboard final : public pelk::refc_obj_class {
public:
    x11_clipboard()
        : prefix_("x11." + std::to_string(instance_counter.fetch_add(1)) + "."), log_("clipboard", &prefix_) {}

    // Runs on whichever thread drops the last reference. The window is destroyed only while the
    // connection still works, and closed_ is set last, so a waiter sees the display already
    // closed.
    ~x11_clipboard() override {
        if (display_) {
            if (window_ != 0 && !kavu::x_display_lost(display_.get())) XDestroyWindow(display_.get(), window_);
            display_.reset();
        }
        for (int& fd : pipe_)
            if (fd >= 0) ::close(fd);
        closed_.set_value();
    }

    // Ready once this clipboard has closed its display; asked once.
    std::future<void> closed() { return closed_.get_future(); }

    // Creation steps; each failure throws.
    void open() {
        display_.reset(kavu::open_own_display());
        if (!display_) fail("XOpenDisplay");
        Display* d = display_.get();
        int error_base = 0;
        // XFIXES is required; event_base_ is the offset that handle_events adds to the XFixes
        // event numbers.
        if (!XFixesQueryExtension(d, &event_base_, &error_base)) fail("XFixesQueryExtension");
        int rc = -1;
        // Only EINTR leads to another try; any other error breaks out with rc nonzero and open
        // throws.
        for (int i = 0; i < retries && rc != 0; ++i) {
            rc = ::pipe2(pipe_, O_CLOEXEC);
            if (rc != 0 && errno != EINTR) break;
        }
        if (rc != 0) {
            // Marks both ends absent, so wake returns at once and the destructor closes nothing.
            pipe_[0] = pipe_[1] = -1;
            fail("pipe");
        }
        // A loop that has ended reads nothing: wakers must never block.
        ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
        // Never mapped; it is the selection owner, the target of conversions and the holder of
        // fetched properties.
        window_ = XCreateSimpleWindow(d, RootWindow(d, DefaultScreen(d)), 0, 0, 1, 1, 0, 0, 0);
        // sync_x_error waits for the server, so an asynchronous failure to create the window is
        // caught here.
        if (window_ == 0 || kavu::sync_x_error(d)) fail("XCreateSimpleWindow");
        static const char* names[atom_count] = {"TIMESTAMP", "UTF8_STRING", "COMPOUND_TEXT", "CLIPBOARD",
                                                "INCR",      "SELECTION_STRING", "TARGETS"};
        if (!XInternAtoms(d, const_cast<char**>(names), atom_count, False, atoms_)) fail("XInternAtoms");
        // Only CLIPBOARD's owner changes are watched; PRIMARY is written to but never read back.
        XFixesSelectSelectionInput(d, window_, atoms_[a_clipboard], XFixesSetSelectionOwnerNotifyMask);
        if (kavu::sync_x_error(d)) fail("XFixesSelectSelectionInput");
        if (verbose()) log_.log_int("xfixes: %1%", event_base_);
    }

    void start_loop() {
        // Released by release_loop once loop returns, so the object stays alive while the loop
        // uses it even after the handle is gone.
        add_ref();  // the loop's reference
        pelk::scheduler_pool().post({&run_loop, &release_loop, this});
    }

    // A second text set before the loop flushes replaces the first. handed_ still counts both, so
    // a waiter for the first is answered when the second settles.
    void set_text(const std::string& text) {
        {
            pelk::scoped_lock lock(mutex_);
            pending_ = text;
            ++handed_;
        }
        wake('_');
    }

    // Whether the loop has taken the text set last into both selections.
    kavu::clipboard_driver::handover await_taken(std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token cancel) {
        using handover = kavu::clipboard_driver::handover;
        // The target is handed_ as it is at this call. Example: handed_ 3 and settled_ 2 waits;
        // settle(3, true) gives taken; the loop ending with settled_ still 2 gives failed; the
        // deadline or cancel gives pending.
        std::unique_lock lock(mutex_);
        const uint64_t wanted = handed_;
        if (!settled_cv_.wait_until(lock, cancel, deadline, [&] { return settled_ >= wanted || ended_; }))
            return handover::pending;
        return settled_ >= wanted && settled_ok_ ? handover::taken : handover::failed;
    }

    // The current text and the change count.
    int32_t get_text(std::string& out) {
        pelk::scoped_lock lock(mutex_);
        out = current_;
        return changes_;
    }

    // The write end is non-blocking, so with the pipe full write fails with EAGAIN and wake
    // returns; the loop still has unread bytes to act on.
    void wake(char byte) {
        if (pipe_[1] < 0) return;
        for (int i = 0; i < retries; ++i) {
            if (::write(pipe_[1], &byte, 1) == 1 || errno != EINTR) return;
        }
    }

private:
    // Each creation step reports through this, naming the X or system call that failed.
    [[noreturn]] static void fail(const char* function) { throw pelk::errno_error("x11_clipboard", function); }

    static void run_loop(void* self) { static_cast<x11_clipboard*>(self)->loop(); }
    static void release_loop(void* self) { static_cast<x11_clipboard*>(self)->release(); }

    bool lost() {
        if (!kavu::x_display_lost(display_.get())) return false;
        log_.log("error: display connection lost");
        return true;
    }

    // Events that Xlib already holds in its queue do not make the socket readable, so the queue is
    // drained before the first poll and after every flush.
    void loop() {
        log_.log("in");
        handle_events();
        while (!lost()) {
            pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
            int n = -1;
            for (int i = 0; i < retries; ++i) {
                // No timeout: only X traffic or a wake byte ends the wait.
                n = ::poll(fds, 2, -1);
                if (n >= 0 || errno != EINTR) break;
            }
            if (n < 0) {
                log_.log_int("error: %1%", errno);
                break;
            }
            if (fds[0].revents) handle_events();
            if (fds[1].revents) {
                char byte = 0;
                ssize_t got = -1;
                for (int i = 0; i < retries; ++i) {
                    got = ::read(pipe_[0], &byte, 1);
                    if (got >= 0 || errno != EINTR) break;
                }
                // One byte is read per pass. End of file, a read error or 'X' ends the loop; bytes
                // other than '_' are ignored.
                if (got != 1 || byte == 'X') break;
                if (byte == '_') {
                    if (verbose()) log_.log("flush clipboard");
                    std::optional<std::string> text;
                    uint64_t handed = 0;
                    {
                        pelk::scoped_lock lock(mutex_);
                        // The swap leaves pending_ empty, so further '_' bytes find no text and
                        // settle nothing.
                        text.swap(pending_);
                        handed = handed_;
                    }
                    if (text) {
                        bool ok = false;
                        if (!lost()) {
                            served_ = std::move(*text);
                            // Both selections are always tried; the text counts as taken only if
                            // both ownerships stick.
                            const bool primary = take_ownership(XA_PRIMARY);
                            ok = take_ownership(atoms_[a_clipboard]) && primary;
                        }
                        // A lost display still settles, with ok false, so waiters in await_taken
                        // do not sit until their deadline.
                        settle(handed, ok);
                    }
                    handle_events();
                }
            }
        }
        log_.log("done");
        // Nothing handed from here on will be taken.
        {
            // Setting ended_ under the lock before notifying makes every waiter whose text was not
            // settled return failed.
            pelk::scoped_lock lock(mutex_);
            ended_ = true;
        }
        settled_cv_.notify_all();
    }

    // The texts handed up to handed are dealt with.
    void settle(uint64_t handed, bool ok) {
        {
            pelk::scoped_lock lock(mutex_);
            settled_ = handed;
            settled_ok_ = ok;
        }
        settled_cv_.notify_all();
    }

    // The owner is read back with a round trip to confirm the take. owned_ decides what serve
    // answers, and a SelectionClear removes the entry.
    bool take_ownership(Atom selection) {
        Display* d = display_.get();
        XSetSelectionOwner(d, selection, window_, CurrentTime);
        if (XGetSelectionOwner(d, selection) == window_) {
            if (verbose()) log_.log_u64("update clip: %1%", selection);
            owned_.insert(selection);
            return true;
        }
        log_.log_u64("XSetSelectionOwner failed: %1%", selection);
        return false;
    }

    void handle_events() {
        Display* d = display_.get();
        // XPending flushes and reads, so requests written by earlier handlers go out before the
        // loop sleeps again.
        while (!lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.xany.window != window_) {
                log_.log("not for me ?");
                continue;
            }
            if (verbose()) log_.log_int("evt: %1%", event.type);
            // XFixes event types are offsets from event_base_ found in open.
            if (event.type == event_base_ + XFixesSelectionNotify) {
                on_owner_changed(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
            } else if (event.type == SelectionClear) {
                owned_.erase(event.xselectionclear.selection);
            } else if (event.type == SelectionRequest) {
                serve(event.xselectionrequest);
            } else if (event.type == SelectionNotify) {
                on_converted(event.xselection);
            }
            // A requestor that vanished, or any other failed request, must
            // not leave its error to the next request that checks.
            if (const auto error = kavu::take_x_error(d))
                log_.log(pelk::runtime_format("X error %1% in request %2%")
                             .add(std::to_string(error->error_code))
                             .add(std::to_string(error->request_code))
                             .str());
        }
    }

    void on_owner_changed(const XFixesSelectionNotifyEvent& event) {
        // Inside the grace window every owner notice is dropped. Example: a TARGETS request at
        // tick 10000 hides notices until tick 13999; one at 14000 starts a new fetch.
        if (request_time_ && pelk::tick_ms() - *request_time_ <= targets_grace_ms) {
            log_.log("ignore");
            return;
        }
        // Notices about our own ownership are not fetched back.
        if (event.selection != atoms_[a_clipboard] || event.owner == window_) return;
        request_time_ = pelk::tick_ms();
        // Asks the owner for its list of formats, delivered into a property named TARGETS on our
        // window; on_converted picks up the reply.
        XConvertSelection(display_.get(), event.selection, atoms_[a_targets], atoms_[a_targets], window_,
                          event.timestamp);
    }

    void serve(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // A requestor that names no property gets the reply in a property named after the target.
        const Atom property = request.property != None ? request.property : request.target;
        if (verbose()) log_.log_u64("req: %1%", request.selection);
        // A refusal is a reply whose property is None.
        if (owned_.count(request.selection)) {
            reply.xselection.property = property;
            if (request.target == atoms_[a_targets]) {
                // Advertises TIMESTAMP, UTF8_STRING and STRING as the formats on offer.
                const Atom list[3] = {atoms_[a_timestamp], atoms_[a_utf8_string], XA_STRING};
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 3);
            } else if (request.target == atoms_[a_timestamp]) {
                const long zero = 0;
                XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&zero), 1);
            } else if ((request.target == XA_STRING || request.target == atoms_[a_utf8_string]) &&
                       !served_.empty()) {
                // STRING is Latin-1 by definition.
                const std::string bytes = request.target == XA_STRING ? kavu::utf8_to_latin1(served_) : served_;
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
            }
        } else {
            reply.xselection.property = None;
        }
        // No event mask: the notice goes to the client that created the requestor window.
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
    }

    // A property of None means the owner refused the conversion; it is forwarded as an answer
    // without data.
    void on_converted(const XSelectionEvent& event) {
        if (event.property == None) {
            on_answer(event.target, event.property, 0, 0, nullptr, false);
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Deleting on read (True) clears the property from our window once it has been read.
        const int rc = XGetWindowProperty(display_.get(), window_, event.property, 0, LONG_MAX / 4, True,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
        if (rc == Success && type == atoms_[a_incr]) {
            // Large copies come in pieces, which are not followed; the peer
            // keeps the text it had rather than seeing it emptied.
            if (data) XFree(data);
            incr_property_ = event.property;
            // Passed on as incremental so that on_answer leaves current_ and served_ as they are.
            on_answer(event.target, event.property, 0, 0, nullptr, true);
            return;
        }
        if (rc == Success && data) {
            on_answer(event.target, event.property, format, count, data, false);
            XFree(data);
        } else {
            if (data) XFree(data);
            on_answer(event.target, event.property, 0, 0, nullptr, false);
        }
    }

    // Two stages: a TARGETS reply asks for UTF8_STRING if the owner lists it, or else for STRING,
    // into SELECTION_STRING; the text reply then updates current_.
    void on_answer(Atom target, Atom property, int format, unsigned long count, const unsigned char* data,
                   bool incremental) {
        if (verbose()) log_.log_u64("change tgt: %1%", target);
        if (target == atoms_[a_targets]) {
            Atom wanted = XA_STRING;
            // A refused or malformed TARGETS reply still leads to a STRING request.
            if (property == atoms_[a_targets] && format == 32 && data) {
                const auto* list = reinterpret_cast<const Atom*>(data);
                for (unsigned long i = 0; i < count; ++i)
                    if (list[i] == atoms_[a_utf8_string]) wanted = atoms_[a_utf8_string];
            }
            XConvertSelection(display_.get(), atoms_[a_clipboard], wanted, atoms_[a_selection_string], window_,
                              CurrentTime);
            return;
        }
        if (target != XA_STRING && target != atoms_[a_utf8_string]) return;
        // The fetch is over, so owner notices are heeded again.
        request_time_.reset();
        // The length only: clipboard contents stay out of the log.
        if (verbose())
            log_.log(pelk::runtime_format("data: %1%(%2%)").add("...").add(std::to_string(count)).str());
        if (incremental) return;
        std::string text;
        // Any reply that is not 8-bit data in SELECTION_STRING, a refusal among them, is taken as
        // empty text.
        if (property == atoms_[a_selection_string] && format == 8 && data) {
            text.assign(reinterpret_cast<const char*>(data), count);
            if (target == XA_STRING) text = kavu::latin1_to_utf8(text);
        }
        served_ = text;
        pelk::scoped_lock lock(mutex_);
        // changes_ moves only when the text differs, except on the first answer. Example: current_
        // "" and a first answer of "" still raises changes_ to 1.
        if (text != current_ || first_) {
            first_ = false;
            current_ = std::move(text);
            ++changes_;
        }
    }

    std::string prefix_;
    pelk::logger log_;
    int event_base_ = -1;
    int pipe_[2] = {-1, -1};  // -1: no pipe
    kavu::own_display display_;
    Window window_ = 0;
    // The loop's alone from here, after creation.
    Atom atoms_[atom_count] = {};
    Atom incr_property_ = 0;
    // The tick of the pending TARGETS request, if one is: the tick itself
    // is 0 in a process that has just started.
    std::optional<int64_t> request_time_;
    // The selections this window owns right now.
    std::set<Atom> owned_;
    std::string served_;

    std::promise<void> closed_;  // set by the destructor, on whichever thread drops the last reference

    pelk::rec_mutex mutex_;
    std::condition_variable_any settled_cv_;  // signals a change of settled_ or ended_
    // Guarded by mutex_.
    std::optional<std::string> pending_;
    uint64_t handed_ = 0;   // texts set so far
    uint64_t settled_ = 0;  // of those, the last the loop has dealt with
    bool settled_ok_ = true;  // and whether it owns both selections with it
    bool ended_ = false;      // the loop is over
    bool first_ = true;
    int32_t changes_ = 0;
    std::string current_;
};

// The handle given to callers; it shares the clipboard with the loop, and only its destructor ends
// the loop.
class lnx_clip_wrap final : public kavu::clipboard_driver {
public:
    // The future is taken here because a promise gives out its future only once.
    explicit lnx_clip_wrap(x11_clipboard* clipboard) : clipboard_(clipboard), closed_(clipboard->closed()) {}
    ~lnx_clip_wrap() override {
        // 'X' stops the loop; after dropping this reference the wait is bounded by
        // kavu::display_close_wait.
        clipboard_->wake('X');
        clipboard_.reset();
        // The loop drops the last reference on its pool thread.
        closed_.wait_for(kavu::display_close_wait);
    }

    void set_text(const std::string& text) override { clipboard_->set_text(text); }
    handover await_text(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) override {
        return clipboard_->await_taken(deadline, std::move(cancel));
    }
    // reported_ starts at 0, so the first call after the first fetched answer reports a change.
    bool get_text(std::string& out) override {
        const int32_t changes = clipboard_->get_text(out);
        pelk::scoped_lock lock(mutex_);
        const bool changed = changes != reported_;
        reported_ = changes;
        return changed;
    }

private:
    pelk::refc_obj<x11_clipboard> clipboard_;
    std::future<void> closed_;
    pelk::rec_mutex mutex_;
    int32_t reported_ = 0;  // guarded by mutex_
};

} // namespace

// If open throws, the clipboard is freed on return and no loop ever starts. start_loop comes last,
// after the handle exists; any error is logged and an empty reference returned.
kavu::clipboard_driver_ref alloc_clipboard_driver() {
    try {
        pelk::refc_obj<x11_clipboard> clipboard(new x11_clipboard);
        clipboard->open();
        kavu::clipboard_driver_ref driver(new lnx_clip_wrap(clipboard.get()));
        clipboard->start_loop();
        return driver;
    } catch (const pelk::exception& e) {
        alloc_log.log_str("error: %1%", e.message());
    } catch (...) {
        alloc_log.log("error: NA");
    }
    return {};
}

void empty_local_clipboard() {
    // The handle is released at the end of this statement. The '_' byte is read before the 'X', so
    // both selections are taken with empty text, then given up when the window is destroyed.
    if (kavu::clipboard_driver_ref driver = alloc_clipboard_driver()) driver->set_text("");
}

} // namespace kavu_linux
