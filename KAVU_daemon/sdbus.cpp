/*
 * Loads libsystemd at run time and uses its sd-bus and sd-login calls to ask logind about
 * sessions. load runs a listing command, opens the first absolute path it lists that loads, and
 * binds every needed symbol into fn. The process-wide helper from get then queries over bus,
 * always under bus_mutex, while daemon_bus carries the signal matches that event_loop dispatches.
 * Signal handlers share one pending counter and a timer on os_scheduler, so a burst of changes
 * leads to one refresh_console, which tells the console watcher only when the session info
 * changed. The free functions wrap the shared helper, turn any throw into an empty or false
 * result, and install_logind_queries hands three of them on.
 */
#include "KAVU_daemon/sdbus.h"

#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_linux.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/os_info.h"
#include "pelk/ptask.h"
#include "pelk/strings.h"
#include "pelk/timer.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace daemon_impl {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* session_iface = "org.freedesktop.login1.Session";

// Guards listing_command and console_watcher: the detail setters write them, and load and
// refresh_console copy them under the lock and then use the copy with the lock released.
std::mutex settings_mutex;
// Each piece of an output line split at "=>" is trimmed and kept when it starts with "/"; for
// "libsystemd.so.0 (libc6) => /lib/libsystemd.so.0" only "/lib/libsystemd.so.0" is kept.
constexpr const char* default_listing = "/sbin/ldconfig -p | grep -i libsystemd.so";
std::string listing_command = default_listing;  // guarded by settings_mutex
void (*console_watcher)(const session_info&) = nullptr;                     // guarded by settings_mutex

// sd-bus connections are not safe for concurrent use; every query on a
// helper's bus holds this.
std::recursive_mutex& bus_mutex() {
    // Recursive because active_console_session holds it while calling get_string_property and
    // get_session, which take it again on the same thread.
    static std::recursive_mutex m;
    return m;
}

// The sd_bus_error and reply of one call, released when the call's scope ends.
struct call_scope {
    // Holds a reference to the function table, so that table must outlive the scope.
    explicit call_scope(const sd::functions& f) : fn(f) {}
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;
    // Runs on every exit path, throws included: callers throw while the scope is still live, and
    // the reply is released only when a call stored one.
    ~call_scope() {
        if (fn.error_free) fn.error_free(&error);
        if (reply && fn.message_unref) fn.message_unref(reply);
    }
    // Never null, so log formatting always gets a string.
    const char* message() const { return error.message ? error.message : ""; }

    const sd::functions& fn;
    sd::error error;
    sd::message* reply = nullptr;
};

// Copies a string sd-login allocated and frees it.
std::string take(char* s) {
    // A null result gives "", and std::free of null does nothing.
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// Opened libraries stay loaded for the process's life, one object per path,
// shared by every helper.
pelk::auto_lib* open_kept(const std::string& path) {
    // On a later call the same path returns the same auto_lib. When the constructor throws, the
    // slot inserted by operator[] stays null, so a later call tries that path again.
    static std::mutex m;
    static auto* const kept = new std::map<std::string, pelk::auto_lib*>;  // guarded by m; never freed
    std::lock_guard<std::mutex> lock(m);
    pelk::auto_lib*& slot = (*kept)[path];
    if (!slot) slot = new pelk::auto_lib(path.c_str(), true);
    return slot;
}

// Connections stay open until the process ends, whichever helper opened them.
sd::bus* keep_bus(sd::bus* b) {
    static std::mutex m;
    static auto* const kept = new std::vector<sd::bus*>;  // guarded by m; never freed
    std::lock_guard<std::mutex> lock(m);
    // A null bus is handed back as null and not recorded; each non-null bus is kept for good and
    // never closed.
    if (b) kept->push_back(b);
    return b;
}

template <typename T>
void bind(void* library, const char* name, T& out) {
    // Any throw from load_symbol while binding is turned by load into "cannot load all symbols".
    out = reinterpret_cast<T>(load_symbol(library, name));
}

} // namespace

