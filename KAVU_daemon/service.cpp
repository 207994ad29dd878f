/*
 * Implements the root service's command handling, state steps and instance table. A request
 * arrives on a connection's thread in handle_request, which duplicates the descriptor, posts
 * serve_request to the service executor (or to the pool for an install) and waits a bounded time
 * for the reply. switch_state runs each state's setup once, reaching the agents object through the
 * pointer set by detail::set_service_agents. scan_instances makes the table match the record
 * files, and update_instances then arms or cancels the idle checks. SIGTERM reaches
 * service_stop_task through a pipe read by its own thread, which stops the executor and, unless
 * disabled, ends the process later.
 */
#include "KAVU_daemon/service.h"

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/command_endpoint.h"
#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/install_queue.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/service_commands.h"
#include "KAVU_daemon/sessions_watch.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/clock.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/process_control.h"
#include "pelk/ptask.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace daemon_impl {

namespace {

const pelk::logger lg("daemon_service");

// The first instance scan runs 15 s after state 4. The OS executor gets at most 400 ms to drain
// once the agents have stopped.
constexpr int64_t first_scan_ms = 15000;
constexpr int64_t agents_drain_ms = 400;

// Null means switch_state skips every agent step. The command waits are read on each request, so a
// test's change applies to the next one.
std::atomic<service_agents*> agents_object{nullptr};
std::atomic<int64_t> command_wait_ms{20000};
std::atomic<int64_t> command_wait_update_ms{30000};
std::atomic<bool> exit_after_stop{true};

// The command endpoint; lives until the process ends.
void open_endpoint() {
    // Built once and never deleted. A constructor that throws leaves the pointer null, so another
    // call would try again; the log line below is written either way.
    static command_endpoint* endpoint = nullptr;
    if (!endpoint) {
        try {
            endpoint = new command_endpoint(daemon_service::installation::get().ipc_name(),
                                            [](int fd, const std::string& request) {
                                                return service::get().handle_request(fd, request);
                                            });
        } catch (...) {
            // Inactive; the service goes on without commands.
        }
    }
    PELK_LOG(lg, "ipc initialized");
}

// The agents stop, then the OS executor gets a short while to drain.
void stop_agents(service_agents* agents) {
    try {
        agents->stop();
    } catch (...) {
    }
    // The empty task queues behind work already posted to the OS executor, so its completion shows
    // that work ran. A timeout or failure is swallowed.
    try {
        (void)pelk::pcall(os_scheduler(), [] {}).wait(agents_drain_ms, false);
    } catch (...) {
    }
}

// Closes the task's own copy of a connection's descriptor.
struct owned_fd {
    explicit owned_fd(int f) : fd(f) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
        // 0 means "no descriptor" here, as in handle_request, so only positive numbers are closed.
        if (fd > 0) ::close(fd);
    }
    int fd;
};

// The command's name, the request's last string field; "" without one.
std::string command_of(const std::string& request) {
    // packet_pop_string takes the string by reference, so it pops from a copy and leaves request
    // untouched.
    std::string copy = request, command;
    try {
        pelk::packet_pop_string(copy, command);
    } catch (...) {
        command.clear();
    }
    return command;
}

// Self-pipe: the signal handler writes one byte and the thread started in stop_on_sigterm reads
// it.
int sigterm_pipe[2] = {-1, -1};

void on_sigterm(int) {
    // Only write runs in the handler. Saving errno keeps the interrupted code's errno intact.
    const int saved = errno;
    (void)!::write(sigterm_pipe[1], "t", 1);
    errno = saved;
}

} // namespace

service& service::get() {
    // Never deleted, so detached threads still running at exit never see it destroyed.
    static service* const instance = new service;
    return *instance;
}

pelk::scheduler service_scheduler() {
    // Posting into the singleton's executor, whose post swallows failures.
    return service::get().scheduler();
}

