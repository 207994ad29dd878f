/*
 * Shows one remote desktop stream. A view_runner owns a kavu::decoder that is fed the received
 * packets and sends its output back through a reverse transport. What the decoder reports (image,
 * monitors, regions, focus, keyboard and clipboard state) is mirrored onto the runner's own
 * "view.id_N" state node. Host GUI requests on that node arrive through options_state_callback on
 * the decoder's scheduler and are dispatched by handle; socket commands arrive through ioctl.
 * debug_options watches the host's "debug" node to set decoder debug drawing and to run a timed
 * statistics event. create builds and starts a runner, and closed takes the decoder, request
 * callbacks and debug watcher out under mutex_ and tears them down outside it.
 */
#include "plugins/desktop/src/view_runner.h"
#include "plugins/desktop/src/flags.h"

#include "KAVU/names.h"
#include "flag/item.h"
#include "metric/manager_ifc.h"
#include "pelk/abi/host.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/timer.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

namespace desktop {

namespace {

const pelk::logger view_log("view_runner");
const pelk::logger kavu_view_log("kavu_view");

flag::item show_all_monitors("2022-07-20 VAVUVAZEV-6058 always show available monitors in topbar", false);
flag::item track_locks("2024-11-09 LIB-1509 KAVU track remote keyboard locks", false);

// Ids start at 1, since fetch_add returns the value before the increment.
std::atomic<int32_t> next_view_id{0};

// Swallows every exception; used for tear-down steps and callbacks whose failure must not stop the
// caller.
template <typename F>
void quietly(F&& fn) {
    try {
        fn();
    } catch (...) {
    }
}

veskjson::element int_value(int64_t v) {
    veskjson::element e;
    e.set_int() = v;
    return e;
}

veskjson::element text_value(const std::string& v) {
    veskjson::element e;
    e.set_string() = v;
    return e;
}

void put_rect(veskjson::element::object_t& o, const pelk_abi::Rect& r) {
    o["x"] = int_value(r.x);
    o["y"] = int_value(r.y);
    o["w"] = int_value(r.w);
    o["h"] = int_value(r.h);
}

veskjson::element rect_value(const pelk_abi::Rect& r) {
    veskjson::element e;
    put_rect(e.set_object(), r);
    return e;
}

// A decimal integer; 0 for anything else.
int32_t decimal_or_zero(const std::string& text) {
    int32_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // The whole string must parse: "12px" stops before the end and yields 0, as do an empty
    // string, out-of-range text and a leading '+', which from_chars rejects.
    return ec == std::errc() && p == end ? v : 0;
}

// The get_string result is ignored; out starts empty.
std::string text_or_empty(const veskjson::element& e) {
    std::string out;
    (void)e.get_string(out);
    return out;
}

// The int32 of a value-stack packet.
bool packet_int32(const std::string& input, int32_t& out) {
    // Any exception while reading the packet, such as a short or malformed one, gives false.
    try {
        netbuf p(input);
        pelk::netbuf_pop_int32(p, out);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Host requests on the view node, run on the decoder's strand.
class view_runner::options_state_callback final : public plugin::state_callback_proxy {
public:
    // Holds a counted reference to the runner, which keeps it alive until drop.
    options_state_callback(pelk::scheduler s, view_runner* runner)
        : plugin::state_callback_proxy(s), runner_(runner) {}
    // Requests after drop are ignored, and every request answers with an empty element.
    veskjson::element handle(const std::string& name, const veskjson::element& argument) override {
        if (auto r = runner_) r->handle(name, argument);
        return {};
    }
    // The runner keeps this object until its tear-down.
    void drop() { runner_.reset(); }

private:
    pelk::refc_obj<view_runner> runner_;
};

// Debug drawing and the statistics event, driven by "options." of the
// host's "debug" node.
class view_runner::debug_options final : public pelk::refc_obj_class, public plugin_abi::state_notify_ifc {
public:
    // The key doubles as the map key under "performance.kavu" and as the event name; for id 3,
    // "view.id_3" becomes "view_id_3".
    debug_options(plugin_abi::state_node* debug, view_runner* runner, pelk::refc_obj<kavu::decoder> decoder)
        : debug_(debug), runner_(runner), decoder_(std::move(decoder)) {
        stats_key_ = "view.id_" + std::to_string(runner->id());
        std::replace(stats_key_.begin(), stats_key_.end(), '.', '_');
    }
    ~debug_options() override { stop_task(); }

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }

    // Errors from reacting to a change are swallowed, and the host always gets 0.
    int32_t notify(const pelk_abi::string_reader*, const void*) override {
        quietly([&] { changed(); });
        return 0;
    }

    // Watches the "options." subtree and publishes the decoder's statistic descriptions under this
    // runner's key.
    void start() {
        debug_.watch("options.", this, 1, 1);
        std::map<std::string, std::string> descriptions;
        kavu::decoder::describe_stats(descriptions);
        (void)plugin::state(debug_.child("performance.kavu")).set_map(stats_key_, descriptions, 0);
    }

    // Tear-down: each step on its own.
    void stop() {
        // Resetting runner_ breaks the reference cycle with the runner's debug_ field; the other
        // steps run even if earlier ones fail.
        quietly([&] { debug_.watch("options.", this, 0, 0); });
        quietly([&] { (void)plugin::state(debug_.child("performance.kavu")).remove(stats_key_); });
        stop_task();
        std::lock_guard l(mutex_);
        runner_.reset();
    }

    const std::string& stats_key() const { return stats_key_; }

private:
    // Carries its own decoder reference and key, so the timed job never touches this object. The
    // task owns it and deletes it through the second callback.
    struct stats_job {
        pelk::refc_obj<kavu::decoder> decoder;
        std::string key;
    };

    // A missing or non-integer value reads as 0.
    static int64_t read_int(const plugin::state& node, const std::string& key) {
        veskjson::element v;
        int64_t out = 0;
        if (node.get(key, v)) (void)v.get_int(out);
        return out;
    }

    void changed() {
        const int64_t draw = read_int(debug_, "options.draw");
        // The drawing mode is |draw % 4|, always 0 to 3: 5 gives 1 and -6 gives 2.
        decoder_->set_debug_changes(static_cast<kavu::decoder::debug_changes>(std::llabs(draw % 4)));
        const bool on = read_int(debug_, "options.statistics") != 0;
        std::lock_guard l(mutex_);
        // Only a change of the statistics switch reschedules; the existing task is cancelled
        // before a new one may start.
        if (on == statistics_) return;
        statistics_ = on;
        if (task_ != -1) pelk::cancel_task(std::exchange(task_, -1));
        if (!on) return;
        auto* job = new stats_job{decoder_, stats_key_};
        try {
            // Runs on the decoder's scheduler: the first callback sends the statistics and
            // swallows its errors, and the second frees the job.
            pelk::schedule_task_on(&task_, 100, pelk::timer_after, decoder_->scheduler(),
                                   {[](void* p) { quietly([&] { send_stats(*static_cast<stats_job*>(p)); }); },
                                    [](void* p) { delete static_cast<stats_job*>(p); }, job});
        } catch (...) {
            // On a scheduling failure the task never took the job, so it is freed here and the
            // error rethrown; notify swallows it.
            delete job;
            task_ = -1;
            throw;
        }
    }

    // The event carries name/int32 pairs and their count, sent under the runner's key; without a
    // host nothing is sent.
    static void send_stats(stats_job& job) {
        std::map<std::string, int32_t> stats;
        job.decoder->get_stats(stats);
        netbuf packet;
        for (const auto& [name, value] : stats) {
            pelk::netbuf_push_string(packet, name);
            pelk::netbuf_push_int32(packet, value);
        }
        pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(stats.size()));
        plugin_abi::host* host = plugin::host();
        if (!host) return;
        // The host copies the packet.
        host->send_event(&plugin::string_reader_table, &job.key, packet.handle());
    }

    // Safe to repeat: exchange leaves -1, so a second call cancels nothing.
    void stop_task() {
        std::lock_guard l(mutex_);
        if (task_ != -1) pelk::cancel_task(std::exchange(task_, -1));
    }

    plugin::state debug_;
    std::mutex mutex_;
    pelk::refc_obj<view_runner> runner_;  // guarded by mutex_
    pelk::refc_obj<kavu::decoder> decoder_;
    bool statistics_ = false;  // guarded by mutex_
    int64_t task_ = -1;        // guarded by mutex_
    std::string stats_key_;
};

// active_view_ is bound to the session's view counter and only attached in alive; shortcut_marks_
// is the socket's per-kind record of shortcut metrics.
view_runner::view_runner(desktop_socket& socket, const pelk::refc_obj<kavu_transport_rec_rev>& stream)
    : session_(&socket.session()),
      transport_(stream),
      active_view_(&socket.session().view_count),
      id_(next_view_id.fetch_add(1) + 1),
      shortcut_marks_(socket.shortcut_marks()) {}

// start runs before the runner is handed out; if it throws, the only reference is dropped with the
// exception.
pelk::refc_obj<sink> view_runner::create(desktop_socket& socket,
                                         const pelk::refc_obj<kavu_transport_rec_rev>& stream) {
    pelk::refc_obj<view_runner> runner(new view_runner(socket, stream));
    runner->start();
    return pelk::refc_obj<sink>(runner.get());
}

// Each shared member is stored under mutex_ because decoder() and closed read them under it. A
// missing view node throws before any of them exists.
void view_runner::start() {
    socket_session& session = *session_;
    view_ = plugin::state(session.child("view.id_" + std::to_string(id_)));
    if (!view_) throw pelk::error_in("view node");
    view_.set_text("state", "created", 0);
    view_.set_text("type", "view", 0);

    auto decoder = pelk::make_refc<kavu::decoder>(kavu::decoder::transport_ref(this));
    {
        std::lock_guard l(mutex_);
        decoder_ = decoder;
    }

    auto requests = pelk::make_refc<options_state_callback>(decoder->scheduler(), this);
    requests->set_node(view_.node());
    {
        std::lock_guard l(mutex_);
        requests_ = requests;
    }
    // Only these request names reach handle.
    for (const char* name : {"stop", "quality", "request_control", "refresh", "monitor", "desktop_driver", "focus",
                             "unicode", "clipboard", "type_clipboard"})
        requests->register_callback(name);

    plugin_abi::host* host = plugin::host();
    if (!host) throw pelk::error_in("host");
    plugin::state root(host->root_state());
    auto debug = pelk::make_refc<debug_options>(root.child("debug"), this, decoder);
    {
        std::lock_guard l(mutex_);
        debug_ = debug;
    }
    debug->start();

    const plugin::state& values = session.root();
    // Viewer control stays on unless the setting is exactly "true"; keyboard state is only
    // configured when lock tracking is flagged on.
    if (values.get_text("desktop.view_control") != "true") decoder->set_control_view(false);
    const bool clipboard_view = values.get_text("desktop.clipboard_view") == "true";
    if (track_locks.get()) decoder->set_send_keyboard_state(values.get_text("desktop.send_keyboard_state") == "true");
    enable_clipboard(clipboard_view, false);
}

// Each tear-down step runs on its own, so a failure in one does not skip the rest.
view_runner::~view_runner() {
    quietly([&] { view_.set_text("state", "deleted", 0); });
    quietly([&] { active_view_.detach(); });
    quietly([&] { session_->report_control(false); });
}

pelk::refc_obj<kavu::decoder> view_runner::decoder() const {
    std::lock_guard l(mutex_);
    return decoder_;
}

// ---- transport

void view_runner::send(netbuf& bytes) {
    // Works on a copy of the transport; with none, the send throws.
    auto t = transport_;
    if (!t) throw pelk::error_in("send");
    t->send(bytes);
}

// Received packets are recorded by the socket's recording wrapper; what the
// decoder records here is its own (the pixel format it switched to).
void view_runner::record(netbuf& bytes) {
    if (auto t = transport_) t->record(bytes);
}

// Members are taken out under the lock and closed outside it: the decoder first, then the
// transport, then the request callbacks, which are unregistered and then dropped to release their
// hold on the runner, then the debug watcher. A repeated call finds them empty and only repeats
// the transport close and the pause removal.
void view_runner::closed() {
    pelk::refc_obj<kavu::decoder> decoder;
    pelk::refc_obj<options_state_callback> requests;
    pelk::refc_obj<debug_options> debug;
    {
        std::lock_guard l(mutex_);
        decoder = std::exchange(decoder_, {});
        requests = std::exchange(requests_, {});
        debug = std::exchange(debug_, {});
    }
    auto stream = transport_;
    if (decoder) quietly([&] { decoder->close(); });
    if (stream) quietly([&] { stream->closed(); });
    if (requests) {
        quietly([&] { requests->unregister_all(); });
        requests->drop();
    }
    if (debug) quietly([&] { debug->stop(); });
    quietly([&] { (void)view_.remove("pause"); });
}

// Does nothing without a host session; title and text are translated through the host with a "[]"
// prefix.
void view_runner::user_message(const std::string& text) {
    if (!session_->host_session()) return;
    plugin_abi::host* host = plugin::host();
    veskjson::element argument;
    auto& members = argument.set_object();
    members["title"] = text_value(plugin::translate_via_host(host, "desktop", "[]Remote desktop"));
    members["text"] = text_value(plugin::translate_via_host(host, "desktop", "[]" + text));
    (void)session_->root().call("message.async", argument, 1);
}

pelk::refc_obj<pelk_abi::image_frame_ifc> view_runner::create_frame(const pelk_abi::Size& size,
                                                                     kavu::input_event_ifc* input) {
    // Image names join runner id and a per-runner counter: runner 3's second image is "3_2".
    const std::string name = std::to_string(id_) + "_" + std::to_string(images_.fetch_add(1) + 1);
    pelk::refc_obj<kavu::input_event_ifc> keep_input;
    // keep_input holds a reference to the input for the whole call.
    if (input) keep_input = pelk::refc_obj<kavu::input_event_ifc>(input);
    auto host_session = session_->host_session();
    if (!host_session) throw pelk::error_in("create_image");
    pelk_abi::image_frame_ifc* image =
        host_session->create_image(&plugin::string_reader_table, &name, size.w, size.h, input);
    if (!image) throw pelk::error_in("create_image");
    // Only frames that take input are published as the view's "image".
    if (input) {
        veskjson::element value;
        auto& o = value.set_object();
        o["path"] = text_value(name);
        o["w"] = int_value(size.w);
        o["h"] = int_value(size.h);
        view_.set("image", value, 0);
    }
    return pelk::refc_obj<pelk_abi::image_frame_ifc>(image);
}

void view_runner::focus_area(const pelk_abi::Rect& area) {
    veskjson::element value = rect_value(area);
    // "whole" is 1 only when the area equals the desktop size stored by the last update_monitors.
    const bool whole = area.x == desktop_.x && area.y == desktop_.y && area.w == desktop_.w && area.h == desktop_.h;
    (*value.object_ptr())["whole"] = int_value(whole ? 1 : 0);
    view_.set("focus", value, 0);
}

void view_runner::monitors(const pelk_abi::Size& size, const kavu::desktop_regions& regions) {
    update_monitors(size, regions);
}

void view_runner::black_screen(bool on) { view_.set_bool("black", on, 0); }

void view_runner::desktop_driver(int32_t id) { view_.set_text("desktop_driver", kavu::capture_method_to_string(id), 0); }

void view_runner::server_name(const std::string& name) { view_.set_text("server_name", name, 0); }

void view_runner::keyboard_state(const std::map<uint32_t, bool>& keys) {
    // Each key is stored as its own child, "keyboard_state.k_<code>".
    for (const auto& [key, down] : keys) view_.set_bool("keyboard_state.k_" + std::to_string(key), down, 0);
}

void view_runner::keyboard_mode(bool unicode_keys, bool unicode_clipboard, int32_t mode, bool in_use) {
    veskjson::element value;
    auto& o = value.set_object();
    o["keyboard"] = int_value(unicode_keys ? 1 : 0);
    o["clipboard"] = int_value(unicode_clipboard ? 1 : 0);
    o["enabled"] = int_value(in_use ? 1 : 0);
    o["mode"] = text_value(kavu::decoder::keyboard_mode_to_string(mode));
    view_.set("unicode", value, 0);
}

void view_runner::clipboard_enabled(bool on) { view_.set_bool("clipboard", on, 0); }

void view_runner::control_view(bool on) { view_.set_bool("control_view", on, 0); }

void view_runner::shortcut_event(const int32_t& code) { on_shortcut(code); }

// ---- sink

void view_runner::close() {
    if (auto d = decoder()) d->close();
}

void view_runner::received(netbuf& bytes) {
    if (auto d = decoder()) d->received(bytes);
}

bool view_runner::alive() {
    view_log.log("alive");
    // Marks this view as the session's last one and attaches it to the active-view counter before
    // starting the decoder's profile.
    session_->set_text("last", "view.id_" + std::to_string(id_), 0);
    (void)active_view_.attach(session_->node(), "active_view");
    session_->report_control(false);
    if (auto d = decoder()) d->profile().start();
    return true;
}

std::string view_runner::ioctl(const std::string& name, const std::string& input) {
    if (name == "direct_keys") {
        if (auto d = decoder()) d->set_direct_keys(input);
    } else if (name == "remote_control_enable" || name == "remote_control_disable") {
        view_.set_bool("control", name == "remote_control_enable", 0);
    } else if (name == "remote_stream_pause") {
        int32_t reason = 0;
        // A malformed packet still stores reason 0.
        if (!packet_int32(input, reason)) reason = 0;
        view_.set_int("pause", reason, 0);
    } else if (name == "remote_stream_play") {
        (void)view_.remove("pause");
    } else if (name == "local_user_active" || name == "local_user_pasive") {
        view_.set_bool("user_active", name == "local_user_active", 0);
    } else if (name == "desktop_driver_up") {
        view_.set_text("desktop_driver_text", input, 0);
    } else if (name == "quality") {
        set_quality(input);
    } else if (name == "res_black_screen") {
        int32_t value = 0;
        // Zero and malformed values are not stored.
        if (packet_int32(input, value) && value != 0) view_.set_int("res_black_screen", value, 0);
    } else if (name == "clipboard") {
        enable_clipboard(input == "true", false);
    } else {
        view_log.log_str("unknown ioctl %1%", name);
    }
    return {};
}

void view_runner::read_shortcuts(const std::string& name, settings_ifc*) {
    if (name != "read_shortcuts") view_log.log_str("unknown ioctl %1%", name);
}

// ---- requests

void view_runner::handle(const std::string& name, const veskjson::element& argument) {
    // The decoder is fetched once per request; every exception is swallowed so a bad request
    // cannot fail the callback.
    try {
        auto d = decoder();
        if (name == "stop") {
            if (d) d->close();
        } else if (name == "request_control") {
            if (control_allowed())
                send_command(text_or_empty(argument) == "compatibility" ? "req_control_f12" : "req_control", nullptr);
            else
                kavu_view_log.log("control not allowed");
        } else if (name == "quality") {
            set_quality(text_or_empty(argument));
        } else if (name == "refresh") {
            if (d) d->refresh(false);
        } else if (name == "monitor") {
            int64_t n = -1;
            // A non-integer or out-of-range argument becomes -1.
            if (!argument.get_int(n) || n < INT32_MIN || n > INT32_MAX) n = -1;
            select_monitor_request(static_cast<int32_t>(n));
        } else if (name == "desktop_driver") {
            int64_t n = -1;
            // Sent only when the peer handles driver changes and the number lies in 0..9.
            if (session_->caps()->handles_desktop_driver && argument.get_int(n) && n >= 0 && n <= 9) {
                const int32_t driver = static_cast<int32_t>(n);
                send_command("desktop_driver", &driver);
            }
        } else if (name == "focus") {
            std::map<std::string, std::string> members;
            // A non-map argument is ignored; missing or non-decimal members count as 0.
            if (!plugin::element_to_string_map(argument, members)) return;
            auto member = [&](const char* key) {
                auto it = members.find(key);
                return it == members.end() ? 0 : decimal_or_zero(it->second);
            };
            if (d) d->set_focus_rect({member("x"), member("y"), member("w"), member("h")});
        } else if (name == "unicode") {
            std::map<std::string, std::string> members;
            (void)plugin::element_to_string_map(argument, members);
            // An absent "mode" is looked up as empty text, since operator[] inserts it.
            const auto mode = kavu::decoder::keyboard_mode_from_string(members["mode"]);
            if (d) d->set_keyboard_mode(static_cast<kavu::decoder::decoder_keyboard_mode>(mode));
        } else if (name == "clipboard") {
            std::string text;
            if (argument.get_string(text)) enable_clipboard(text == "true", true);
        } else if (name == "type_clipboard") {
            if (d) d->type_clipboard();
        }
    } catch (...) {
    }
}

// The value is pushed before the name, so the name pops first.
void view_runner::send_command(const std::string& name, const int32_t* value) {
    netbuf packet;
    if (value) pelk::netbuf_push_int32(packet, *value);
    pelk::netbuf_push_string(packet, name);
    session_->send_command(packet);
}

void view_runner::select_monitor_request(int32_t n) {
    // With exploded windows, position n is translated to the id published at "monitors.m_n.id",
    // e.g. n=1 sends the id stored for m_1; -1 is sent as is. An unreadable id sends nothing.
    if (flags::exploded_windows.get()) {
        int32_t id = -1;
        if (n != -1) {
            veskjson::element v;
            int64_t found = 0;
            if (!view_.get("monitors.m_" + std::to_string(n) + ".id", v) || !v.get_int(found) ||
                found < INT32_MIN || found > INT32_MAX) {
                kavu_view_log.log_int("BUG: invalid monitor selected: %1%", n);
                return;
            }
            id = static_cast<int32_t>(found);
        }
        send_command("select_monitor", &id);
    } else if (flags::monitor_shortcuts.get()) {
        select_monitor(n);
    } else {
        send_command("select_monitor", &n);
    }
}

void view_runner::set_quality(std::string name) {
    // "64k" and empty map to "best_quality", which becomes "best_quality_ZRLE" when the peer lacks
    // req_show_hi_color; the node shows the final name.
    if (name == "64k" || name.empty()) name = "best_quality";
    if (name == "best_quality" && !session_->caps()->req_show_hi_color) name = "best_quality_ZRLE";
    if (auto d = decoder()) d->select_quality(name);
    view_.set_text("quality", name, 0);
}

void view_runner::enable_clipboard(bool enabled, bool notify) {
    // Enabling also needs "desktop.clipboard" to be "true"; disabling always goes through.
    if (enabled) enabled = session_->root().get_text("desktop.clipboard") == "true";
    if (auto d = decoder()) d->set_clipboard_enabled(enabled);
    session_->set_clipboard(true, enabled, notify);
}

void view_runner::select_monitor(int32_t n) {
    send_command("select_monitor", &n);
    session_->set_int("selected_monitor", n, 0);
}

bool view_runner::control_allowed() const { return session_->root().get_text("desktop.view_control") == "true"; }

// ---- shortcuts

void view_runner::on_shortcut(int32_t id) {
    const bool shortcuts = flags::monitor_shortcuts.get();
    const bool exploded = flags::exploded_windows.get();
    // With exploded windows, monitor shortcuts need more than one monitor.
    const bool monitors_usable = !exploded || monitor_count_ > 1;
    if (shortcuts && monitors_usable) {
        int32_t kind = -1;
        if (id >= 2 && id <= 4) kind = id;
        if (id >= 5 && id <= 13) kind = 5;
        if (kind >= 0 && shortcut_marks_ && !(*shortcut_marks_)[kind].exchange(true)) {
            static pelk::metric::stats_ifc* const metric = pelk::metric::stats_ifc_manager::get_enum(
                pelk::metric::get_manager(), "kavu.monitor_shortcuts", 6);
            metric->add(kind + 1, 1);
        }
    }
    if (id == 0 || id == 1) {
        view_log.log(id == 0 ? "invoking fullscreen event handler" : "invoking force host focus event handler");
        (void)session_->call(id == 0 ? "fullscreen_event" : "force_host_focus_event", veskjson::element(), 1);
        return;
    }
    if (id < 2 || id > 13 || !shortcuts || !monitors_usable) return;
    if (id == 2) view_log.log("invoking next monitor event handler");
    if (id == 3) view_log.log("invoking previous monitor event handler");
    if (id == 4) view_log.log("invoking all monitors event handler");
    if (id >= 5) view_log.log_int("invoking direct monitor selection %1% event handler", id - 4);
    if (exploded) {
        // Id 7 sends "2"; the all-monitors shortcut sends "-1".
        const std::string which = id == 2 ? "next" : id == 3 ? "prev" : id == 4 ? "-1" : std::to_string(id - 5);
        (void)session_->call("change_monitor", text_value(which), 1);
        return;
    }
    // No selected monitor (or an unreadable one) counts as all monitors.
    int32_t s = -1;
    veskjson::element v;
    int64_t selected = 0;
    if (session_->get("selected_monitor", v) && v.get_int(selected) && selected >= INT32_MIN &&
        selected <= INT32_MAX)
        s = static_cast<int32_t>(selected);
    const int32_t c = monitor_count_;
    if (id == 2) {
        // With c = 3: s = 1 moves to 2, while s = 2 or -1 does nothing.
        if (s >= 0 && s + 1 < c) select_monitor(s + 1);
    } else if (id == 3) {
        if (s >= 1 && s < c) select_monitor(s - 1);
    } else if (id == 4) {
        // Only leaves a selected monitor; already showing all does nothing.
        if (s >= 0) select_monitor(-1);
    } else {
        const int32_t m = id - 5;
        // Id 7 selects monitor 2 when c > 2 and it is not already selected.
        if (m != s && m < c) select_monitor(m);
    }
}

// ---- monitors

void view_runner::update_monitors(const pelk_abi::Size& size, const kavu::desktop_regions& reported) {
    // desktop_ is later compared against in focus_area.
    desktop_ = {0, 0, size.w, size.h};
    struct entry {
        kavu::desktop_region region;
        std::string name;
    };
    std::vector<entry> list;
    for (size_t i = 0; i < reported.regions.size(); ++i)
        list.push_back({reported.regions[i], i < reported.names.size() ? reported.names[i] : "m_" + std::to_string(i)});

    std::map<std::string, int32_t> ids;
    // With exploded windows and several monitors, each name is matched against the session's
    // "monitors" array for its "id_". A missing name, an id outside the array or two monitors
    // sharing an id discards all ids and keeps the reported order; otherwise the list is sorted
    // left to right by x.
    if (flags::exploded_windows.get() && list.size() > 1) {
        std::set<int32_t> distinct;
        bool stopped = false;
        for (const auto& e : list) {
            veskjson::element monitors;
            (void)session_->get("monitors", monitors);
            const auto* array = monitors.array_ptr();
            const veskjson::element* match = nullptr;
            if (array)
                for (const auto& m : *array) {
                    const veskjson::element* n = m.find("name");
                    if ((n ? text_or_empty(*n) : std::string()) == e.name) {
                        match = &m;
                        break;
                    }
                }
            int64_t id = -1;
            const veskjson::element* id_value = match ? match->find("id_") : nullptr;
            if (!id_value || !id_value->get_int(id) || id < 0 || id >= static_cast<int64_t>(array->size())) {
                kavu_view_log.log_str("monitor %1% not found in JSON state 'desktop.monitors'", e.name);
                stopped = true;
                break;
            }
            ids[e.name] = static_cast<int32_t>(id);
            distinct.insert(static_cast<int32_t>(id));
        }
        if (stopped || distinct.size() < list.size())
            ids.clear();
        else
            std::sort(list.begin(), list.end(),
                      [](const entry& a, const entry& b) { return a.region.rect.x < b.region.rect.x; });
    }
    // Falls back to the list position when no ids were accepted.
    auto id_of = [&](size_t position, const std::string& name) -> int64_t {
        if (ids.empty()) return static_cast<int64_t>(position);
        auto it = ids.find(name);
        return it == ids.end() ? static_cast<int64_t>(position) : it->second;
    };

    veskjson::element size_value;
    auto& size_members = size_value.set_object();
    size_members["w"] = int_value(size.w);
    size_members["h"] = int_value(size.h);
    view_.set("size", size_value, 0);

    veskjson::element monitors;
    int32_t flagged = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const entry& e = list[i];
        veskjson::element m = rect_value(e.region.rect);
        auto& o = *m.object_ptr();
        // Flagged regions get r_0, r_1, ... in list order, matching the keys of the "regions"
        // object built below.
        if (e.region.flag) o["r"] = text_value("r_" + std::to_string(flagged++));
        o["s"] = int_value(e.region.flag);
        o["name"] = text_value(e.name);
        o["id"] = int_value(id_of(i, e.name));
        monitors.set_object()["m_" + std::to_string(i)] = std::move(m);
    }
    view_.set("monitors", monitors, 0);
    // monitor_count_ only changes when monitor shortcuts are flagged on.
    if (flags::monitor_shortcuts.get()) monitor_count_ = static_cast<int32_t>(list.size());

