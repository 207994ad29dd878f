/*
 * Tracks which session is the console and watches processes started with a non-empty
 * "session_switch" parameter. One shared console_state, under a recursive mutex, holds the watched
 * controls by session, the current console and a future for the next change. monitor wraps a
 * process's callbacks in cb_. On start, cb_ keeps the process only if its session is the console
 * and terminates it otherwise; on stop or error it removes the process. console_changed, fed by
 * the seat watcher once follow_seat_console is called, terminates watched processes of other
 * sessions and fulfils the future. Inner callbacks and terminate calls run outside the lock.
 */
#include "KAVU_daemon/console_watcher.h"

#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/sdbus.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"

#include <map>
#include <vector>

namespace daemon_impl {

namespace {

const pelk::logger& lg() {
    static const pelk::logger l("monitor");
    return l;
}

std::string name_of(const void* ctrl) { return pelk::to_string_ptr(ctrl); }

struct console_state {
    pelk::rec_mutex mutex;
    // session -> control address -> control; guarded by mutex
    std::map<std::string, std::map<const void*, pelk::refc_obj<os_proc_ctrl>>> watched;
    pelk::fut<std::string> next_change;  // guarded by mutex
    std::string console;                 // guarded by mutex
};

console_state& state() {
    // Allocated and never deleted, so it stays valid for calls made while static objects are being
    // destroyed.
    static console_state* const s = new console_state;
    return *s;
}

// The callbacks of one watched process.
class cb_ final : public os_proc_cb {
public:
    // inner is whatever cb held when monitor ran and may be null; every forward checks it first.
    cb_(pelk::refc_obj<os_proc_cb> inner, pelk::refc_obj<os_proc_ctrl> ctrl)
        : inner_(std::move(inner)), ctrl_(std::move(ctrl)) {}

    // Dropped on purpose: watched processes report only their session, start and end.
    void starting() override {}
    void output(const std::string&) override {}

    // Only records the session; whether the process is kept is decided in started.
    void session(const std::string& s) override {
        pelk::refc_obj<os_proc_cb> inner;
        {
            pelk::scoped_lock lock(state().mutex);
            session_ = s;
            inner = inner_;
        }
        if (inner) ignoring_failures([&] { inner->session(s); });
    }

    void started(uint64_t pid) override {
        pelk::refc_obj<os_proc_cb> inner;
        pelk::refc_obj<os_proc_ctrl> ctrl;
        std::string session;
        {
            pelk::scoped_lock lock(state().mutex);
            inner = inner_;
            ctrl = ctrl_;
            session = session_;
        }
        log_args(lg(), "started: %1% pid: %2% sid: %3%", name_of(ctrl.get_raw()), std::to_string(pid), session);
        if (inner) ignoring_failures([&] { inner->started(pid); });
        // A process with no reported session or no control is not watched and keeps running.
        if (session.empty() || !ctrl) return;
        {
            pelk::scoped_lock lock(state().mutex);
            // When no console has been reported yet, console is empty, so any process with a
            // session is terminated. Likewise, with console "c2" a process in "c1" is terminated.
            if (session == state().console) {
                state().watched[session][ctrl.get_raw()] = ctrl;
                return;
            }
        }
        log_args(lg(), "wrong session: %1% terminating ...", name_of(ctrl.get_raw()));
        ignoring_failures([&] { ctrl->terminate(); });
    }

    void stopped(int32_t code) override {
        if (pelk::refc_obj<os_proc_cb> inner = finish()) ignoring_failures([&] { inner->stopped(code); });
    }
    void error(const char* text) override {
        if (pelk::refc_obj<os_proc_cb> inner = finish()) ignoring_failures([&] { inner->error(text); });
    }

private:
    // Moving inner_ and ctrl_ out means a second stopped or error call forwards nothing. The
    // control is erased from every session's map, and a session left empty is dropped.
    pelk::refc_obj<os_proc_cb> finish() {
        pelk::refc_obj<os_proc_ctrl> ctrl;  // released after the mutex
        pelk::scoped_lock lock(state().mutex);
        pelk::refc_obj<os_proc_cb> inner = std::move(inner_);
        ctrl = std::move(ctrl_);
        if (ctrl) {
            auto& watched = state().watched;
            for (auto it = watched.begin(); it != watched.end();) {
                it->second.erase(ctrl.get_raw());
                it = it->second.empty() ? watched.erase(it) : std::next(it);
            }
        }
        return inner;
    }

    // guarded by state().mutex
    pelk::refc_obj<os_proc_cb> inner_;
    pelk::refc_obj<os_proc_ctrl> ctrl_;
    std::string session_;
};

class os_sys_console_impl final : public os_sys_console {
public:
    pelk::fut<std::string> current_console(std::string& session) override {
        pelk::scoped_lock lock(state().mutex);
        session = state().console;
        return state().next_change;
    }

    // An empty console matches nothing, not even an empty session.
    bool is_console_session(const std::string& session) override {
        pelk::scoped_lock lock(state().mutex);
        return !state().console.empty() && state().console == session;
    }

    void console_changed(const std::string& session) override {
        // Empty ids are ignored, and a repeat of the current console changes nothing, so no one
        // waiting is woken for it.
        if (session.empty()) return;
        std::map<std::string, std::map<const void*, pelk::refc_obj<os_proc_ctrl>>> others;
        pelk::fut<std::string> old_change;
        {
            pelk::scoped_lock lock(state().mutex);
            if (session == state().console) return;
            auto& watched = state().watched;
            for (auto it = watched.begin(); it != watched.end();) {
                if (it->first == session) {
                    ++it;
                    continue;
                }
                // Moves every other session's processes out of the shared map under the lock. They
                // are terminated after the lock is released, and one failure does not stop the
                // rest.
                others.insert(watched.extract(it++));
            }
            state().console = session;
            // Later current_console callers get the fresh future. The old one is set to the new
            // session last, after the terminations.
            old_change = std::exchange(state().next_change, pelk::fut<std::string>());
        }
        std::string names;
        for (const auto& [s, procs] : others)
            for (const auto& [address, ctrl] : procs) {
                if (!names.empty()) names += ",";
                names += name_of(address);
            }
        log_args(lg(), "new console: %1% terminating other procs: %2%", session, names);
        for (const auto& [s, procs] : others)
            for (const auto& [address, ctrl] : procs) {
                try {
                    ctrl->terminate();
                } catch (...) {
                    log_args(lg(), "failed to call terminate for %1%", name_of(address));
                }
            }
        ignoring_failures([&] { old_change.set_value(session); });
    }

    int monitor(const environment& params, pelk::refc_obj<os_proc_ctrl> ctrl,
                pelk::refc_obj<os_proc_cb>& cb) override {
        const auto it = params.find("session_switch");
        // Without a non-empty "session_switch", cb is left as it was and the process is not
        // watched.
        if (it == params.end() || it->second.empty()) return 0;
        log_args(lg(), "watching: %1%", name_of(ctrl.get_raw()));
        cb = pelk::refc_obj<os_proc_cb>(new cb_(cb, std::move(ctrl)));
        return 0;
    }
};

void seat_console_changed(const session_info& session) { console().console_changed(session.id); }

} // namespace

os_sys_console& console() {
    static os_sys_console_impl impl;
    return impl;
}

void follow_seat_console() { detail::set_console_watcher(&seat_console_changed); }

namespace detail {

void reset_console_watcher() {
    pelk::scoped_lock lock(state().mutex);
    state().watched.clear();
    state().console.clear();
    state().next_change = pelk::fut<std::string>();
}

} // namespace detail

} // namespace daemon_impl
