/*
 * Watches the sessions folder and turns bursts of change events into one instance scan. The first
 * event arms a timer of sessions_debounce_ms on the service executor, and later events only add to
 * the count. The timer's handler clears the count and scans if any event arrived.
 */
#include "KAVU_daemon/sessions_watch.h"

#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/service.h"
#include "KAVU_daemon/service_commands.h"
#include "pelk/clock.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/ptask.h"
#include "pelk/timer.h"

namespace daemon_impl {

namespace {

const pelk::logger lg("sessions_change");

void create_folder(const std::string& path) {
    try {
        pelk::create_directory(path);
    } catch (const pelk::exception& e) {
        log_args(lg, "error: %1%", e.message());
    } catch (...) {
        PELK_LOG(lg, "error: NA");
    }
}

} // namespace

// A missing path is recreated, and the event then fails with error_in without touching the count.
void sessions_change_cb::changed(const std::string& path) {
    if (!pelk::file_exists(path)) {
        create_folder(path);
        throw pelk::error_in("changed");
    }
    // Only the event that takes the count from 0 arms the timer. Three events in one window see
    // counts 0, 1 and 2 and arm one timer.
    if (pending_.fetch_add(1) != 0) return;
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, pelk::tick_ms() + sessions_debounce_ms, nullptr);
    pelk::pcallm(service_scheduler(), pelk::refc_obj<sessions_change_cb>(this), &sessions_change_cb::on_timer, due);
}

void sessions_change_cb::watch_failed(const std::string& path) {
    if (daemon_flags::recreate_folder.get() && path == sessions_dir() && !pelk::file_exists(path)) create_folder(path);
}

void sessions_change_cb::on_timer(int) {
    // exchange clears the count, so any later event opens a new window.
    if (pending_.exchange(0) != 0) service::get().scan_instances();
}

void watch_sessions() {
    pelk::refc_obj<sessions_change_cb> cb(new sessions_change_cb);
    // The notifier is built on the first call only and kept for the life of the process.
    static pelk::fs_notifier_ex* const notifier = new pelk::fs_notifier_ex(cb, -1);
    const std::string folder = sessions_dir();
    create_folder(folder);
    notifier->add(folder, 0);
}

} // namespace daemon_impl