    kavu::desktop_regions working;
    for (const auto& e : list) working.regions.push_back(e.region);
    // Region offsets are relative to the flagged bounds: bounds x = -1920 and region x = 0 give x
    // 1920.
    const pelk_abi::Rect bounds = working.flagged_bounds();
    veskjson::element regions;
    bool unflagged = false;
    int32_t j = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const entry& e = list[i];
        if (!e.region.flag) {
            unflagged = true;
            continue;
        }
        veskjson::element r = rect_value(e.region.rect);
        auto& o = *r.object_ptr();
        // In 64 bits: a flagged region without pixels is left out of the
        // flagged bounds, so it may lie anywhere in int32, however far from
        // their origin.
        o["x"] = int_value(int64_t{e.region.rect.x} - bounds.x);
        o["y"] = int_value(int64_t{e.region.rect.y} - bounds.y);
        o["m"] = text_value("m_" + std::to_string(i));
        o["name"] = text_value(e.name);
        o["id"] = int_value(id_of(i, e.name));
        regions.set_object()["r_" + std::to_string(j++)] = std::move(r);
    }
    view_.set("regions", regions, 0);

    veskjson::element all_bounds;
    auto& b = all_bounds.set_object();
    b["monitors"] = rect_value(working.bounds());
    b["regions"] = rect_value(bounds);
    view_.set("bounds", all_bounds, 0);
    // "stream_all" is true only when every region is flagged.
    if (show_all_monitors.get()) view_.set_bool("stream_all", !unflagged, 0);
    // Multimon also holds for a single monitor when region_streams_ is set.
    view_.set_bool("multimon", region_streams_ || list.size() > 1, 0);
    // "running" is set only after size, monitors, regions and bounds are published.
    view_.set_text("state", "running", 0);
}

} // namespace desktop
