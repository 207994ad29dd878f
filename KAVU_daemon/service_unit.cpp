/*
 * Installs and removes the daemon as a systemd service. Without root, each path re-runs the
 * daemon's own command through pkexec, with --service-install or --service-remove. As root,
 * installing copies the installation's files, writes unit_text to unit_file_path, reloads systemd,
 * then enables and starts the service. Removing as root deletes the agent's bus service file,
 * stops the service and reloads systemd. A scheduled removal goes through pkexec even when already
 * root.
 */
#include "KAVU_daemon/service_unit.h"

#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_linux.h"
#include "pelk/child_process.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/logger.h"

#include <sys/stat.h>
#include <vector>

namespace daemon_service {

namespace {

// Seconds allowed for a pkexec run, which may wait for the user to authenticate, so it is longer
// than the systemctl allowance.
constexpr int64_t elevate_limit_s = 180;
constexpr int64_t systemctl_limit_s = 60;

// Joins the shell-quoted parts with single spaces, so an argument holding spaces stays one word on
// the unit's ExecStart line. An empty command gives an empty string.
std::string quoted_command(const std::vector<std::string>& command) {
    std::string out;
    for (const auto& part : command) {
        if (!out.empty()) out += ' ';
        out += pelk::shell_quote(part);
    }
    return out;
}

// pkexec runs the command's first element with the rest as its arguments.
void elevate(const std::vector<std::string>& command, int64_t seconds) {
    pelk::system("pkexec", command, seconds);
}

} // namespace

// The service's own work within the usual 1,024 descriptors, and the agents
// of as many as 256 local users, each at its bound.
constexpr int descriptor_limit = 1024 + 256 * daemon_impl::agent_descriptors_per_uid;

// service_name returns the unit's name and fills its argument with the display name, which is
// unused here. A returned name n gives /etc/systemd/system/n.service.
std::string unit_file_path() {
    std::string display;
    return "/etc/systemd/system/" + installation::get().service_name(display) + ".service";
}

// Only the display name filled by service_name is used here; it becomes the Description line.
std::string unit_text() {
    installation& inst = installation::get();
    std::string display;
    inst.service_name(display);
    // The service is restarted 10 s after any exit. It gets the descriptor bound above as
    // LimitNOFILE.
    return "[Unit]\n"
           "Description=" + display + "\n"
           "After=local-fs.target NetworkManager-wait-online.service network.target network-online.target dbus.service\n"
           "Wants=NetworkManager-wait-online.service network-online.target\n"
           "Requires=dbus.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + quoted_command(inst.daemon_command({"--service"}, true)) + "\n"
           "RestartSec=10s\n"
           "Restart=always\n"
           "LimitNOFILE=" + std::to_string(descriptor_limit) + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"
           "\n";
}

int32_t install_service_unit(const std::string&, const std::string&, const std::string&) {
    static const pelk::logger lg("install");
    installation& inst = installation::get();
    // This check comes before any elevation, so a disabled installation never prompts.
    if (!inst.daemon_v2_enabled()) {
        PELK_LOG(lg, "v2 not enabled");
        return unit_v2_disabled;
    }
    // The elevated run takes the root branch below, and this call returns 0 without waiting for
    // that run's result.
    if (!daemon_impl::is_root_process()) {
        PELK_LOG(lg, "not a root ... elevating");
        // The outcome shows only in the service a later check finds.
        elevate(inst.daemon_command({"--service-install"}, false), elevate_limit_s);
        return 0;
    }
    // Any failure while copying maps to unit_copy_failed, and the unit file is then not written.
    try {
        inst.install_files();
    } catch (...) {
        PELK_LOG(lg, "failed to copy service files");
        return unit_copy_failed;
    }
    try {
        std::string display;
        const std::string name = inst.service_name(display);
        PELK_LOG(lg, "installing daemon");
        const std::string path = unit_file_path();
        {
            // The inner block closes and releases the file before its mode is set.
            pelk::file f(path, pelk::file::write_new, true);
            f.write_string(unit_text());
            f.close();
        }
        // 0644 lets systemd and other users read the unit while only root writes it. A failure
        // raises errno_error, which ends as unit_install_failed.
        if (::chmod(path.c_str(), 0644) != 0) throw pelk::errno_error("install_service_unit", "chmod");
        // The reload must come before enable and start, or systemd would act without the new unit
        // file.
        daemon_impl::systemctl_daemon_reload();
        pelk::system("systemctl", {"enable", name}, systemctl_limit_s);
        pelk::system("systemctl", {"start", name}, systemctl_limit_s);
    } catch (...) {
        PELK_LOG(lg, "error occurred while trying to install service");
        return unit_install_failed;
    }
    return 0;
}

// A scheduled call that already runs as root still goes through pkexec. It uses the shorter
// systemctl allowance and has its own failure code.
int32_t remove_service_unit(bool scheduled) {
    static const pelk::logger lg("remove_service");
    installation& inst = installation::get();
    const std::vector<std::string> command = inst.daemon_command({"--service-remove"}, true);
    if (!daemon_impl::is_root_process() || scheduled) {
        const bool root = daemon_impl::is_root_process();
        if (!root) PELK_LOG(lg, "not a root ... elevating");
        try {
            // Only pelk::exception is caught here. The returned code tells a failed elevation from
            // a failed scheduled run.
            elevate(command, root ? systemctl_limit_s : elevate_limit_s);
        } catch (const pelk::exception& e) {
            daemon_impl::log_args(lg, "err: %1%", std::string(e.what()));
            return root ? unit_remove_scheduled_failed : unit_remove_elevate_failed;
        }
        return 0;
    }
    // A failure to delete the agent's bus service file is ignored.
    try {
        std::string dbus_name;
        pelk::delete_file(daemon_impl::agent_dbus_service_file(dbus_name));
    } catch (...) {
        // Already gone, or never written.
    }
    std::string display;
    try {
        // A stop failure is only logged, so the reload still runs.
        pelk::system("systemctl", {"stop", inst.service_name(display)}, systemctl_limit_s);
    } catch (const pelk::exception& e) {
        daemon_impl::log_args(lg, "cannot stop: %1%", std::string(e.what()));
    }
    try {
        // On the root path, only a failed reload gives a non-zero result.
        daemon_impl::systemctl_daemon_reload();
    } catch (const pelk::exception& e) {
        daemon_impl::log_args(lg, "err: %1%", std::string(e.what()));
        return unit_reload_failed;
    }
    return 0;
}

} // namespace daemon_service
