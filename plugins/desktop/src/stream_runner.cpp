/*
 * Runs one desktop stream. stream_runner sits between a kavu transport and an in-process kavu
 * encoder: the socket feeds received bytes into the encoder, the encoder's output goes out through
 * the transport, and the runner keeps, applies and publishes the encoder settings on a
 * "stream.id_N" state node. create_stream_runner constructs it and then calls init, which creates
 * the encoder, registers option callbacks and subscribes to connection status. alive publishes
 * pending settings and starts the encoder, and closed tears down the callbacks and the transport.
 * Settings change through ioctl, option callbacks, control and clipboard requests and link status;
 * each marks the runner dirty under mutex_ and then publishes.
 */
#include "plugins/desktop/src/stream_runner.h"

#include "KAVU/encoder.h"
#include "KAVU/names.h"
#include "drivers/linux_resolution_manager.h"
#include "flag/item.h"
#include "pelk/child_process.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/common/translator.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/socket_session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace desktop {

namespace {

// When set, the constructor creates a request_guard, and request_control then handles the user's
// answer asynchronously instead of blocking on it.
flag::item control_in_fut_flag("2024-02-10 VAVUVAZEV-6540 handle desktop control request in fut", false);

const pelk::logger runner_log("stream_runner");
const pelk::logger streaming_log("streaming");
const pelk::logger lock_log("lock computer");
const pelk::logger control_log("control request");
const pelk::logger resolution_log("optimize_resolution");

// Guards lock_program_path, which set_lock_program swaps and lock_computer copies before running
// it.
std::mutex lock_program_mutex;
std::string lock_program_path = "/bin/loginctl";  // guarded by lock_program_mutex

// runner_ids gives each runner a distinct id starting at 1; live_runners counts runners whose
// live_ member exists.
std::atomic<int32_t> runner_ids{0};
std::atomic<int32_t> live_runners{0};

// Fills a two-argument pattern, %1% with a and %2% with b, and writes it at level 0.
void log2(const pelk::logger& log, const char* pattern, const std::string& a, const std::string& b) {
    pelk::runtime_format line(pattern);
    line.add(a).add(b);
    log.write(0, line.str());
}

// Order matters: entry i names the field at index i of bool_field's pointer table, so both lists
// must change together.
const char* const bool_names[] = {"control_keyboard", "control_mouse",    "control_clipboard", "accept_whiteboard",
                                  "clipboard_notify", "clipboard_accept", "disable_background", "disable_effects",
                                  "disable_font_smoothing", "disable_aero", "disable_hwacc",   "disable_win8",
                                  "disable_mag",      "disable_alpha",    "disable_local",     "use_win95power"};

// Maps a setting name to the matching bool member of s, or to null when the name is not a bool
// setting; ioctl uses the null result to try the other setting kinds.
bool* bool_field(kavu::encoder_settings& s, const std::string& name) {
    bool* fields[] = {&s.control_keyboard, &s.control_mouse,    &s.control_clipboard,     &s.accept_whiteboard,
                      &s.clipboard_notify, &s.clipboard_accept, &s.disable_background,    &s.disable_effects,
                      &s.disable_font_smoothing, &s.disable_aero, &s.disable_hwacc,       &s.disable_win8,
                      &s.disable_mag,      &s.disable_alpha,    &s.disable_local,         &s.use_win95power};
    for (size_t i = 0; i < std::size(bool_names); ++i)
        if (name == bool_names[i]) return fields[i];
    return nullptr;
}

// Example: a rectangle at 10,20 of size 300 by 200 gives "x=10&y=20&w=300&h=200", the same form
// ioctl parses for select_region.
std::string region_text(const kavu::select_rect& r) {
    return "x=" + std::to_string(r.x) + "&y=" + std::to_string(r.y) + "&w=" + std::to_string(r.w) +
           "&h=" + std::to_string(r.h);
}

// Builds the JSON object stored under "options": bools as 0 or 1, black_screen only as whether it
// is set, and the driver by its string name.
veskjson::element published(const kavu::encoder_settings& s) {
    veskjson::element out;
    auto& o = out.set_object();
    // The cast only lets bool_field hand back pointers; the loop reads through them and writes
    // nothing.
    auto& copy = const_cast<kavu::encoder_settings&>(s);
    // Every name in bool_names has a field, so the dereference never sees null.
    for (const char* name : bool_names) o[name].set_int() = *bool_field(copy, name) ? 1 : 0;
    o["select_monitor"].set_int() = s.select_monitor;
    o["select_window"].set_int() = s.select_window;
    o["select_region"].set_string() = region_text(s.select_region);
    o["whiteboard_timeout"].set_int() = s.whiteboard_timeout;
    o["whiteboard_file"].set_string() = s.whiteboard_file;
    o["black_screen"].set_int() = s.black_screen.empty() ? 0 : 1;
    o["black_timeout"].set_int() = s.black_timeout;
    o["desktop_driver"].set_string() = kavu::capture_method_to_string(s.desktop_driver);
    return out;
}

// Indexed by the driver id given to desktop_driver; ids outside the list map to an empty name.
const char* const driver_display_names[] = {"Automatic",      "Polling",             "Hooks",
                                            "Mirror Driver",  "Code Injection",      "Desktop Duplication",
                                            "Desktop Stream", "Snapshot",            "Magnification"};

class stream_runner;

// Lets a pending consent answer find its runner only while it lives.
struct request_guard {
    // Shared through shared_ptr between the runner and any pending answer handler, so it outlives
    // the runner.
    std::mutex mutex;
    stream_runner* runner = nullptr;  // guarded by mutex; cleared at the last release
    // Set while a consent dialog is open, so a second request is refused until the answer arrives.
    bool requesting = false;          // guarded by mutex
};

// Is both the encoder's transport, carrying encoder output out and receiving encoder events, and a
// sink the desktop socket drives.
class stream_runner final : public kavu::encoder_ifc::transport, public sink {
public:
    // Handles the node's registered option callbacks; its reference to the runner lasts until
    // closed drops the callback.
    class options_state_callback final : public plugin::state_callback_proxy {
    public:
        explicit options_state_callback(stream_runner* runner) : runner_(runner) {}
        veskjson::element handle(const std::string& name, const veskjson::element& argument) override;

