/*
 * Implements the per-connection socket. The constructor publishes quality presets and defaults
 * into the session and registers the options callback and the host hooks. connected arms a 200 ms
 * timer whose expiry runs start_connection on the socket's serial executor. data and forwarded
 * decode incoming packets and send them either to a stream's runner or to handle_cmds, and closed
 * tears everything down. The runner table, the current view, stream and control ids, and the
 * timers are guarded by the session's lock; most methods swap or copy that state out under the
 * lock and act on it after releasing it.
 */
#include "plugins/desktop/src/desktop_socket.h"

#include "KAVU/quality_preset.h"
#include "drivers/x11_clipboard.h"
#include "flag/item.h"
#include "pelk/abi/host.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/handle_cmds.h"
#include "plugins/desktop/src/metrics.h"
#include "plugins/desktop/src/restart_resume.h"
#include "plugins/desktop/src/socket_services.h"

namespace desktop {

namespace {

// Both flags default off. Resolution metrics also need flags::resolution_v4 and a non-client side.
// Hot reload adds the reset_input_settings callback.
flag::item resolution_metrics_flag("2023-01-03 VAVUVAZEV-6193 optimize resolution metrics v4", false);
flag::item input_settings_hot_reload_flag(
    "2024-07-09 VAVUVAZEV-6400 add support for keyboard and monitor shortcut settings hot reload", false);

const pelk::logger desktop_log("desktop");

// Registered on every socket's options callback. The resolution names are added only when
// flags::resolution_v4 is on.
const std::vector<std::string> options_names{"request",        "stream",           "admin_enable",
                                             "restart_enable", "restart_stop",     "req_reboot",
                                             "req_black_screen", "set_whiteboard_timeout"};
// The two .check names are answered directly in call_async; the others go through the proxy's
// default handling.
const std::vector<std::string> resolution_names{"query_resolutions",       "query_resolutions.check",
                                                "change_resolution",       "change_resolution.check",
                                                "query_resolutions.local", "calculate_optimal_resolution"};

// Reads a runner's settings from the session's own node, "desktop." + key.
class settings_reader final : public sink::settings_ifc {
public:
    // Holds a reference, so the node must outlive the reader. reset_input_settings keeps both on
    // its stack for a single read_shortcuts call.
    explicit settings_reader(const plugin::state& node) : node_(node) {}
    std::string get(const std::string& key) override { return node_.get_text("desktop." + key); }

private:
    const plugin::state& node_;
};

} // namespace

// Both checks forward to the matching ".remote" state call and return its answer future unchanged.
// They differ only in the metric: the query is counted as soon as it is sent, and the change is
// counted once it is answered.
pelk::fut<veskjson::element> desktop_socket::options_state_callback::call_async(const std::string& name,
                                                                                const veskjson::element& argument) {
    if (name == "query_resolutions.check") {
        auto answer = node().call("query_resolutions.remote", argument, 1);
        count_metric("optimize.resolution", 1);
        return answer;
    }
    if (name == "change_resolution.check") {
        auto answer = node().call("change_resolution.remote", argument, 1);
        plugin::when_answered(answer, [](const pelk::fut_arg<veskjson::element>& done) {
            // The change metric is 3 when the answer holds a non-zero integer and 4 otherwise.
            // This includes a failed future, whose exception from done.get() the catch swallows,
            // and an answer that is not an integer.
            int32_t value = 4;
            try {
                int64_t changed = 0;
                if (done.get().get_int(changed) && changed != 0) value = 3;
            } catch (...) {
            }
            count_metric("optimize.resolution", value);
        });
        return answer;
    }
    // Every other registered name goes to the proxy's default handling.
    return state_callback_proxy::call_async(name, argument);
}

// Passes every change of the watched value to restart_enabled_notified along with the observer's
// node. The key arguments are ignored, and 0 is always returned.
int32_t desktop_socket::restart_enabled_changed::notify(const pelk_abi::string_reader*, const void*) {
    restart_enabled_notified(*socket_, node_);
    return 0;
}

// lock_ refers to the session's mutex, so the socket and the session code share one recursive
// lock. stream_event_name_ stays empty for an unnamed session, which turns off the stream-event
// hook here, in call and in closed.
desktop_socket::desktop_socket(pelk::refc_obj<socket_session> session, int32_t remote_version)
    : session_(std::move(session)), lock_(session_->lock), executor_(pelk::scheduler_pool()) {
    if (!session_->session_name().empty()) stream_event_name_ = session_->session_name() + ".desktop.stream";
    auto host_session = session_->host_session();
    // True only when a host session exists and reports a client. It picks the default stream id in
    // handle_view_start and gates several client-only branches.
    side_flag_ = host_session && host_session->is_client() != 0;

    // Publishes the codec's quality presets under local.view_quality as a JSON array with one {id,
    // text} object per preset.
    veskjson::element presets;
    auto& list = presets.set_array();
    std::vector<std::map<std::string, std::string>> entries;
    kavu::list_quality_presets(entries);
    for (auto& entry : entries) {
        auto& item = list.emplace_back().set_object();
        item["id"].set_string() = entry["id"];
        item["text"].set_string() = entry["text"];
    }
    session_->set("local.view_quality", presets, 0);
    // Default whiteboard timeout until a WhiteboardTimeout= command overwrites it.
    session_->set_int("whiteboard_timeout", 10, 0);
    if (remote_version > 9) desktop_log.log("will receive ready state");

    // The callback holds a counted reference back to this socket. That reference lasts until
    // closed swaps options_ out and unregisters it.
    options_ = pelk::refc_obj<options_state_callback>(new options_state_callback(this));
    options_->set_node(session_->child(""));
    for (const auto& name : options_names) options_->register_callback(name);
    if (flags::resolution_v4.get())
        for (const auto& name : resolution_names) options_->register_callback(name);
    if (input_settings_hot_reload_flag.get()) options_->register_callback("reset_input_settings");

    // Counted only on the non-client side with both flags on. 5 and 6 are counted when their
    // settings read "true", and 7 is always counted.
    if (resolution_metrics_flag.get() && flags::resolution_v4.get() && !side_flag_) {
        if (session_->root().get_text("desktop.optimize_resolution") == "true")
            count_metric("optimize.resolution", 5);
        if (session_->root().get_text("customization.open_resolution_dialog") == "true")
            count_metric("optimize.resolution", 6);
        count_metric("optimize.resolution", 7);
    }

    // Registers this socket with the host session for rec.init and with the host for the stream
    // event. closed repeats both registrations with 0 to undo them.
    const std::string rec_init = "rec.init";
    if (host_session)
        host_session->register_callback(&plugin::string_reader_table, &rec_init,
                                        static_cast<plugin_abi::callback_ifc*>(this), 1);
    if (!stream_event_name_.empty())
        if (plugin_abi::host* h = plugin::host())
            h->register_callback(&plugin::string_reader_table, &stream_event_name_,
                                 static_cast<plugin_abi::callback_ifc*>(this), 1);
    count_metric("desktop.events", 1);
}

// Releases the observer without unsubscribing it; only drop_restart_observer unsubscribes.
desktop_socket::~desktop_socket() {
    restart_observer_.reset();
    control_settings_.clear();
}

pelk::fut<int> desktop_socket::start_future() const { return start_; }
socket_session& desktop_socket::session() { return *session_; }

// Arms at most one delayed start: once start_timer_ is set, or closed has set started_, later
// calls do nothing. The due future fires 200 ms after now, and pcall then runs start_connection on
// the serial executor. self keeps the socket alive until that point.
void desktop_socket::connected() {
    pelk::fut<int> due;
    {
        pelk::scoped_lock hold(lock_);
        if (started_ || start_timer_ != 0) return;
        pelk::make_timer_fut(&due, pelk::tick_ms() + 200, &start_timer_);
    }
    pelk::refc_obj<desktop_socket> self(this);
    pelk::pcall(executor_.get_scheduler(), [self](int) { self->start_connection(); }, due);
}

// Runs start_connection on the executor without delay when the peer sends ready. Unlike connected,
// it checks neither started_ nor the timer.
void desktop_socket::post_start_connection() {
    pelk::refc_obj<desktop_socket> self(this);
    pelk::pcall(executor_.get_scheduler(), [self]() { self->start_connection(); });
}

// Teardown happens in this order. start_ is failed first, so waiters on start_future see
// "release". Then both timers are cancelled, and the host hooks and the restart observer are
// unregistered. Next the runners are taken out and started_ is set, so a later connected does
// nothing. The local clipboard is emptied if either side used it, and the session is detached.
// Each runner is then closed. Finally the options callback is unregistered, which drops its
// reference to this socket.
void desktop_socket::closed() {
    start_.set_exception(pelk::exception("release"));
    // Each timer is swapped to 0 under the lock and cancelled after the lock is released.
    int64_t start_timer = 0;
    {
        pelk::scoped_lock hold(lock_);
        std::swap(start_timer, start_timer_);
    }
    // A start still waiting for its delay is dropped with the timer, so it
    // no longer holds the socket.
    if (start_timer != 0) pelk::cancel_task(start_timer);
    int64_t settle_timer = 0;
    {
        pelk::scoped_lock hold(lock_);
        std::swap(settle_timer, settle_timer_);
    }
    if (settle_timer != 0) pelk::cancel_task(settle_timer);
    if (!stream_event_name_.empty())
        if (plugin_abi::host* h = plugin::host())
            h->register_callback(&plugin::string_reader_table, &stream_event_name_,
                                 static_cast<plugin_abi::callback_ifc*>(this), 0);
    drop_restart_observer();
    if (auto host_session = session_->host_session()) {
        const std::string rec_init = "rec.init";
        host_session->register_callback(&plugin::string_reader_table, &rec_init,
                                        static_cast<plugin_abi::callback_ifc*>(this), 0);
    }
    // Runners are swapped out under the lock and closed after it is released. Each close's failure
    // is ignored, so one failing runner does not stop the rest.
    std::map<int32_t, pelk::refc_obj<sink>> runners;
    {
        pelk::scoped_lock hold(lock_);
        runners.swap(runners_);
        started_ = true;
    }
    bool clipboard_used = false;
    {
        pelk::scoped_lock hold(lock_);
        clipboard_used = session_->viewer_clipboard_used || session_->sharer_clipboard_used;
    }
    // Clipboard failures are ignored so teardown continues.
    if (clipboard_used) {
        try {
            kavu_linux::empty_local_clipboard();
        } catch (...) {
        }
    }
    session_->detach();
    for (auto& [id, runner] : runners) {
        try {
            runner->close();
        } catch (...) {
        }
    }
    runners.clear();
    pelk::refc_obj<options_state_callback> options;
    {
        pelk::scoped_lock hold(lock_);
        std::swap(options, options_);
    }
    if (options) options->unregister_all();
}

// In rfb mode, tag "r" carries an int32 stream id followed by runner data, tag "c" carries a
// command for handle_cmds, and other tags are dropped. Without rfb and outside basic mode, the
// whole packet goes to stream 0. In basic mode, only packets tagged "rfb" reach stream 0. Any
// decode or handler exception is swallowed, and 0 is returned.
int32_t desktop_socket::data(void* netbuf_handle) {
    try {
        netbuf packet(netbuf_handle, true);
        std::string tag;
        if (session_->rfb) {
            pelk::netbuf_pop_string(packet, tag);
            if (tag == "r") {
                int32_t stream = 0;
                pelk::netbuf_pop_int32(packet, stream);
                route(stream, packet);
            } else if (tag == "c") {
                handle_cmds(*this, packet);
            }
        } else if (!session_->basic) {
            route(0, packet);
        } else {
            pelk::netbuf_pop_string(packet, tag);
            if (tag == "rfb") route(0, packet);
        }
    } catch (...) {
    }
    return 0;
}

// A packet for a stream with no runner is dropped and logged by id and size, e.g. "unknown
// stream:3, size:120".
void desktop_socket::route(int32_t stream, netbuf& packet) {
    if (auto runner = find_runner(stream, false)) {
        runner->received(packet);
        return;
    }
    pelk::runtime_format line("unknown stream:%1%, size:%2%");
    line.add(std::to_string(stream)).add(std::to_string(packet.size()));
    desktop_log.write(0, line.str());
}

// Forwarded packets are always commands. When handling fails, a fresh netbuf over the same handle
// supplies the command name for the log line.
int32_t desktop_socket::forwarded(void* netbuf_handle) {
    netbuf packet(netbuf_handle, true);
    try {
        handle_cmds(*this, packet);
    } catch (...) {
        // The packet may carry a password: only its name and size are logged.
        netbuf whole(netbuf_handle, true);
        std::string name = "?";
        try {
            pelk::netbuf_pop_string(whole, name);
        } catch (...) {
        }
        pelk::runtime_format line("err: %1%");
        line.add(name + " (" + std::to_string(netbuf(netbuf_handle, true).size()) + " bytes)");
        static const pelk::logger fwd_log("fwd_cmd");
        fwd_log.write(0, line.str());
    }
    return 0;
}

// Acts only on the stream event registered in the constructor. Any other name, a null payload, or
// a kind other than "stream" returns 0 with no effect. A "stream" payload's string map becomes the
// start options.
int32_t desktop_socket::call(const pelk_abi::string_reader* name_table, const void* name, void* payload) {
    if (stream_event_name_.empty() || !payload) return 0;
    if (plugin::string_from_host(name_table, name) != stream_event_name_) return 0;
    try {
        netbuf packet(payload, true);
        std::string kind;
        pelk::netbuf_pop_string(packet, kind);
        if (kind != "stream") return 0;
        std::map<std::string, std::string> options;
        netbuf::pop_string_map(packet, options);
        start_streaming(options);
    } catch (...) {
    }
    return 0;
}

// Does nothing when no start_streaming service is set.
void desktop_socket::start_streaming(const std::map<std::string, std::string>& options) {
    if (auto& start = services().start_streaming) start(*this, options);
}

// With remove, the runner is also taken out of the table, and any view or stream id pointing at it
// is cleared. When the removed stream runner is the control stream, its settings are saved into
// control_settings_ for take_control_stream. The lock is released around get_settings and retaken
// before the store. The runner reference already taken keeps the runner alive meanwhile.
pelk::refc_obj<sink> desktop_socket::find_runner(int32_t id, bool remove) {
    pelk::scoped_lock hold(lock_);
    auto it = runners_.find(id);
    if (it == runners_.end()) return {};
    pelk::refc_obj<sink> runner = it->second;
    if (!remove) return runner;
    runners_.erase(it);
    if (id == view_runner_id_) view_runner_id_ = -1;
    if (id == stream_runner_id_) {
        stream_runner_id_ = -1;
        if (id == control_stream_id_) {
            std::map<std::string, std::string> kept;
            {
                // The runner's own lock may be taken inside.
                pelk::scoped_unlock unlocked(hold);
                runner->get_settings(kept);
            }
            control_settings_ = std::move(kept);
        }
    }
    return runner;
}

// Reads the id and looks it up in two separate lock scopes, so the result reflects the table at
// lookup time.
pelk::refc_obj<sink> desktop_socket::view_runner(bool remove) {
    int32_t id;
    {
        pelk::scoped_lock hold(lock_);
        id = view_runner_id_;
    }
    return find_runner(id, remove);
}

pelk::refc_obj<sink> desktop_socket::stream_runner(bool remove) {
    int32_t id;
    {
        pelk::scoped_lock hold(lock_);
        id = stream_runner_id_;
    }
    return find_runner(id, remove);
}

// Replaces any runner already stored under id without closing it.
void desktop_socket::add_runner(int32_t id, pelk::refc_obj<sink> runner) {
    pelk::scoped_lock hold(lock_);
    runners_[id] = std::move(runner);
}

void desktop_socket::set_view_runner_id(int32_t id) {
    pelk::scoped_lock hold(lock_);
    view_runner_id_ = id;
}

void desktop_socket::set_stream_runner_id(int32_t id) {
    pelk::scoped_lock hold(lock_);
    stream_runner_id_ = id;
}

void desktop_socket::set_control_stream_id(int32_t id) {
    pelk::scoped_lock hold(lock_);
    control_stream_id_ = id;
}

std::map<std::string, std::string> desktop_socket::control_settings() {
    pelk::scoped_lock hold(lock_);
    return control_settings_;
}

// Example: restart_signal marks stream 2 as the control stream, and its removal saves its
// settings. A later closed message for 2 then returns true with those settings, so
// handle_stream_closed restarts streaming. A closed message for another id also clears the mark
// and the settings but returns false.
bool desktop_socket::take_control_stream(int32_t id, std::map<std::string, std::string>& settings) {
    pelk::scoped_lock hold(lock_);
    if (control_stream_id_ == -1) return false;
    settings = std::move(control_settings_);
    control_settings_.clear();
    const bool same = control_stream_id_ == id;
    control_stream_id_ = -1;
    return same;
}

// Does nothing without a stream runner. find_runner retakes the recursive lock inside the one held
// here. close does not remove the runner from the table. Its settings are saved only when the
// peer's closed message removes it through find_runner.
void desktop_socket::restart_signal() {
    pelk::refc_obj<sink> runner;
    {
        pelk::scoped_lock hold(lock_);
        runner = find_runner(stream_runner_id_, false);
        if (!runner) return;
        control_stream_id_ = stream_runner_id_;
    }
    desktop_log.write(0, "signaling restart ...");
    netbuf packet;
    pelk::netbuf_push_string(packet, "restart_streaming_view");
    send_command(packet);
    runner->close();
}

// Subscribes before taking the lock, then swaps the new observer into restart_observer_.
void desktop_socket::watch_restart_enabled() {
    pelk::refc_obj<restart_enabled_changed> observer(new restart_enabled_changed(session_->root().node(), this));
    observer->subscribe();
    pelk::scoped_lock hold(lock_);
    std::swap(observer, restart_observer_);
}

void desktop_socket::drop_restart_observer() {
    pelk::refc_obj<restart_enabled_changed> observer;
    {
        pelk::scoped_lock hold(lock_);
        std::swap(observer, restart_observer_);
    }
    try {
        if (observer) observer->unsubscribe();
    } catch (...) {
    }
}

// Stores the path in the session's desktop.whiteboard_file, then passes it to whichever of the
// stream and view runners exist. ioctl answers are discarded.
void desktop_socket::set_whiteboard_file(const std::string& path) {
    session_->root().set_text("desktop.whiteboard_file", path, 0);
    if (auto runner = stream_runner(false)) (void)runner->ioctl("whiteboard_file", path);
    if (auto runner = view_runner(false)) (void)runner->ioctl("whiteboard_file", path);
}

// Needs flags::monitor_shortcuts and a runner. read_shortcuts reads its settings through
// settings_reader's desktop.-prefixed keys.
void desktop_socket::reset_input_settings(const pelk::refc_obj<sink>& runner) {
    if (!flags::monitor_shortcuts.get() || !runner) return;
    settings_reader settings(session_->root());
    runner->read_shortcuts("read_shortcuts", &settings);
}

// The tuple owns a socket reference and copies of both strings. The first callback runs the ioctl,
// and the second deletes the tuple. The task goes to the shared pool, not to the socket's serial
// executor, so it is not ordered with that executor's tasks.
void desktop_socket::post_stream_runner_ioctl(const std::string& name, const std::string& input) {
    pelk::refc_obj<desktop_socket> self(this);
    pelk::scheduler_pool().post(pelk::task_callback{
        [](void* argument) {
            auto* task = static_cast<std::tuple<pelk::refc_obj<desktop_socket>, std::string, std::string>*>(argument);
            try {
                if (auto runner = std::get<0>(*task)->stream_runner(false))
                    (void)runner->ioctl(std::get<1>(*task), std::get<2>(*task));
            } catch (...) {
            }
        },
        [](void* argument) {
            delete static_cast<std::tuple<pelk::refc_obj<desktop_socket>, std::string, std::string>*>(argument);
        },
        new std::tuple<pelk::refc_obj<desktop_socket>, std::string, std::string>(self, name, input)});
}

void desktop_socket::send_command(const netbuf& packet) { session_->send_command(packet); }

void desktop_socket::send_flag_command(const std::string& name, const std::string& text, bool flag) {
    session_->send_flag_command(name, text, flag);
}

// In rfb mode the notice is a packet of the int32 value followed by the fixed name ending in _0,
// whatever the value. Otherwise it is a text command ending in 1 for a non-zero value and 0 for
// zero.
void desktop_socket::send_connection_closed(int32_t value) {
    if (session_->rfb) {
        netbuf packet;
        pelk::netbuf_push_int32(packet, value);
        pelk::netbuf_push_string(packet, "desk_connection_closed_0");
        session_->send_command(packet);
        return;
    }
    session_->send_text_command(value != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
}

// Control requests are sent as a packet, and view-only requests as a text command.
void desktop_socket::send_show_desktop(bool control) {
    if (control) {
        netbuf packet;
        pelk::netbuf_push_string(packet, "show_desktop_control");
        session_->send_command(packet);
        return;
    }
    session_->send_text_command("show_desktop");
}

// Example: {2: [10, 20, 30, 40]} writes 2, 20, 10, 30, 40 and then the count 1. The array's first
// two elements swap places on the wire.
void write_monitor_table(netbuf& out, const std::map<int32_t, std::array<int64_t, 4>>& monitors) {
    for (const auto& [key, v] : monitors) {
        pelk::netbuf_push_int32(out, key);
        pelk::netbuf_push_int64(out, v[1]);
        pelk::netbuf_push_int64(out, v[0]);
        pelk::netbuf_push_int64(out, v[2]);
        pelk::netbuf_push_int64(out, v[3]);
    }
    pelk::netbuf_push_uint32(out, static_cast<uint32_t>(monitors.size()));
}

} // namespace desktop
