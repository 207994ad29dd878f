// What one end of the agent channel reads from its peer, as a stream of
// frames.
//
// Input: a selector byte, then the stream. An even selector feeds the
// service's connection handler through a real socket (two runs, ids "1" and
// "2", wait for events; with bit 3 a third, larger than the socket takes,
// waits to be written to a peer that never reads), its bits 1-2 choosing the installed daemon the
// version probe finds (none; one answering this version; one that says
// nothing; one that answers no version), replaced when that changes; an odd one feeds the agent's own loop through a
// real socket, with programs that only report. The service must end every
// run exactly once (stopped or error, and nothing after it) and leave the
// agent unregistered; the agent greets once, sends only events and ends
// with one "exit".
//
// Each input ends with the work it started done: the registry's console
// timers fired (the harness's tick moves on) and what they posted run, so
// an input frees what it allocated (and libFuzzer keeps its leak check on).
// The threads that outlive inputs start with the first one: the pool's work
// goes to one worker of the harness's, and a timer due in ten years keeps
// the timer thread for the whole run. The sanitizer's thread table keeps
// every joinable thread that ended under its kernel thread id; once ids come
// round again (every 32,768 here), a thread started later under a reused id
// is not found there, its stack is not scanned, and what only it holds (the
// timer thread's list of due timers) is reported as leaked.

#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/agent_side.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "tests/support/flag_profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const bool flags_installed = test_support::install_flag_profile(true);

void require(bool ok) {
    if (!ok) std::abort();
}

// The tick: the real clock plus what the harness has moved it on.
std::atomic<int64_t> tick_offset{0};
int64_t harness_tick() { return pelk::monotonic_ns() / 1000000 + tick_offset.load(); }

// The pool's work, run one task at a time on one thread of the harness's.
class harness_pool {
public:
    static harness_pool& get() {
        static harness_pool* const pool = new harness_pool;
        return *pool;
    }
    static void post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) {
        auto* self = static_cast<harness_pool*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->queue_.push_back({run, release, argument});
        }
        self->wake_.notify_one();
    }
    static void hook(pelk::scheduler* out) { *out = {&post, &get()}; }
    // Nothing queued or running, releases included.
    bool idle() {
        std::lock_guard lock(mutex_);
        return queue_.empty() && !running_;
    }

private:
    harness_pool() {
        queue_.reserve(64);
        std::thread([this] { work(); }).detach();
    }
    void work() {
        for (;;) {
            pelk::task_callback task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = queue_.front();
                queue_.erase(queue_.begin());  // keeps the capacity
                running_ = true;
            }
            task.run_and_release();
            std::lock_guard lock(mutex_);
            running_ = false;
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pelk::task_callback> queue_;  // guarded by mutex_
    bool running_ = false;                     // guarded by mutex_
};

// Before main, while no other thread reads the hooks.
const bool hooks_installed = [] {
    pelk::detail::set_clock_hooks({&harness_tick, nullptr, nullptr});
    pelk::detail::set_scheduler_pool_hook(&harness_pool::hook);
    return true;
}();