    private:
        pelk::refc_obj<stream_runner> runner_;
    };

    // Watches the root's "connection.status" value and forwards link changes to the runner;
    // add_ref and release go to its own reference count so the host can hold it.
    class have_connection_callback final : public pelk::refc_obj_class, public plugin_abi::state_notify_ifc {
    public:
        have_connection_callback(const plugin::state& node, stream_runner* runner) : node_(node), runner_(runner) {}
        void add_ref() override { pelk::refc_obj_class::add_ref(); }
        void release() override { pelk::refc_obj_class::release(); }
        int32_t notify(const pelk_abi::string_reader* key_table, const void* key) override;
        void subscribe() { node_.watch("connection.status", this, 1, 1); }
        void unsubscribe() { node_.watch("connection.status", this, 0, 0); }

    private:
        plugin::state node_;
        pelk::refc_obj<stream_runner> runner_;
    };

    stream_runner(socket_session& session, const pelk::refc_obj<kavu_transport>& carrier);
    ~stream_runner() override;
    // Construction steps that hand out references to this runner.
    void init();

    // kavu::encoder_ifc::transport
    void send(netbuf& bytes) override;
    void closed() override;
    void user_message(const std::string& text) override;
    void user_active(bool active) override;
    void reserved() override {}
    void black_screen_end(uint64_t* result) override;
    void desktop_driver(int32_t id) override;
    void elevated() override;
    void region(const pelk_abi::Rect& rect) override;
    void pause(const int32_t& reason) override;

    // sink
    void close() override;
    void received(netbuf& bytes) override;
    void get_settings(std::map<std::string, std::string>& out) override;
    std::string ioctl(const std::string& name, const std::string& input) override;
    bool alive() override;

    // Clears the guard's back pointer as the last reference goes, so an answer arriving later
    // finds no runner.
    bool on_last_release() override;

private:
    // hold must be a lock on mutex_; it is released while the node and the session are written.
    void publish_settings(pelk::scoped_lock& hold);
    void set_control(bool enable);
    void set_clipboard(bool enable, bool notify);
    void request_control(const std::string& name);
    std::string admin_call(const std::string& name, const std::string& input);
    void link_changed(bool up);
    pelk::refc_obj<kavu::encoder_ifc> encoder();

