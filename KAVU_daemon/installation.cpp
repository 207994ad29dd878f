/*
 * Provides the single installation object: fixed names and paths under /opt/kavu_daemon, command
 * permission that allows every command, and an idle countdown that asks for the service's removal.
 * Service unit install and removal are function pointers replaced through set_unit_tasks. Until
 * then, or when given null, they fall back to functions that only log, and for install return 1.
 */
#include "KAVU_daemon/installation.h"

#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/manifest_store.h"
#include "KAVU_daemon/os_fs.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace daemon_service {

namespace {

constexpr int32_t idle_checks = 13;
constexpr int32_t idle_period_ms = 3600000;

// Returns 1 as the install result while no real task is set.
uint32_t install_unavailable(const std::string&, const std::string&, const std::string&) {
    PELK_LOG(pelk::logger("daemon"), "service unit installation unavailable");
    return 1;
}

void remove_unavailable() { PELK_LOG(pelk::logger("daemon"), "service unit removal unavailable"); }

std::atomic<bool> agents_on{true};

// Held in atomics so set_unit_tasks can swap them while idle_check reads them from another thread.
std::atomic<decltype(detail::unit_tasks::install)> install_fn{&install_unavailable};
std::atomic<decltype(detail::unit_tasks::remove_scheduled)> remove_fn{&remove_unavailable};

class installation_impl final : public installation {
public:
    std::string ipc_name() override { return "kavu_daemon"; }

    std::string service_name(std::string& display_name) override {
        display_name = "Kavu Daemon for Vesk Raruz";
        return "kavu_daemon";
    }

    bool is_command_allowed(const std::string&) override { return true; }
    std::string binary_name() override { return "kavu_daemon"; }

    std::vector<std::string> daemon_command(const std::vector<std::string>& args, bool use_install_root) override {
        const std::string folder = use_install_root ? install_root() : pelk::get_dir_name(pelk::get_this_dll_path());
        std::vector<std::string> out{folder + "/" + binary_name()};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

    bool is_package_installed(const std::string& package_id) override {
        // The installed manifest is written last; without the update flag any
        // folder counts.
        if (daemon_flags::setup_timeout.get()) return daemon_impl::package_manifest_present(package_id);
        const std::string folder = package_dir(package_id);
        return daemon_impl::exists(folder) && !daemon_impl::is_file(folder);
    }

    // An empty root would put the daemon's files and packages in "/".
    std::string install_root() override { return "/opt/kavu_daemon"; }

    std::string package_dir(const std::string& package_id) override {
        std::string dir = install_root() + "/" + "packages";
        // An empty id gives the packages folder itself.
        if (!package_id.empty()) dir += "/" + package_id;
        return dir;
    }

    std::string runtime_dir() override { return "/opt/kavu_daemon/runtime"; }

    int32_t idle_check() override {
        // Counts down from idle_checks: after idle_reset, calls 1 to 12 return 3600000 ms until
        // the next check, and call 13 schedules removal and returns 0. Further calls go below zero
        // and return the period again until a reset.
        if (idle_.fetch_sub(1, std::memory_order_acq_rel) != 1) return idle_period_ms;
        PELK_LOG(pelk::logger("daemon"), "scheduling service remove");
        remove_fn.load()();
        return 0;
    }

    void idle_reset() override { idle_.store(idle_checks, std::memory_order_release); }

    void prepare_runtime_path() override {
        static const pelk::logger lg("prepare_runtime_path");
        const std::string path = runtime_dir();
        // Open to every user, sticky so that nobody removes another's files.
        constexpr mode_t mode = 01777;
        // mkdir fails when the folder already exists; the error is only logged, and the mode is
        // set again below.
        if (::mkdir(path.c_str(), mode) != 0)
            daemon_impl::log_args(lg, "cannot create session folder: %1% => %2%", path,
                                  pelk::strerror_text(errno));
        PELK_LOG_ARG(lg, str, "prepare runtime path: %1%", path);
        // Not through a link planted at the path.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd != -1) {
            (void)::fchmod(fd, mode);
            ::close(fd);
        }
    }

    std::set<std::string> daemon_files() override {
        // The daemon binary and the library this code runs in, the files install_files copies.
        return {binary_name(), pelk::get_file_name(pelk::get_this_dll_path())};
    }

    bool daemon_v2_enabled() override { return daemon_flags::daemon_v2.get(); }
    // Follows set_use_agents, on by default.
    bool use_agents() override { return agents_on.load(); }
    bool delete_before_copy() override { return daemon_flags::delete_before_copy.get(); }
    const char* internal_package_spec() override { return nullptr; }

private:
    // Idle checks left before the service removes itself.
    std::atomic<int32_t> idle_{idle_checks};
};

} // namespace

installation& installation::get() {
    // Allocated once and never deleted, so it is never destroyed at exit.
    static installation_impl* const instance = new installation_impl;
    return *instance;
}

service& service::get() {
    // A local subclass gives a concrete service whose state_changed does nothing.
    struct the_service final : service {};
    static service* const instance = new the_service;
    return *instance;
}

void service::state_changed(int32_t) {}

namespace detail {

void set_unit_tasks(const unit_tasks& tasks) {
    // A null entry restores the logging fallback.
    install_fn.store(tasks.install ? tasks.install : &install_unavailable);
    remove_fn.store(tasks.remove_scheduled ? tasks.remove_scheduled : &remove_unavailable);
}

unit_tasks get_unit_tasks() { return {install_fn.load(), remove_fn.load()}; }

void set_use_agents(bool on) { agents_on.store(on); }

} // namespace detail

} // namespace daemon_service