sdbus_helper::~sdbus_helper() = default;  // the library and the buses stay for the process's life

// Returns at once when lib is already set. fn and lib are assigned only after every symbol binds,
// so any failure leaves the helper unloaded and a later load starts over.
void sdbus_helper::load() {
    if (lib) return;
    static const pelk::logger lg("sdbus");
    lg.write(0, "loading ...");
    std::string command;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        command = listing_command;
    }
    const std::string out = pelk::read_command_output(command);
    std::vector<std::string> lines;
    pelk::split_all_any(lines, out, "\n");
    std::vector<std::string> paths;
    for (const auto& line : lines) {
        for (std::string piece : pelk::split_first(line, "=>")) {
            pelk::trim(piece);
            if (!piece.empty() && piece[0] == '/') paths.push_back(piece);
        }
    }
    pelk::auto_lib* found = nullptr;
    // Tried in listing order: a path whose open throws is logged and the next is tried, and the
    // first that opens ends the search.
    for (const auto& path : paths) {
        try {
            found = open_kept(path);
            break;
        } catch (...) {
            log_args(lg, "cannot get libsystemd from %1%", path);
        }
    }
    if (!found) throw daemon_client::make_error("cannot get libsystemd.so lib", 313);
    // A library object without a handle is a failure of its own, separate from no path opening at
    // all.
    if (!found->handle()) {
        throw daemon_client::make_error("cannot get systemd lib", 317);
    }
    sd::functions f;
    try {
        void* h = found->handle();
        bind(h, "sd_bus_open_system", f.bus_open_system);
        bind(h, "sd_bus_open_user", f.bus_open_user);
        bind(h, "sd_bus_request_name", f.bus_request_name);
        bind(h, "sd_bus_wait", f.bus_wait);
        bind(h, "sd_bus_process", f.bus_process);
        bind(h, "sd_bus_message_read", f.message_read);
        bind(h, "sd_bus_add_match", f.bus_add_match);
        bind(h, "sd_bus_get_property", f.bus_get_property);
        bind(h, "sd_bus_message_skip", f.message_skip);
        bind(h, "sd_bus_call_method", f.bus_call_method);
        bind(h, "sd_bus_message_enter_container", f.message_enter_container);
        bind(h, "sd_bus_message_exit_container", f.message_exit_container);
        bind(h, "sd_bus_message_unref", f.message_unref);
        bind(h, "sd_bus_error_free", f.error_free);
        bind(h, "sd_pid_get_session", f.pid_get_session);
        bind(h, "sd_session_get_type", f.session_get_type);
        bind(h, "sd_session_get_state", f.session_get_state);
        bind(h, "sd_uid_get_sessions", f.uid_get_sessions);
    } catch (...) {
        throw daemon_client::make_error("cannot load all symbols", 326);
    }
    // Assigned only here, after all binds, so lib is never set while fn holds a partial table.
    fn = f;
    lib = found;
}

// Builds, loads and connects the shared helper under m on the first call that succeeds. A failure
// throws and leaves shared null, so the next call starts again with a new helper. The heap-held
// reference is never released, so the shared helper lives until the process ends.
pelk::refc_obj<sdbus_helper> sdbus_helper::get() {
    static std::mutex m;
    static pelk::refc_obj<sdbus_helper>* shared = nullptr;  // never freed: used until the process ends
    std::lock_guard<std::mutex> lock(m);
    if (shared) return *shared;
    pelk::refc_obj<sdbus_helper> h(new sdbus_helper);
    h->load();
    if (!h->open_bus()) throw daemon_client::make_error("cannot open system bus", 348);
    shared = new pelk::refc_obj<sdbus_helper>(h);
    return h;
}