    // First in, last out: counts until every member is gone.
    struct live_count {
        live_count() { live_runners.fetch_add(1); }
        ~live_count() { live_runners.fetch_sub(1); }
    } live_;
    pelk::rec_mutex mutex_;
    // Holds the session's "active_stream" flag through active_streams, from init until the
    // destructor detaches it.
    plugin::shared_state_flag active_stream_;
    plugin::state node_;
    const int32_t id_;
    kavu::encoder_settings settings_;  // guarded by mutex_
    // Starts true so the first publication always happens.
    bool dirty_ = true;                // guarded by mutex_
    bool link_up_ = true;              // guarded by mutex_
    // Each publication takes the next number; the write step compares it against written_.
    uint64_t published_ = 0;           // guarded by mutex_; publications made
    // Orders the writes of publications made on different threads, so that
    // an older one never lands after a newer one.
    std::mutex write_mutex_;
    uint64_t written_ = 0;  // guarded by write_mutex_
    pelk::refc_obj<kavu_transport> transport_;  // guarded by mutex_
    pelk::refc_obj<kavu::encoder_ifc> encoder_;         // guarded by mutex_
    pelk::refc_obj<socket_session> session_;
    std::atomic<bool> started_{false};
    std::atomic<bool> elevated_{false};
    pelk::refc_obj<options_state_callback> options_callback_;      // guarded by mutex_
    pelk::refc_obj<have_connection_callback> connection_callback_;  // guarded by mutex_
    // Null unless the control flag was set at construction.
    std::shared_ptr<request_guard> guard_;

    friend class options_state_callback;
    friend class have_connection_callback;
};

// Ids are the counter plus one, so the first runner's node is "stream.id_1".
stream_runner::stream_runner(socket_session& session, const pelk::refc_obj<kavu_transport>& carrier)
    : active_stream_(&session.active_streams),
      id_(runner_ids.fetch_add(1) + 1),
      transport_(carrier),
      session_(&session) {
    node_ = plugin::state(session.child("stream.id_" + std::to_string(id_)));
    node_.set_text("state", "created", 0);
    node_.set_text("type", "stream", 0);
    // No filter source on this platform: both filters keep their defaults.
    for (const char* key : {"filter_apps", "filter_keys"}) {
        runner_log.log_str("filters: %1% not supported", key);
        log2(runner_log, "%2%: %1%", "", key);
    }
    if (control_in_fut_flag.get()) {
        guard_ = std::make_shared<request_guard>();
        guard_->runner = this;
    }
}

// Must run once, right after construction and before alive; create_stream_runner does so.
void stream_runner::init() {
    runner_log.log("creating in process encoder");
    {
        // The encoder is created outside mutex_ and only stored under it.
        pelk::refc_obj<kavu::encoder_ifc> created(new kavu::encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(this)));
        pelk::scoped_lock hold(mutex_);
        encoder_ = std::move(created);
    }
    pelk::refc_obj<options_state_callback> options(new options_state_callback(this));
    options->set_node(node_.node());
    {
        pelk::scoped_lock hold(mutex_);
        options_callback_ = options;
    }
    // stop and control are also broadcast under the session name plus ".desktop", but only when
    // the session has a name.
    options->register_callback("stop");
    options->register_callback("control");
    if (!session_->session_name().empty()) {
        options->broadcast("stop", session_->session_name() + ".desktop");
        options->broadcast("control", session_->session_name() + ".desktop");
    }
    for (const char* name : {"select_monitor", "local_whiteboard", "clipboard"}) options->register_callback(name);

    runner_log.log("alive");
    // Records this runner's node name as the session's "last" stream.
    session_->set_text("last", "stream.id_" + std::to_string(id_), 0);
    active_stream_.attach(session_->node(), "active_stream");
    session_->report_control(false);
    session_->show_host_message("started desktop showing.");

    // The watcher is stored before it subscribes, so closed can find and unsubscribe it even if a
    // notification arrives at once.
    pelk::refc_obj<have_connection_callback> watcher(new have_connection_callback(session_->root(), this));
    {
        pelk::scoped_lock hold(mutex_);
        connection_callback_ = watcher;
    }
    watcher->subscribe();
}

