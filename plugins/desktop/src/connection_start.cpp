// The one-time start of a connected desktop socket: the host's start options
// become restart checks, sharing, top-bar settings and the pointer image;
// then the socket settles after a short delay.

#include "pelk/clock.h"
#include "pelk/file.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/timer.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/flags.h"
#include "plugins/desktop/src/socket_services.h"

#include <filesystem>

namespace desktop {

namespace {

const pelk::logger desktop_log("desktop");

using options_map = std::map<std::string, std::string>;

// A missing key reads as "", so an absent option never equals a set value.
std::string value_of(const options_map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

void desktop_socket::start_connection() {
    {
        // started_ is tested and set under lock_, so only the first call proceeds and later calls
        // return at once.
        pelk::scoped_lock hold(lock_);
        if (started_) return;
        started_ = true;
    }
    desktop_log.write(0, "connected_and_running");
    const plugin::state& root = session_->root();
    options_map opts;
    root.get_map("app_on.connect.desktop", opts);

    auto host_session = session_->host_session();
    // Restart is blocked when operator mode is on and a host session exists that reports is_desk.
    const bool restart_blocked = flags::rnr_in_operator_mode.get() && host_session && host_session->is_desk() != 0;
    // The rules apply in order: headless strips show, admin and restart; admin=restart keeps an
    // explicit restart and drops admin, or else asks for restart=check; a block or norestart=all
    // also disables restart on the socket; norestart=true only strips the options.
    if (value_of(opts, "headless") == "true") {
        opts.erase("show");
        opts.erase("admin");
        opts.erase("restart");
    }
    if (value_of(opts, "admin") == "restart") {
        if (opts.count("restart"))
            opts.erase("admin");
        else
            opts["restart"] = "check";
    }
    if (restart_blocked || value_of(opts, "norestart") == "all") {
        set_restart_allowed(false);
        opts.erase("restart");
        opts.erase("admin");
    }
    if (value_of(opts, "norestart") == "true") {
        opts.erase("restart");
        opts.erase("admin");
    }
    // A remaining restart forces show and control; for example, {admin: restart} becomes
    // restart=check, show=true and control=true.
    if (opts.count("restart")) {
        const std::string r = opts["restart"];
        opts["show"] = "true";
        opts["control"] = "true";
        desktop_log.log_str("checking restart: %1%", r);
        if (!r.empty()) {
            // Restart is enabled unless the value is "begin" and the other side's caps lack
            // handles_restart; enable_restart is called only when it is set.
            if (session_->caps()->handles_restart || r != "begin") {
                if (auto& enable = services().enable_restart) enable(*this);
            } else {
                desktop_log.write(0, "other side does not handle restart - ignoring command");
            }
        }
    }

    options_map start;
    root.get_map("desktop.start", start);
    const bool invitation = flags::invitation.get();
    // With invitation on, a "cmd_read" entry in desktop.start suppresses sharing even when show
    // was asked for.
    const bool share = opts.count("show") && !(invitation && start.count("cmd_read"));
    if (share) {
        options_map stream;
        const std::string color = value_of(opts, "color");
        // Under invitation with best_quality_default on, best_quality is true unless color is
        // high_speed or ZRLE_8; otherwise it is true only for 64k or no color and left unset for
        // other colors.
        if (invitation && flags::best_quality_default.get())
            stream["best_quality"] = color != "high_speed" && color != "ZRLE_8" ? "true" : "false";
        else if (color == "64k" || color.empty())
            stream["best_quality"] = "true";
        if (opts.count("control") && opts["control"] != "disable") stream["control"] = "true";
        if (opts.count("monitor")) stream["select_monitor"] = opts["monitor"];
        start_streaming(options_map(stream));
    }

    if (opts.count("hidetopbar")) session_->root().set_text("topbar.hide", opts["hidetopbar"], 0);
    if (opts.count("topbarpos")) session_->root().set_text("topbar.position", opts["topbarpos"], 0);
    // desktop.ready is written only after streaming and the top-bar settings are applied.
    session_->root().set_int("desktop.ready", 1, 0);

    if (flags::pointer_image.get()) {
        host_session = session_->host_session();
        if (host_session && host_session->is_desk() != 0) {
            std::string file;
            if (session_->root().get_string("desktop.whiteboard_file", file)) {
                try {
                    set_whiteboard_file(file);
                    if (session_->caps()->handles_pointer_image) {
                        // The packet is pushed as image, then file name, then "pointer_image"; any
                        // failure while reading or sending is only logged.
                        netbuf image;
                        pelk::read_file_to_netbuf(file, image, 65536);
                        netbuf packet;
                        pelk::netbuf_push_netbuf(packet, image);
                        pelk::netbuf_push_string(packet, std::filesystem::path(file).filename().string());
                        pelk::netbuf_push_string(packet, "pointer_image");
                        send_command(packet);
                    }
                } catch (...) {
                    desktop_log.write(0, "error reading the pointer file");
                }
            }
        }
    }
    // The settle timer is armed on every path that got past the started_ check.
    arm_settle_timer();
}

void desktop_socket::arm_settle_timer() {
    // Admin sessions wait 2000 ms and others 400 ms, counted from the current tick.
    const int64_t delay = session_->get_text("remote.is_admin") == "true" ? 2000 : 400;
    pelk::fut<int> due;
    {
        pelk::scoped_lock hold(lock_);
        // The timer handle is stored under lock_, where settle later clears it.
        pelk::make_timer_fut(&due, pelk::tick_ms() + delay, &settle_timer_);
    }
    // self holds a reference to the socket until the timer's task runs settle on the socket's
    // executor.
    pelk::refc_obj<desktop_socket> self(this);
    pelk::pcall(executor_.get_scheduler(), [self](int) { self->settle(); }, due);
}

void desktop_socket::settle() {
    {
        pelk::scoped_lock hold(lock_);
        // settle_timer_ is zeroed under lock_ before start_ is completed with 0.
        settle_timer_ = 0;
    }
    start_.set_value(0);
}

} // namespace desktop