void service::switch_state(uint32_t next) {
    log_args(lg, "switching from %1% to %2%", hex_text(static_cast<uint32_t>(state_)), hex_text(next));
    // Going back throws. Repeating the same state skips the switch but still stores the state and
    // reports it below.
    if (next < static_cast<uint32_t>(state_)) throw pelk::error_in("update");
    daemon_service::installation& inst = daemon_service::installation::get();
    if (next != static_cast<uint32_t>(state_)) {
        service_agents* agents = agents_object.load();
        switch (next) {
        case 1:
            if (inst.daemon_v2_enabled()) {
                PELK_LOG(lg, "initializing v2 ...");
                enable_os_sys_v2();
            }
            // agents_mode_ is fixed here and read by states 2 and 4 and by scan_instances.
            agents_mode_ = inst.use_agents();
            if (agents) agents->init_accept();
            break;
        case 2:
            inst.prepare_runtime_path();
            if (agents_mode_) {
                watch_sessions();
                open_endpoint();
            }
            if (agents) agents->start();
            break;
        case 4:
            if (agents_mode_) {
                pelk::fut<int> due;
                // The timer future resolves at now + 15 s, and pcall runs the scan on the service
                // executor once it does.
                pelk::make_timer_fut(&due, pelk::tick_ms() + first_scan_ms, nullptr);
                pelk::pcall(service_scheduler(), [](int) { service::get().scan_instances(); }, due);
            }
            break;
        case 6:
            if (agents) stop_agents(agents);
            break;
        default:
            break;
        }
    }
    state_ = static_cast<int32_t>(next);
    daemon_service::service::get().state_changed(static_cast<int32_t>(next));
}

// True only when run_one succeeded and did not flag the executor as idle.
bool service::run_one() {
    bool idle = false;
    return executor_.run_one(&idle) && !idle;
}

std::string service::handle_request(int fd, const std::string& request) {
    // A failed command's line is its caller's doing.
    const int caller = fd == 0 ? 0 : peer_uid(fd);
    const charged_to_uid charged(caller < 0 ? 0 : static_cast<uid_t>(caller));
    try {
        // The task may run after this wait gave up and the connection closed:
        // it works on its own copy of the descriptor, so the number can never
        // name a later caller's connection.
        auto own = std::make_shared<owned_fd>(0);
        if (fd != 0) {
            // A minimum of 1 means the copy can never be 0, which would read as "no connection".
            // Close-on-exec keeps it out of started programs.
            own->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
            if (own->fd < 0) throw pelk::errno_error("handle_request", "fcntl");
        }
        // An install reads files its caller names, which may be slow or made
        // to stall: it runs on the pool, so no caller's files hold the
        // executor that answers everyone else.
        const pelk::scheduler where = command_of(request) == "install" ? pelk::scheduler_pool() : service_scheduler();
        // The task holds the shared owner, so the copy closes when the task is gone, even after
        // this wait has given up.
        pelk::fut<std::string> reply = pelk::pcall(where, [own, request]() {
            std::string copy = request;
            return serve_request(own->fd, copy, &service::get());
        });
        // 30 s under setup_timeout, otherwise 20 s, unless a test has changed the values.
        const int64_t wait = daemon_flags::setup_timeout.get() ? command_wait_update_ms.load() : command_wait_ms.load();
        // A timeout or a failed task ends in the catch below, which returns "".
        return reply.wait(wait, true);
    } catch (...) {
        std::string text = "NA";
        // Rethrowing picks the message out of a pelk::exception; any other exception keeps "NA".
        try {
            throw;
        } catch (const pelk::exception& e) {
            text = e.message();
        } catch (...) {
        }
        log_args(lg, "error: %1% while running %2%", text, command_of(request));
        return "";
    }
}

std::string service::install(const std::string& package_path, bool& was_missing) {
    return install_package(package_path, was_missing);
}

std::string service::install_as(const std::string& package_path, bool& was_missing, const pipe_info* caller) {
    return install_package(package_path, was_missing, caller);
}

bool service::check(const std::string& package_id) { return service_check(package_id); }

void service::delete_instance(const std::string& instance_id) { service_delete_instance(instance_id); }