// Every step is wrapped so a failing host call cannot escape the destructor; a throw skips the
// remaining steps.
stream_runner::~stream_runner() {
    try {
        node_.set_text("state", "deleted", 0);
        active_stream_.detach();
        session_->report_control(false);
        session_->show_host_message("stopped desktop showing.");
    } catch (...) {
    }
}

bool stream_runner::on_last_release() {
    if (guard_) {
        std::lock_guard hold(guard_->mutex);
        guard_->runner = nullptr;
        if (guard_->requesting) runner_log.log("release while inside requesting ...");
    }
    return false;
}

// Throws when the encoder is unset, so alive, received, the "freeze" ioctl and the whiteboard
// callback fail instead of dereferencing null.
pelk::refc_obj<kavu::encoder_ifc> stream_runner::encoder() {
    pelk::scoped_lock hold(mutex_);
    if (!encoder_) pelk::throw_null_object();
    return encoder_;
}

// Does nothing when no setting changed. The encoder gets the settings under the lock, while the
// node write, the sharer clipboard flag and the region marker come after unlocking.
void stream_runner::publish_settings(pelk::scoped_lock& hold) {
    if (!dirty_) return;
    dirty_ = false;
    if (encoder_) encoder_->apply_settings(settings_);
    // Taken before the unlock: another thread may change them meanwhile.
    veskjson::element options = published(settings_);
    const bool clipboard_used = settings_.clipboard_accept || settings_.control_clipboard;
    const bool region = !(settings_.select_monitor == 0 && settings_.select_window == 0 &&
                          settings_.select_region == kavu::select_rect{});
    // Example: thread A takes sequence 4 and thread B takes 5. If B writes first, written_ becomes
    // 5 and A's older options are dropped at the check.
    const uint64_t sequence = ++published_;
    pelk::scoped_unlock unlocked(hold);
    {
        std::lock_guard order(write_mutex_);
        if (sequence < written_) return;
        written_ = sequence;
        node_.set("options", options, 0);
    }
    // Takes the session lock only after mutex_ is released, so the two locks are never held
    // together here.
    if (clipboard_used) {
        pelk::scoped_lock session_hold(session_->lock);
        session_->sharer_clipboard_used = true;
    }
    // Marks region_ once a monitor, window or region is selected; nothing here resets it.
    if (region) node_.set_int("region_", 1, 0);
}

// Publishes pending settings before starting, so the encoder starts with the latest ones. From
// then on, started_ makes ioctl publish each change at once.
bool stream_runner::alive() {
    {
        pelk::scoped_lock hold(mutex_);
        publish_settings(hold);
    }
    started_ = true;
    encoder()->start();
    return true;
}

// Copies the transport under the lock and sends outside it; once closed has emptied it, send
// throws.
void stream_runner::send(netbuf& bytes) {
    pelk::refc_obj<kavu_transport> carrier;
    {
        pelk::scoped_lock hold(mutex_);
        carrier = transport_;
    }
    if (!carrier) pelk::throw_null_object();
    carrier->send(bytes);
}

void stream_runner::closed() {
    // With the resolution flag on, restores the resolutions listed under "local.resolutions";
    // failures are logged, not thrown.
    if (flags::resolution_v4.get()) {
        veskjson::element list;
        const auto* entries = session_->get("local.resolutions", list) ? list.array_ptr() : nullptr;
        if (entries && !entries->empty()) {
            try {
                kavu_linux::get_resolution_manager()->change({}, *entries, false);
            } catch (const pelk::exception& e) {
                resolution_log.log_str("change_resolution failed: %1%", e.what());
            } catch (...) {
            }
        }
    }
    // Takes the transport and callbacks out under the lock. Each is then shut down outside it,
    // with errors ignored so every step runs.
    pelk::refc_obj<kavu_transport> carrier;
    pelk::refc_obj<have_connection_callback> watcher;
    pelk::refc_obj<options_state_callback> options;
    {
        pelk::scoped_lock hold(mutex_);
        std::swap(carrier, transport_);
        std::swap(watcher, connection_callback_);
        std::swap(options, options_callback_);
    }
    try {
        if (watcher) watcher->unsubscribe();
    } catch (...) {
    }
    try {
        if (options) options->unregister_all();
    } catch (...) {
    }
    try {
        if (carrier) carrier->closed();
    } catch (...) {
    }
    node_.remove("pause");
}