// False before load or when the system bus cannot be opened; once bus is set it returns true
// without doing anything.
bool sdbus_helper::open_bus() {
    if (bus) return true;
    if (!lib) return false;
    sd::bus* b = nullptr;
    if (fn.bus_open_system(&b) < 0) return false;
    bus = keep_bus(b);
    if (!bus) return false;
    // A connection whose handshake nobody completes is dropped by sd-bus
    // after 90 s, and every later call fails with ENOTCONN: the first query
    // may come much later (the process-wide helper is opened before it is
    // used), so one round trip completes it now.
    std::lock_guard<std::recursive_mutex> lock(bus_mutex());
    // The result of GetId is not checked: open_bus returns true whether the round trip succeeded
    // or not.
    call_scope call(fn);
    (void)fn.bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                             &call.error, &call.reply, "");
    return true;
}

// A second system-bus connection, kept apart from bus: watch_properties and event_loop use it,
// while the queries use bus. Unlike open_bus it makes no round trip.
bool sdbus_helper::open_daemon_bus() {
    if (daemon_bus) return true;
    if (!lib) return false;
    sd::bus* b = nullptr;
    if (fn.bus_open_system(&b) < 0) return false;
    daemon_bus = keep_bus(b);
    return daemon_bus != nullptr;
}

// Asks sd-login directly rather than the bus, so bus_mutex is not taken. A lookup error and any
// type other than "x11" are logged and give false.
bool sdbus_helper::is_x11_session(const std::string& id) {
    static const pelk::logger lg("systemd");
    char* type = nullptr;
    const int rc = fn.session_get_type(id.c_str(), &type);
    if (rc < 0) {
        log_args(lg, "cannot get session %1% type: %2%", id, std::to_string(rc));
        return false;
    }
    const std::string t = take(type);
    if (t == "x11") return true;
    log_args(lg, "unknown session %1% type: %2%", id, t);
    return false;
}

session_ref sdbus_helper::get_session(const std::string& id) {
    static const pelk::logger lg("sdbus");
    std::lock_guard<std::recursive_mutex> lock(bus_mutex());
    call_scope call(fn);
    const int rc = fn.bus_call_method(bus, login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "GetSession", &call.error, &call.reply, "s", id.c_str());
    if (rc < 0) {
        log_args(lg, "cannot GetSession: %1%(%2%) sid: %3%", std::to_string(rc), call.message(), id);
        throw daemon_client::make_error("cannot get session", 564);
    }
    const char* path = nullptr;
    // The object path points into the reply, so it is copied into the session_ref before call's
    // scope releases the reply.
    if (fn.message_read(call.reply, "o", &path) < 0 || !path) {
        log_args(lg, "cannot GetSession sid: %1%", id);
        throw daemon_client::make_error("cannot get session", 571);
    }
    return {id, path};
}

// Reads a (so) struct, an id with its object path; the Seat property is read through it too, and
// then the id is a seat name. Both strings are copied before the caller's reply is released.
session_ref sdbus_helper::read_session(sd::message* reply) {
    static const pelk::logger lg("sdbus");
    const char* id = nullptr;
    const char* path = nullptr;
    if (fn.message_read(reply, "(so)", &id, &path) < 0 || !id || !path) {
        lg.write(0, "cannot read sid");
        throw daemon_client::make_error("cannot read message", 393);
    }
    return {id, path};
}

// The reply is handed to read while the lock and the reply are still held. A failed fetch and a
// read that returns false each log and throw, each with its own code.
void sdbus_helper::property_call(const std::string& path, const std::string& interface, const std::string& name,
                                 const char* type, const std::function<bool(sd::message*)>& read) {
    static const pelk::logger lg("sdbus");
    std::lock_guard<std::recursive_mutex> lock(bus_mutex());
    call_scope call(fn);
    const int rc = fn.bus_get_property(bus, login1, path.c_str(), interface.c_str(), name.c_str(), &call.error,
                                       &call.reply, type);
    if (rc < 0) {
        log_args(lg, "cannot read property %1%:%2% on %3%: %4%(%5%)", interface, name, path, std::to_string(rc), call.message());
        throw daemon_client::make_error("cannot read property", 596);
    }
    if (!read(call.reply)) {
        log_args(lg, "cannot read property %1%:%2% on %3%", interface, name, path);
        throw daemon_client::make_error("cannot read property", 603);
    }
}

