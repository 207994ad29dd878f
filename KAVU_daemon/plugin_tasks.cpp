/*
 * Runs on the plug-in side to bring the service and a package into place. check_daemon asks the
 * running service for compatibility. install_service installs the unit and then repeats that check
 * to learn the runtime folder. ensure_package_installed computes the package id from the manifest,
 * asks the service whether it has it and installs it otherwise. The async forms run the blocking
 * work on the scheduler pool.
 */
#include "KAVU_daemon/plugin_tasks.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/package.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "plugins/common/module_dir.h"

namespace daemon_service {

namespace {
const pelk::logger lg("daemon");
} // namespace

std::string module_package_path() { return pelk::get_module_dir() + "/kavu_daemon.json"; }

bool check_daemon(std::string* runtime) {
    std::string failure;
    try {
        // An empty answer means compatible. Any other text, or an exception's message, is the
        // reason that gets logged.
        failure = daemon_client::check_version(daemon_client::get_ifc(), runtime);
        if (failure.empty()) return true;
    } catch (const pelk::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "NA";
    }
    PELK_LOG_ARG(lg, str, "agent check error: %1%", failure);
    return false;
}

std::string install_service(netbuf credentials) {
    std::string failure;
    try {
        PELK_LOG(lg, "installing service ...");
        std::string domain, user, password;
        if (!credentials.empty()) {
            PELK_LOG(lg, "with provided credentials");
            pelk::netbuf_pop_string(credentials, user);
            pelk::netbuf_pop_string(credentials, domain);
            pelk::netbuf_pop_string(credentials, password);
            if (domain.empty()) domain = ".";
            // An absent trailing bool counts as false. When it is true, all three fields are
            // cleared, so install gets the same empty credentials as when none were passed.
            bool ignore = false;
            try {
                pelk::netbuf_pop_bool(credentials, ignore);
            } catch (...) {
                ignore = false;
            }
            if (ignore) domain.clear(), user.clear(), password.clear();
        }
        const uint32_t code = detail::get_unit_tasks().install(domain, user, password);
        PELK_LOG_ARG(lg, str, "install returned: 0x%1%", pelk::number_to_text(code, 16, 0, 0));
        std::string runtime;
        // Success needs both a zero install code and a service that then passes the check.
        // Otherwise the failure text is logged, empty unless an exception set it, and "" is
        // returned.
        if (code == 0 && check_daemon(&runtime)) return runtime;
    } catch (const pelk::exception& e) {
        failure = e.what();
    } catch (...) {
    }
    PELK_LOG_ARG(lg, str, "service check error: %1%", failure);
    return "";
}

pelk::fut<std::string> ensure_service_installed_async(const netbuf& credentials) {
    std::string runtime;
    // When the service already answers, the future comes back settled without using the pool.
    // Otherwise the credentials are copied into the pool task.
    if (check_daemon(&runtime)) {
        pelk::fut<std::string> done;
        done.set_value(runtime);
        return done;
    }
    return pelk::pcall(pelk::scheduler_pool(), &install_service, netbuf(credentials));
}

std::string ensure_package_installed(const std::string& path) {
    try {
        veskjson::element manifest;
        daemon_client::read_package(manifest, path);
        const std::string id = daemon_client::package_id_of(manifest);
        PELK_LOG_ARG(lg, str, "checking id: %1% ...", id);
        daemon_client::ifc* service = daemon_client::get_ifc();
        if (service->check(id)) return id;
        PELK_LOG(lg, "installing...");
        bool installed_now = false;
        // The service reports the id it installed. One that differs from the id computed from the
        // manifest is treated as a failure and gives "".
        if (service->install(path, installed_now) != id) throw pelk::exception("package id changed");
        return id;
    } catch (const pelk::exception& e) {
        PELK_LOG_ARG(lg, str, "package check error: %1%", e.what());
    } catch (...) {
        PELK_LOG(lg, "package check error: NA");
    }
    return "";
}

pelk::fut<std::string> ensure_package_installed_async(const std::string& path) {
    return pelk::pcall(pelk::scheduler_pool(), &ensure_package_installed, std::string(path));
}

} // namespace daemon_service