// Adds the "[]" prefix that the other translated texts also carry, before show_remote_message
// translates it.
void stream_runner::user_message(const std::string& text) { session_->show_remote_message("[]" + text); }

void stream_runner::user_active(bool active) {
    runner_log.log_bool("user active: %1%", active);
    node_.set_int("user_active", active ? 1 : 0, 0);
    session_->send_text_command(active ? "local_user_active" : "local_user_pasive");
}

// A null result counts as 0. The code is always sent back as "res_black_screen", and only a code
// of 0 clears black_screen and republishes.
void stream_runner::black_screen_end(uint64_t* result) {
    const uint64_t code = result ? *result : 0;
    runner_log.log_u64("black screen end:%1%", code);
    netbuf packet;
    pelk::netbuf_push_int64(packet, static_cast<int64_t>(code));
    pelk::netbuf_push_string(packet, "res_black_screen");
    session_->send_command(packet);
    if (code != 0) return;
    pelk::scoped_lock hold(mutex_);
    // Marks dirty only if a black screen was actually set.
    if (!settings_.black_screen.empty()) dirty_ = true;
    settings_.black_screen.clear();
    publish_settings(hold);
}

void stream_runner::desktop_driver(int32_t id) {
    // Ids outside 0 to 8 get an empty display name.
    std::string name = id >= 0 && id < static_cast<int32_t>(std::size(driver_display_names)) ? driver_display_names[id] : "";
    std::string text = name;
    // With the driver-name flag on, a non-empty local text under
    // "local.desktop_driver.values.<id>" replaces the display name sent to the peer.
    if (flags::driver_names.get()) {
        std::string local;
        if (session_->get_string("local.desktop_driver.values." + std::to_string(id), local) && !local.empty())
            text = local;
        pelk::runtime_format line("sending desktop_driver:%1%(%2%), txt:%3%");
        line.add(std::to_string(id)).add(name).add(text);
        runner_log.write(0, line.str());
    }
    netbuf packet;
    pelk::netbuf_push_int64(packet, id);
    pelk::netbuf_push_string(packet, text);
    pelk::netbuf_push_string(packet, "desktop_driver_up");
    session_->send_command(packet);
}

void stream_runner::elevated() {
    // The exchange makes only the first call announce; elevated_ stays set, and admin_call
    // requires it.
    if (elevated_.exchange(true)) return;
    session_->send_flag_command("handles", "elevated", true);
    session_->show_host_message("desktop streaming switched to administrative mode.");
}

void stream_runner::region(const pelk_abi::Rect& rect) {
    veskjson::element value;
    auto& o = value.set_object();
    o["x"].set_int() = rect.x;
    o["y"].set_int() = rect.y;
    o["w"].set_int() = rect.w;
    o["h"].set_int() = rect.h;
    node_.set("region", value, 0);
}

// -1 removes the pause entry, and any other reason, 0 included, is stored. send_stream_state
// reports every negative code as playing.
void stream_runner::pause(const int32_t& reason) {
    if (reason == -1)
        node_.remove("pause");
    else
        node_.set_int("pause", reason, 0);
    session_->send_stream_state(reason);
}

// Copies the encoder under the lock and closes it outside; does nothing when there is none.
void stream_runner::close() {
    pelk::refc_obj<kavu::encoder_ifc> enc;
    {
        pelk::scoped_lock hold(mutex_);
        enc = encoder_;
    }
    if (enc) enc->close();
}

void stream_runner::received(netbuf& bytes) { encoder()->received(bytes); }

// Starts from the public settings map and sets "control" only when both keyboard and mouse control
// are on.
void stream_runner::get_settings(std::map<std::string, std::string>& out) {
    pelk::scoped_lock hold(mutex_);
    out = settings;
    if (settings_.control_keyboard && settings_.control_mouse)
        out["control"] = "true";
    else
        out.erase("control");
}