std::string sdbus_helper::get_string_property(const session_ref& s, const std::string& name) {
    std::string out;
    property_call(s.path, session_iface, name, "s", [&](sd::message* m) {
        const char* v = nullptr;
        // The string belongs to the reply, so it is copied into out inside the callback.
        if (fn.message_read(m, "s", &v) < 0 || !v) return false;
        out = v;
        return true;
    });
    return out;
}

bool sdbus_helper::get_bool_property(const session_ref& s, const std::string& name) {
    int v = 0;
    // sd-bus reads a "b" value into an int, so any nonzero value counts as true.
    property_call(s.path, session_iface, name, "b", [&](sd::message* m) { return fn.message_read(m, "b", &v) >= 0; });
    return v != 0;
}

uint32_t sdbus_helper::get_leader(const session_ref& s) {
    uint32_t v = 0;
    property_call(s.path, session_iface, "Leader", "u",
                  [&](sd::message* m) { return fn.message_read(m, "u", &v) >= 0; });
    return v;
}

// Reads three properties, but only Name goes into the result; Display and IdleHint are only
// logged. A failure of any of them throws out of here.
session_info sdbus_helper::get_session_info(const session_ref& s) {
    static const pelk::logger lg("session_info");
    const std::string name = get_string_property(s, "Name");
    const std::string display = get_string_property(s, "Display");
    const bool idle = get_bool_property(s, "IdleHint");
    log_args(lg, "session %1% Display: %2% IdleHint: %3%", s.id, display, std::to_string(idle));
    return {s.id, s.path, name};
}

// Accepts seat0's active session only when every check holds: State "active", Type "x11", an Id
// property equal to the seat's id, GetSession giving the same object path, and a Seat naming
// "seat0". Each failed check logs and throws with its own code. console_path is recorded before
// the checks, so it holds the seat's session path even when a check then fails.
session_ref sdbus_helper::active_console_session() {
    static const pelk::logger lg("sdbus_console");
    static const pelk::logger lg_sdbus("sdbus");
    std::lock_guard<std::recursive_mutex> lock(bus_mutex());
    session_ref s;
    {
        call_scope call(fn);
        const int rc = fn.bus_get_property(bus, login1, "/org/freedesktop/login1/seat/seat0",
                                           "org.freedesktop.login1.Seat", "ActiveSession", &call.error, &call.reply,
                                           "(so)");
        if (rc < 0) {
            log_args(lg, "cannot read active session: %1%(%2%)", std::to_string(rc), call.message());
            throw daemon_client::make_error("cannot read seat", 453);
        }
        s = read_session(call.reply);
    }
    log_args(lg, "console %1%,%2%", s.id, s.path);
    console_path = s.path;
    const std::string state = get_string_property(s, "State");
    if (state != "active") {
        log_args(lg, "session active:%3% - %1%, %2%", s.id, s.path, state);
        throw daemon_client::make_error("session invalid", 463);
    }
    const std::string type = get_string_property(s, "Type");
    if (type != "x11") {
        log_args(lg, "session invalid:%3% - %1%, %2%", s.id, s.path, type);
        throw daemon_client::make_error("session invalid - switch to X11", 470);
    }
    const std::string id = get_string_property(s, "Id");
    if (id != s.id) {
        log_args(lg, "session id:%3% invalid - %1%, %2%", s.id, s.path, id);
        throw daemon_client::make_error("session invalid", 479);
    }
    if (!(get_session(s.id) == s)) {
        lg.write(0, "session sid obj dont match");
        throw daemon_client::make_error("session invalid", 488);
    }
    std::string seat;
    {
        call_scope call(fn);
        const int rc = fn.bus_get_property(bus, login1, s.path.c_str(), session_iface, "Seat", &call.error,
                                           &call.reply, "(so)");
        if (rc < 0) {
            log_args(lg_sdbus, "cannot deduce session %1% on %2% err: %3%(%4%)", "Seat", s.path, std::to_string(rc), call.message());
            throw daemon_client::make_error("cannot read property session", 634);
        }
        seat = read_session(call.reply).id;
    }
    if (seat != "seat0") {
        log_args(lg, "session seat:%3% - %1%, %2%", s.id, s.path, seat);
        throw daemon_client::make_error("session invalid", 496);
    }
    return s;
}