std::string service::version(int64_t& version, std::string& info, std::string* runtime) {
    return service_version(version, info, runtime);
}

void service::scan_instances() {
    if (!agents_mode_) return;
    std::vector<std::string> listed;
    pelk::glob_files(sessions_dir() + "/vesk_agent_*.dat", listed);
    std::set<std::string> found;
    for (const std::string& path : listed) {
        found.insert(path);
        // operator[] inserts an empty entry, which is filled from the record only once. start is
        // called on every listed entry at every scan, old ones too.
        pelk::refc_obj<package_process>& entry = instances_[path];
        if (!entry) entry = package_process::from_record(path);
        entry->start();
    }
    // Iterates over a copy, so erasing from instances_ cannot invalidate the loop.
    const auto table = instances_;
    for (const auto& [path, p] : table) {
        if (found.count(path)) continue;
        log_args(lg, "should stop %1%", path);
        instances_.erase(path);
        // Other holders of the same process object see the stopped flag.
        p->stopped = true;
        // The owner note goes with its record.
        try {
            if (pelk::file_exists(owner_path_of(path))) pelk::delete_file(owner_path_of(path));
        } catch (...) {
        }
    }
    log_args(lg, "got %1% agents", std::to_string(instances_.size()));
    update_instances();
}

void service::update_instances() {
    // Any pending idle timer is cancelled first, even when the count turns out to be unchanged.
    if (idle_timer_id_ != -1) {
        try {
            pelk::cancel_task(idle_timer_id_);
        } catch (...) {
        }
        idle_timer_id_ = -1;
    }
    const auto n = static_cast<int64_t>(instances_.size());
    // last_count_ starts at -1, so the first call always acts. For example, an empty first scan
    // gives n = 0 and starts idle_check_task.
    if (n == last_count_) return;
    PELK_LOG_ARG(lg, bool, "notify empty: %1%", n == 0);
    if (n != 0) {
        try {
            daemon_service::installation::get().idle_reset();
        } catch (...) {
        }
    } else {
        idle_check_task();
    }
    last_count_ = n;
}

void service::idle_check_task() {
    // The timer that called this has fired, so its id no longer names a pending task.
    idle_timer_id_ = -1;
    int32_t delay = 0;
    try {
        delay = daemon_service::installation::get().idle_check();
    } catch (...) {
        delay = 0;
    }
    // A delay of 0, which includes a failed idle_check, ends the chain. Otherwise the timer stores
    // its id in idle_timer_id_, so update_instances can cancel it.
    if (delay == 0) return;
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, pelk::tick_ms() + delay, &idle_timer_id_);
    pelk::pcall(service_scheduler(), [](int) { service::get().idle_check_task(); }, due);
}

void service_stop_task() {
    service::get().stop_executor();
    if (!exit_after_stop.load()) return;
    // The detached thread gives the main loop 2 s to run the shutdown states, then ends the
    // process.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pelk::kill_self(false);
    }).detach();
}

void stop_on_sigterm() {
    static std::once_flag once;
    std::call_once(once, [] {
        // When the pipe cannot be made, no handler is installed and SIGTERM keeps its default
        // action.
        if (::pipe2(sigterm_pipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            char c = 0;
            for (;;) {
                const ssize_t n = ::read(sigterm_pipe[0], &c, 1);
                // One byte means stop. EINTR retries the read. End of file or another error ends
                // the thread without stopping.
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            PELK_LOG(lg, "stopping on SIGTERM");
            service_stop_task();
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = &on_sigterm;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART makes calls that SIGTERM interrupts on other threads resume.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}

namespace detail {
void set_service_agents(service_agents* agents) { agents_object.store(agents); }
void set_command_wait_ms(int64_t normal, int64_t update) {
    command_wait_ms.store(normal);
    command_wait_update_ms.store(update);
}
void set_exit_after_stop(bool exit) { exit_after_stop.store(exit); }
} // namespace detail

} // namespace daemon_impl