// Action names are checked first and return at once. The rest are setting names that update
// settings_ and, once started, publish.
std::string stream_runner::ioctl(const std::string& name, const std::string& input) {
    if (name == "clipboard") {
        // Clipboard changes through ioctl are never announced to the peer, because notify is
        // false.
        set_clipboard(input == "true", false);
        return {};
    }
    if (name == "req_control" || name == "req_control_f12") {
        request_control(name);
        return {};
    }
    if (name == "stop") {
        close();
        return {};
    }
    if (name == "control") {
        set_control(input == "true");
        return {};
    }
    if (name == "freeze") {
        runner_log.log_str("initiating %1%", name);
        encoder()->refresh_driver();
        return {};
    }
    // Both reboot names go through admin_call and return its result.
    if (name == "proxy_reboot_init" || name == "req_reboot") return admin_call(name, input);

    const bool is_setting = bool_field(settings_, name) || name == "desktop_driver" || name == "whiteboard_timeout" ||
                            name == "select_monitor" || name == "black_timeout" || name == "select_window" ||
                            name == "whiteboard_file" || name == "black_screen" || name == "select_region";
    // update_settings changes nothing itself but still reaches the publish step.
    if (!is_setting && name != "update_settings") {
        runner_log.log_str("unknown ioctl %1%", name);
        return {};
    }
    if (is_setting) {
        log2(runner_log, "setting %1%:%2%", name, input);
        pelk::scoped_lock hold(mutex_);
        // Marks dirty only on a real change, so an unchanged value publishes nothing.
        auto store = [this](auto& field, const auto& value) {
            if (field != value) dirty_ = true;
            field = value;
        };
        if (bool* field = bool_field(settings_, name)) {
            store(*field, input == "true");
        } else if (name == "desktop_driver") {
            store(settings_.desktop_driver, kavu::capture_method_from_string(input));
        } else if (name == "whiteboard_timeout" || name == "select_monitor" || name == "black_timeout") {
            // An unparsable number stores -1.
            int32_t value = -1;
            try {
                value = pelk::string_to_int(input);
            } catch (...) {
            }
            store(name == "whiteboard_timeout" ? settings_.whiteboard_timeout
                  : name == "select_monitor"   ? settings_.select_monitor
                                               : settings_.black_timeout,
                  value);
        } else if (name == "select_window") {
            // A value the stream cannot read stores 0; a thrown stream error stores -1.
            int64_t value = 0;
            try {
                std::istringstream in(input);
                in >> value;
                if (in.fail()) value = 0;
            } catch (...) {
                value = -1;
            }
            store(settings_.select_window, value);
        } else if (name == "whiteboard_file") {
            store(settings_.whiteboard_file, input);
        } else if (name == "black_screen") {
            store(settings_.black_screen, input);
        } else {
            // Example: "x=-5&y=0&w=800&h=600" parses all four fields within the 16-bit ranges and
            // is stored. A missing field or x=40000 is logged and leaves the region unchanged.
            int x = 0, y = 0;
            unsigned w = 0, h = 0;
            if (std::sscanf(input.c_str(), "x=%d&y=%d&w=%u&h=%u", &x, &y, &w, &h) != 4) {
                runner_log.log_str("invalid format %1%", input);
                return {};
            }
            if (x < -32767 || x > 32767 || y < -32767 || y > 32767) {
                runner_log.log_str("invalid format %1% - pos", input);
                return {};
            }
            if (w > 32767 || h > 32767) {
                runner_log.log_str("invalid format %1% - size", input);
                return {};
            }
            store(settings_.select_region, kavu::select_rect{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                                             static_cast<uint16_t>(w), static_cast<uint16_t>(h)});
        }
    }
    // Before alive runs, changes only accumulate in settings_ and are published by alive.
    if (started_) {
        pelk::scoped_lock hold(mutex_);
        publish_settings(hold);
    }
    return {};
}

// Fails with "not admin" until elevated has run. For req_reboot, a translated notice and the
// caller's input precede the name. Returns "ok" on success and empty on any error.
std::string stream_runner::admin_call(const std::string& name, const std::string& input) {
    try {
        if (!elevated_) throw pelk::exception("not admin");
        netbuf packet;
        if (name == "req_reboot") {
            pelk::netbuf_push_string(packet, plugin::translate_via_host(plugin::host(), "desktop",
                                                                        "[]Vesk Raruz issued reboot ..."));
            packet.append_string(input);
        }
        pelk::netbuf_push_string(packet, name);
        encoder()->call_proxy_function(packet);
        return "ok";
    } catch (const pelk::exception& e) {
        log2(runner_log, "error calling %1%: %2%", name, e.what());
    } catch (...) {
        runner_log.log_str("error calling %1%: NA", name);
    }
    return {};
}