session_info sdbus_helper::active_console_session_info() { return get_session_info(active_console_session()); }

// Tries sd_pid_get_session first. When that fails, falls back to the sessions of the uid that
// /proc gives for the process and keeps the last x11 one whose state is "active" or "online": with
// x11 sessions c1 (active) and c2 (online), c2 is returned. Any throw in the fallback gives "".
std::string sdbus_helper::session_of_pid(int32_t pid) {
    static const pelk::logger lg("sdbus");
    static const pelk::logger lg_systemd("systemd");
    char* sid = nullptr;
    const int rc = fn.pid_get_session(pid, &sid);
    if (rc >= 0) return take(sid);
    try {
        log_args(lg, "sd_pid_get_session error: %1% pid: %2%", std::to_string(rc), std::to_string(pid));
        const std::string uid_text = read_proc_uid(std::to_string(pid));
        // Only 1 to 10 decimal digits pass: "1000" is accepted, while "", "-1" and an 11-digit
        // string give "".
        if (uid_text.empty() || uid_text.find_first_not_of("0123456789") != std::string::npos ||
            uid_text.size() > 10) {
            lg.write(0, "invalid uid from pid");
            return "";
        }
        const uid_t uid = static_cast<uid_t>(std::stoull(uid_text));
        std::string candidate;
        char** sessions = nullptr;
        // 0 asks for sessions in every state; the state filter is applied below.
        const int n = fn.uid_get_sessions(uid, 0, &sessions);
        if (n < 0) {
            log_args(lg_systemd, "cannot get sessions %1% err: %2%", uid_text, std::to_string(n));
        } else if (sessions) {
            for (char** p = sessions; *p; ++p) {
                // take frees each element, and the array itself is freed after the loop.
                const std::string id = take(*p);
                if (!is_x11_session(id)) continue;
                char* state = nullptr;
                const int src = fn.session_get_state(id.c_str(), &state);
                if (src < 0) {
                    log_args(lg_systemd, "cannot get session %1% state: %2%", id, std::to_string(src));
                    continue;
                }
                const std::string st = take(state);
                if (st == "active" || st == "online") candidate = id;
            }
            std::free(sessions);
        }
        log_args(lg, "user %1% has sessions %2%", uid_text, candidate);
        // A process's own environment is not asked: its owner controls it.
        return candidate;
    } catch (...) {
        return "";
    }
}

// Matches PropertiesChanged signals of one object: for "/org/freedesktop/login1/seat/seat0" the
// rule ends in path='/org/freedesktop/login1/seat/seat0', and a null path gives path=''. After a
// match succeeds, handler is called once with null message and error, so the current state is
// acted on at once. Returns false, and logs, when daemon_bus is not open or the match fails.
bool sdbus_helper::watch_properties(const char* path, sd::handler handler) {
    static const pelk::logger lg("sdbus");
    std::string rule = "type='signal',interface='";
    rule += "org.freedesktop.DBus.Properties";
    rule += "',member='";
    rule += "PropertiesChanged";
    rule += "',path='";
    rule += path ? path : "";
    rule += "'";
    if (!daemon_bus || fn.bus_add_match(daemon_bus, nullptr, rule.c_str(), handler, this) < 0) {
        log_args(lg, "cannot connect signal: %1%", rule);
        return false;
    }
    handler(nullptr, this, nullptr);
    return true;
}

