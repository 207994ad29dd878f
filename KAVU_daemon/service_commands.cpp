/*
 * Runs the check, delete_instance and version commands and finds the sessions folder, which a test
 * can override under a mutex.
 */
#include "KAVU_daemon/service_commands.h"

#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/package_process.h"
#include "KAVU_daemon/safe_id.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"

#include <mutex>

namespace daemon_impl {

namespace {

const pelk::logger lg("daemon_service");

std::mutex override_mutex;
std::string sessions_override;  // guarded by override_mutex

} // namespace

std::string sessions_dir() {
    {
        std::lock_guard lock(override_mutex);
        // A non-empty override wins. The lock is released before the default is computed.
        if (!sessions_override.empty()) return sessions_override;
    }
    // Computed on the first call made without an override and kept for the process's life.
    static const std::string dir = pelk::get_dir_name(pelk::get_exe_path()) + "/sessions";
    return dir;
}

namespace detail {
void set_sessions_dir(const std::string& dir) {
    std::lock_guard lock(override_mutex);
    sessions_override = dir;
}
} // namespace detail

bool service_check(const std::string& package_id) {
    if (!is_safe_id(package_id)) throw daemon_client::make_error("unsafe id", 370);
    return daemon_service::installation::get().is_package_installed(package_id);
}

void service_delete_instance(const std::string& instance_id) {
    if (!is_safe_id(instance_id)) throw daemon_client::make_error("unsafe id", 684);
    PELK_LOG_ARG(lg, str, "got delete: %1%", instance_id);
    const std::string record = record_path_of(instance_id);
    // The record must exist and be a regular file, not a folder.
    if (!exists(record) || !is_file(record)) throw daemon_client::make_error("instance does not exist", 689);
    delete_file(record);
    // The owner note goes with its record.
    delete_record_files(record);
}

std::string service_version(int64_t& version, std::string& info, std::string* runtime) {
    version = 1;
    info = std::string("Compiled date ") + __DATE__;
    if (runtime) *runtime = daemon_service::installation::get().runtime_dir();
    // Each flag counts only when every earlier one is set. For example, raise_version_3 and
    // assert_locked set but setup_timeout not gives "1,2,3,4".
    if (!daemon_flags::raise_version_3.get()) return "1,2";
    if (!daemon_flags::assert_locked.get()) return "1,2,3";
    if (!daemon_flags::setup_timeout.get()) return "1,2,3,4";
    return "1,2,3,4,5";
}

} // namespace daemon_impl