void stream_runner::set_control(bool enable) {
    runner_log.log_bool("enable control: %1%", enable);
    // Control is granted only when the session's "desktop.stream_control" is "true"; otherwise a
    // request to enable becomes a disable.
    if (enable && session_->root().get_text("desktop.stream_control") != "true") enable = false;
    {
        pelk::scoped_lock hold(mutex_);
        dirty_ = true;
        settings_.control_keyboard = settings_.control_mouse = settings_.control_clipboard = enable;
        // Whiteboard input is accepted only while control is off.
        settings_.accept_whiteboard = !enable;
        publish_settings(hold);
    }
    // The peer and the host are told after mutex_ is released.
    session_->send_text_command(enable ? "remote_control_enable" : "remote_control_disable");
    session_->report_control(enable);
}

void stream_runner::set_clipboard(bool enable, bool notify) {
    // Enabling is allowed only when the session's "desktop.clipboard" is "true".
    if (enable && session_->root().get_text("desktop.clipboard") != "true") enable = false;
    bool old = false;
    {
        pelk::scoped_lock hold(mutex_);
        old = settings_.clipboard_notify;
        dirty_ = true;
        settings_.clipboard_notify = settings_.clipboard_accept = enable;
        publish_settings(hold);
    }
    // Announces only when notify is set and the notify state actually changed.
    session_->set_clipboard(false, enable, notify && enable != old);
}

// Shows a consent dialog and enables control only on an object answer whose "action" is "ok".
void stream_runner::request_control(const std::string& name) {
    veskjson::element dialog;
    auto& d = dialog.set_object();
    d["title"].set_string() = "Request for control";
    d["text"].set_string() =
        name == "req_control"
            ? "Operator would like to remotely control your keyboard and mouse."
            : "Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be "
              "enabled to grant/revoke control.";
    d["expecting"].set_string() = "ok";

    auto accepted = [](const veskjson::element& answer) {
        if (answer.kind() != veskjson::element::object_kind) return false;
        const veskjson::element* action = answer.find("action");
        std::string text;
        return action && action->get_string(text) && text == "ok";
    };

    // Without a guard, the caller's task is blocked until the user answers.
    if (!guard_) {
        // Waits for the user on the caller's task.
        const veskjson::element answer = session_->call(name, dialog, 1).wait(-1, false);
        if (accepted(answer)) set_control(true);
        return;
    }
    {
        std::lock_guard hold(guard_->mutex);
        // Only one dialog at a time: a request made while one is open is dropped.
        if (guard_->requesting) {
            runner_log.log("already requesting control ...");
            return;
        }
        guard_->requesting = true;
    }
    pelk::fut<veskjson::element> answer;
    // If the call throws, requesting is cleared before rethrowing, so later requests are not
    // blocked.
    try {
        answer = session_->call(name, dialog, 1);
    } catch (...) {
        std::lock_guard hold(guard_->mutex);
        guard_->requesting = false;
        throw;
    }
    // The handler captures the guard rather than the runner, so a pending answer does not keep the
    // runner alive.
    plugin::when_answered(answer, [guard = guard_, accepted](const pelk::fut_arg<veskjson::element>& done) {
        pelk::refc_obj<stream_runner> runner;
        {
            std::lock_guard hold(guard->mutex);
            // Takes a reference only when the runner pointer is still set and try_add_ref
            // succeeds; otherwise the runner is treated as gone.
            if (guard->runner && guard->runner->try_add_ref()) {
                runner = pelk::refc_obj<stream_runner>(guard->runner);
                guard->runner->release();  // the binding above holds its own
            }
        }
        if (!runner) {
            control_log.log("runner already gone");
            std::lock_guard hold(guard->mutex);
            guard->requesting = false;
            return;
        }
        // Every outcome ends the request, a failed answer included.
        try {
            const bool ok = accepted(done.get());
            control_log.log_bool("result: %1%", ok);
            if (ok) runner->set_control(true);
        } catch (const pelk::exception& e) {
            control_log.log_str("error: %1%", e.what());
        } catch (...) {
        }
        std::lock_guard hold(guard->mutex);
        guard->requesting = false;
    });
}