// Loops on daemon_bus until an error: a positive bus_process result means more may be queued, so
// the loop goes again at once; at 0 it blocks in bus_wait with no timeout. A wait result of 0 or
// more, or -4, loops back, and any other failure logs and returns.
void sdbus_helper::event_loop() {
    static const pelk::logger lg("sdbus event_loop");
    for (;;) {
        const int rc = fn.bus_process(daemon_bus, nullptr);
        if (rc < 0) {
            lg.write(0, "cannot process message");
            return;
        }
        if (rc > 0) continue;
        const int w = fn.bus_wait(daemon_bus, UINT64_MAX);
        if (w >= 0 || w == -4) continue;
        log_args(lg, "error in wait: %1%", std::to_string(w));
        return;
    }
}

void sdbus_helper::schedule_refresh(int32_t delay_ms) {
    // Read before the count shows the change: whoever sees it pending
    // knows its delay counts from then.
    const int64_t due_tick = pelk::tick_ms() + delay_ms;
    // Only the call that moves pending from 0 schedules the timer, and later calls merge into it:
    // with a 1500 ms delay, signals at 0 and 800 ms give one refresh at about 1500 ms. self keeps
    // the helper alive until the timer's call runs.
    if (pending.fetch_add(1) != 0) return;
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, due_tick, nullptr);
    pelk::refc_obj<sdbus_helper> self(this);
    pelk::pcall(os_scheduler(), [self](int) { self->refresh_console(); }, due);
}

void sdbus_helper::refresh_console() {
    static const pelk::logger lg("sdbus");
    // Reset before the query, so a signal that arrives during the query schedules another refresh
    // instead of merging into this one.
    pending.store(0);
    session_info now;
    try {
        now = active_console_session_info();
    } catch (...) {
        // While no valid console session is found, the query is retried every 5 s and console_info
        // keeps its old value.
        schedule_refresh(5000);
        return;
    }
    if (now == console_info) {
        lg.write(0, "session same");
        return;
    }
    log_args(lg, "new active session info: [%1%, %2%, %3%]", now.id, now.path, now.user);
    console_info = now;
    void (*watcher)(const session_info&) = nullptr;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        watcher = console_watcher;
    }
    // Called outside settings_mutex; while no watcher is set, the change is only logged.
    if (watcher) watcher(now);
}

// Handler for the seat's signals; user_data is the helper given to watch_properties. The 1500 ms
// delay merges a burst of changes into one refresh.
int sdbus_helper::on_seat_changed(sd::message*, void* user_data, sd::error*) {
    static_cast<sdbus_helper*>(user_data)->schedule_refresh(1500);
    return 0;
}

// Uses the same pending counter as schedule_refresh, so while a refresh_console is pending a
// session change adds no log call, and the other way round.
int sdbus_helper::on_session_changed(sd::message*, void* user_data, sd::error*) {
    auto* h = static_cast<sdbus_helper*>(user_data);
    const int64_t due_tick = pelk::tick_ms() + 500;
    if (h->pending.fetch_add(1) != 0) return 0;
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, due_tick, nullptr);
    pelk::refc_obj<sdbus_helper> self(h);
    pelk::pcall(os_scheduler(), [self](int) { self->log_session_state(); }, due);
    return 0;
}

// Any failure to read State is dropped silently.
void sdbus_helper::log_session_state() {
    static const pelk::logger lg("sdbus");
    pending.store(0);
    try {
        log_args(lg, "changed session %1% state: %2%", own_session.id, get_string_property(own_session, "State"));
    } catch (...) {
    }
}