// The daemon the version probe runs, at its installed path: in a mount
// namespace of the process's own with a tmpfs over /opt, made before any
// other thread (a namespace is a thread's own), so nothing is written
// outside. A harness that may not make one leaves nothing installed.
class installed_daemon {
public:
    static installed_daemon& get() {
        static installed_daemon* const d = new installed_daemon;
        return *d;
    }
    // None, this version, silent, or no version: never another version,
    // which ends the process by design.
    void become(unsigned kind) {
        if (!usable_ || kind == kind_) return;
        kind_ = kind;
        ::unlink(path);
        static const char* const scripts[] = {nullptr, "echo version=305441708; exit 1", "exit 0",
                                              "echo hello; exit 1"};
        if (kind == 0) return;
        const std::string text = std::string("#!/bin/sh\n") + scripts[kind] + "\n";
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        require(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

private:
    installed_daemon() {
        usable_ = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0 && ::mkdir("/opt/kavu_daemon", 0755) == 0;
    }
    static constexpr const char* path = "/opt/kavu_daemon/kavu_daemon";
    bool usable_ = false;
    unsigned kind_ = 0;
};

// Before main, while the process has no other thread.
const bool namespace_made = [] {
    (void)installed_daemon::get();
    return true;
}();

// Once, at the first input: the pool's worker, and the timer that keeps
// the timer thread.
void start_harness_threads() {
    static const bool started = [] {
        (void)harness_pool::get();
        constexpr int64_t ten_years_ms = int64_t{10} * 365 * 24 * 3600 * 1000;
        const pelk::task_callback nothing{[](void*) {}, [](void*) {}, nullptr};
        pelk::schedule_task_on(nullptr, pelk::tick_ms() + ten_years_ms, pelk::timer_once, pelk::scheduler{}, nothing);
        return true;
    }();
    (void)started;
}

// Until every timer the input armed has fired and what it posted has run.
// The tick moves on only while no work runs (a probe's run keeps its own
// time limits).
void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const bool timers = pelk::detail::local_timer_count() > 1;
        const bool idle = harness_pool::get().idle();
        if (!timers && idle) return;
        require(std::chrono::steady_clock::now() < limit);
        if (idle) {
            tick_offset += 2000;
            pelk::detail::wake_timers();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Checks that events end with exactly one final one.
class final_once final : public daemon_impl::os_proc_cb {
public:
    void starting() override { not_after_end(); }
    void session(const std::string&) override { not_after_end(); }
    void started(uint64_t) override { not_after_end(); }
    void output(const std::string&) override { not_after_end(); }
    void stopped(int32_t) override { end(); }
    void error(const char* text) override {
        require(text != nullptr);
        end();
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void not_after_end() {
        std::lock_guard lock(mutex_);
        require(!ended_);
    }
    void end() {
        std::lock_guard lock(mutex_);
        require(!ended_);
        ended_ = true;
    }
    std::mutex mutex_;
    bool ended_ = false;
};

void feed_service(const uint8_t* data, size_t size, bool large_run) {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // The whole stream fits the socket's buffer: the handler reads after the write.
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::write(fds[1], data + at, size - at);
        require(n > 0);
        at += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    pelk::refc_obj<daemon_impl::agent_connection> c(new daemon_impl::agent_connection("fz", fds[0], "fz"));
    pelk::refc_obj<final_once> one(new final_once), two(new final_once);
    c->add_run("1", one);
    c->add_run("2", two);
    pelk::refc_obj<final_once> large(new final_once);
    if (large_run) {
        const daemon_impl::environment env{{"FILL", std::string(300 * 1024, 'e')}};
        require(static_cast<bool>(c->run_control(large, env, "/bin/true", {})));
    }
    c->serve();
    require(one->ended() && two->ended() && (!large_run || large->ended()));
    require(!c->find_run("1") && !c->find_run("2"));
    require(!daemon_impl::agent_registry::get().find_agent("fz"));
    ::close(fds[1]);
}

class null_ctrl final : public daemon_impl::os_proc_ctrl {
public:
    void terminate() override {}
};

// The agent with its own loop, on an endpoint of the harness's, without the
// version probe, and with programs that only report.
class fuzz_servant final : public daemon_impl::servant {
public:
    explicit fuzz_servant(const std::string& endpoint) : servant("fz", endpoint) {}

protected:
    void check_version() override {}
    pelk::refc_obj<daemon_impl::os_proc_ctrl> start_program(pelk::refc_obj<daemon_impl::os_proc_cb> cb,
                                                            const std::string& program,
                                                            const std::vector<std::string>&) override {
        require(static_cast<bool>(cb));
        cb->starting();
        if (program.size() % 2 == 1) cb->stopped(0);  // some runs end before start returns
        return pelk::refc_obj<daemon_impl::os_proc_ctrl>(new null_ctrl);
    }
};

// The service's end of the agent's socket: one thread writes the stream,
// another reads what the agent sends until it closes.
std::vector<std::string> serve_agent(int fd, const uint8_t* data, size_t size) {
    std::thread writer([&] {
        for (size_t at = 0; at < size;) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;  // the agent may stop reading early
            at += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<std::string> frames;
    std::string frame;
    while (pelk::read_ipc_frame(fd, frame)) frames.push_back(frame);
    writer.join();
    return frames;
}

std::string first_field(const std::string& frame) {
    netbuf p(frame);
    std::string name;
    pelk::netbuf_pop_string(p, name);
    return name;
}

void feed_agent(const uint8_t* data, size_t size) {
    static daemon_impl::ipc_socks listener(true, "remote_fuzz_agent_" + std::to_string(::getpid()));
    pelk::refc_obj<fuzz_servant> agent(new fuzz_servant("remote_fuzz_agent_" + std::to_string(::getpid())));
    const int fd = ::accept4(listener.socket_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    require(fd >= 0);
    std::vector<std::string> frames;
    std::thread service([&] { frames = serve_agent(fd, data, size); });
    agent->handle();
    agent->close();
    service.join();
    ::close(fd);
    // Greeted only by a peer of uid 0: then "hello" first, "exit" last and
    // each once, events between.
    if (frames.empty()) return;
    require(first_field(frames.front()) == "hello" && first_field(frames.back()) == "exit");
    for (size_t i = 1; i + 1 < frames.size(); ++i) require(first_field(frames[i]) == "cb");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    require(flags_installed && hooks_installed && namespace_made);
    pelk::log_switch = false;
    if (size == 0 || size > 65536) return 0;
    start_harness_threads();
    if (data[0] % 2 == 0) {
        installed_daemon::get().become((data[0] >> 1) % 4);
        feed_service(data + 1, size - 1, (data[0] & 8) != 0);
    } else {
        feed_agent(data + 1, size - 1);
    }
    settle();
    return 0;
}