// stop closes the encoder. For control and clipboard, the string "true" enables and any other
// string disables, and clipboard changes here are announced. select_monitor publishes at once, and
// unknown names are ignored. Always returns an empty element.
veskjson::element stream_runner::options_state_callback::handle(const std::string& name,
                                                                  const veskjson::element& argument) {
    std::string text;
    int64_t value = 0;
    if (name == "stop") {
        runner_->close();
    } else if (name == "control") {
        if (argument.get_string(text)) runner_->set_control(text == "true");
    } else if (name == "clipboard") {
        if (argument.get_string(text)) runner_->set_clipboard(text == "true", true);
    } else if (name == "select_monitor") {
        if (argument.get_int(value)) {
            pelk::scoped_lock hold(runner_->mutex_);
            if (runner_->settings_.select_monitor != value) runner_->dirty_ = true;
            runner_->settings_.select_monitor = static_cast<int32_t>(value);
            runner_->publish_settings(hold);
        }
    } else if (name == "local_whiteboard") {
        // Only the low byte of the value is passed on, and a zero low byte does nothing.
        if (argument.get_int(value) && (value & 0xff) != 0) runner_->encoder()->whiteboard(static_cast<int>(value & 0xff));
    }
    return {};
}

// Any status other than "down" counts as up. On an up-to-down transition, and only when
// "desktop.lock_no_net" is "true", the computer is locked on the scheduler pool instead of inside
// the notification.
int32_t stream_runner::have_connection_callback::notify(const pelk_abi::string_reader*, const void*) {
    try {
        std::string status;
        if (!node_.get_string("connection.status", status)) return 0;
        streaming_log.log_str("connection status changed: %1%", status);
        const bool up = status != "down";
        bool was_up = true;
        {
            pelk::scoped_lock hold(runner_->mutex_);
            // Swaps in the new state and keeps the old one, so only a real transition triggers the
            // lock.
            was_up = std::exchange(runner_->link_up_, up);
        }
        if (was_up && !up) {
            bool policy = false;
            try {
                policy = node_.get_text("desktop.lock_no_net") == "true";
            } catch (...) {
            }
            if (policy) pelk::pcall(pelk::scheduler_pool(), [] { return lock_computer(true); });
        }
        // Every status change reaches link_changed, which marks dirty only if the connected
        // setting differs.
        runner_->link_changed(up);
    } catch (...) {
    }
    return 0;
}

void stream_runner::link_changed(bool up) {
    pelk::scoped_lock hold(mutex_);
    if (settings_.connected != up) dirty_ = true;
    settings_.connected = up;
    publish_settings(hold);
}

} // namespace

// Rejects a null transport, then runs init before returning; the returned sink reference keeps the
// runner alive.
pelk::refc_obj<sink> create_stream_runner(socket_session& session,
                                          const pelk::refc_obj<kavu_transport>& transport) {
    if (!transport) pelk::throw_null_object();
    pelk::refc_obj<stream_runner> runner(new stream_runner(session, transport));
    runner->init();
    return pelk::refc_obj<sink>(runner.get());
}

// Counts runners whose live_ member still exists.
int32_t live_stream_runners() { return live_runners.load(); }

// Returns the previous path.
std::string set_lock_program(const std::string& path) {
    std::lock_guard hold(lock_program_mutex);
    return std::exchange(lock_program_path, path);
}

// Example: with add_session_id true and XDG_SESSION_ID set to 7, the arguments are "lock-session"
// and "7"; with it unset, only "lock-session".
std::vector<std::string> lock_arguments(bool add_session_id) {
    std::vector<std::string> args{"lock-session"};
    if (add_session_id)
        if (const char* id = std::getenv("XDG_SESSION_ID")) args.emplace_back(id);
    return args;
}

// Copies the path under its mutex and runs the program without holding it, passing 60 as the last
// argument to pelk::system. Only exit status 0 counts as success; any other status or error is
// logged and returns false.
bool lock_computer(bool add_session_id) {
    try {
        lock_log.log("locking...");
        std::string program;
        {
            std::lock_guard hold(lock_program_mutex);
            program = lock_program_path;
        }
        const int32_t status = pelk::system(program, lock_arguments(add_session_id), 60);
        if (status == 0) return true;
        lock_log.log_int("invalid return code: %1%", status);
    } catch (const pelk::exception& e) {
        lock_log.log_str("error: %1%", e.what());
    } catch (...) {
        lock_log.log("error: could not lock computer");
    }
    return false;
}

} // namespace desktop