// get can throw while loading or connecting; the result is then "".
std::string session_of_pid(int32_t pid) {
    try {
        return sdbus_helper::get()->session_of_pid(pid);
    } catch (...) {
        return "";
    }
}

// Only the first three checks decide the result: the display-manager checks below add issues after
// ok is fixed. The library is loaded by a helper of its own, so the shared helper from get is not
// involved.
bool check_issues(std::vector<std::string>& issues) {
    static const pelk::logger lg("agent");
    if (!pelk::file_exists("/usr/bin/busctl")) issues.push_back("missing /usr/bin/busctl");
    try {
        if (pelk::read_file("/run/systemd/seats/seat0").empty()) issues.push_back("missing /run/systemd/seats/seat0");
    } catch (const std::exception& e) {
        log_args(lg, "error: %1%", e.what());
        issues.push_back("missing /run/systemd/seats/seat0");
    }
    try {
        pelk::refc_obj<sdbus_helper> h(new sdbus_helper);
        h->load();
    } catch (const std::exception& e) {
        log_args(lg, "error: %1%", e.what());
        issues.push_back("unable to load libsystemd");
    }
    const bool ok = issues.empty();
    bool any_found = false;
    // Each config file that exists must have a line exactly "WaylandEnable=false", so
    // "WaylandEnable = false" does not count. The first file without that line adds "wayland is
    // not supported" and ends the checks. Unreadable files are skipped, and when none could be
    // read, "unknown display server" is added.
    for (const char* conf : {"/etc/gdm/custom.conf", "/etc/gdm3/daemon.conf"}) {
        std::string text;
        try {
            text = pelk::read_file(conf);
        } catch (...) {
            continue;
        }
        std::vector<std::string> lines;
        pelk::split_lines(text, lines);
        bool found = false;
        for (const auto& l : lines) found = found || l == "WaylandEnable=false";
        if (!found) {
            issues.push_back("wayland is not supported");
            return ok;
        }
        any_found = true;
    }
    if (!any_found) issues.push_back("unknown display server");
    return ok;
}

// The session comes from logind and is "" on failure; the uid comes from /proc for this process
// and is "" when that read throws.
std::map<std::string, std::string> instance_flags() {
    std::map<std::string, std::string> out;
    const std::string pid = std::to_string(::getpid());
    out["session"] = session_of_pid(::getpid());
    try {
        out["uid"] = read_proc_uid(pid);
    } catch (...) {
        out["uid"] = "";
    }
    out["system"] = is_root_process() ? "true" : "false";
    return out;
}

namespace {

std::string logind_session_of_pid(pid_t pid) { return session_of_pid(pid); }

// The owner is found by looking up the session's Name property as a user name. Any throw gives
// false, and owner is then never assigned.
bool logind_session_owner(const std::string& session, uid_t& owner) {
    try {
        pelk::refc_obj<sdbus_helper> h = sdbus_helper::get();
        const session_ref s = h->get_session(session);
        const std::string name = h->get_string_property(s, "Name");
        user_record user;
        lookup_user(user, name.c_str());
        owner = user.pw.pw_uid;
        return true;
    } catch (...) {
        return false;
    }
}

// "" when seat0 has no active session that passes every check of active_console_session.
std::string logind_active_seat0_session() {
    try {
        return sdbus_helper::get()->active_console_session().id;
    } catch (...) {
        return "";
    }
}

} // namespace

// Hands the three adapters above to the logind module.
void install_logind_queries() {
    detail::set_logind_queries({&logind_session_of_pid, &logind_session_owner, &logind_active_seat0_session});
}

namespace detail {
void set_library_listing_command(const std::string& command) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // An empty command restores the default listing.
    listing_command = command.empty() ? default_listing : command;
}
void set_console_watcher(void (*changed)(const session_info& session)) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    // Null turns the notification off; refresh_console reads the newest value each time it runs.
    console_watcher = changed;
}
} // namespace detail

} // namespace daemon_impl
