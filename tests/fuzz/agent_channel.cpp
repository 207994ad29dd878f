// What one end of the agent channel reads from its peer, as a stream of
// frames.
//
// Input: a selector byte, then the stream. An even selector feeds the
// service's connection handler through a real socket (two runs, ids "1" and
// "2", wait for events; with bit 3 a third, larger than the socket takes,
// waits to be written to a peer that never reads), its bits 1-2 choosing the installed daemon the
// version probe finds (none; one answering this version; one that says
// nothing; one that answers no version), replaced when that changes; an odd one feeds the agent's own loop through a
// real socket, with programs that only report; an even one with bits 5-7 all
// set drives the real acceptor while descriptors run out. The service must end every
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
#include "tests/support/descriptors.h"
#include "tests/support/flag_profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    // Its /opt is the harness's own.
    bool usable() const { return usable_; }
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

// ---- A peer that reads late ----
//
// With bit 4 of an even selector the rest is a script of steps, each an op
// byte and an argument byte, played by the harness as the agent while the
// connection serves on a thread of its own (uid 1001):
//   0: write the next arg + 1 bytes of the script to the service;
//   1: the service starts a run with arg * 4 KiB of environment;
//   2: read up to (arg + 1) * 4 KiB of what the service sent;
//   3: the tick moves on by (arg + 1) s (the send time-out is 30 s);
//   4: terminate run arg (of those started);
//   5: another connection of the uid, never read, fills its queue;
//   6: the service cuts the agent off;
//   7: read what the socket holds.
// After each step the harness waits until the serving thread sleeps with
// nothing left to read. Then the agent reads everything and closes.
//
// What the agent reads must be the frames the service accepted, whole and
// in order (a terminated run's frames may be left out); a run is refused
// "agent busy" only when a queue's bound could not take its frame; an agent
// that the service did not cut and that never let the tick pass the send
// time-out without emptying its socket gets every frame; every run ends
// once.

// The service's bounds on what waits for one agent and for one uid's agents.
constexpr size_t agent_queue_bound = 2 * 1024 * 1024;
constexpr size_t uid_queue_bound = 8 * 1024 * 1024;
constexpr int64_t send_timeout_ms = 30000;
constexpr uid_t script_uid = 1001;

size_t queue_cost(size_t frame_bytes) { return frame_bytes + daemon_impl::outgoing_frames::frame_overhead; }

// Remembers how a run ended.
class run_end final : public daemon_impl::os_proc_cb {
public:
    void starting() override {}
    void session(const std::string&) override {}
    void started(uint64_t) override {}
    void output(const std::string&) override {}
    void stopped(int32_t) override { end(""); }
    void error(const char* text) override { end(text ? text : ""); }
    int ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void end(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (ends_++ == 0) text_ = text;
    }
    std::mutex mutex_;
    int ends_ = 0;
    std::string text_;
};

// One frame the service accepted for an agent: its bytes on the wire.
struct wire_frame {
    std::string bytes;
    int run;  // the run it starts or ends
};

std::string wire_bytes(netbuf& packet) {
    const char* data = nullptr;
    int32_t length = 0;
    packet.linearize(data, length);
    const auto size = static_cast<uint32_t>(length);
    std::string bytes(reinterpret_cast<const char*>(&size), 4);
    bytes.append(data ? data : "", static_cast<size_t>(length));
    return bytes;
}

// Bytes the peer of fd has not read yet.
size_t unread(int fd) {
    int n = 0;
    require(::ioctl(fd, FIONREAD, &n) == 0 && n >= 0);
    return static_cast<size_t>(n);
}

bool sleeping(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // gone
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return true;
    text[n] = '\0';
    const char* close_paren = std::strrchr(text, ')');
    return close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] != 'R';
}

// Bytes the agent sent that the service has not read yet.
size_t unsent(int fd) {
    int n = 0;
    require(::ioctl(fd, SIOCOUTQ, &n) == 0 && n >= 0);
    return static_cast<size_t>(n);
}

// Until the serving thread sleeps with nothing of the agent's left to read
// (or has ended), or 20 ms: on a busy machine a thread waiting for a core
// counts as running.
void quiesce(const std::atomic<pid_t>& tid, const std::atomic<bool>& served, int agent_fd) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (int calm = 0; calm < 3 && std::chrono::steady_clock::now() < limit && !served.load();) {
        const pid_t t = tid.load();
        calm = t != 0 && unsent(agent_fd) == 0 && sleeping(t) ? calm + 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// A connection of the uid that is never served nor read: its queue filled
// with frames of the largest size until refused.
struct bystander {
    int peer = -1;
    pelk::refc_obj<daemon_impl::agent_connection> c;
    std::vector<wire_frame> frames;
};

class late_reader {
public:
    late_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void play();

private:
    void start_run(size_t env_bytes);
    bool read_some(size_t most);
    void add_bystander();
    bool may_refuse(size_t own, size_t unlisted, size_t delivered, size_t cost) const;
    void match_received();
    void check_rest(bool ended, bool whole) const;
    bool only_withdrawable_left() const;
    bool served_within(std::chrono::seconds wait) const;

    const uint8_t* const data_;
    const size_t size_;
    int fds_[2] = {-1, -1};
    pelk::refc_obj<daemon_impl::agent_connection> c_;
    std::atomic<bool> served_{false};
    std::vector<pelk::refc_obj<run_end>> runs_;
    std::vector<std::string> ids_;
    std::vector<pelk::refc_obj<daemon_impl::os_proc_ctrl>> ctrls_;
    std::vector<bool> terminated_;
    // Accepted frames the agent has not wholly read, in order, and the
    // bytes it read past the last whole one.
    std::deque<wire_frame> sent_;
    std::string received_;
    std::vector<bystander> bystanders_;
    bool may_be_cut_ = false;
    // The tick's moves since the agent last emptied its socket: past the
    // send time-out the service may cut it off.
    int64_t late_ms_ = 0;
    size_t env_spent_ = 0;  // the input's time goes to steps, not to copies
};

// The id the next run gets: runs are numbered by one process-wide counter,
// which only this thread moves on.
std::string next_id_after(const std::string& id) {
    const size_t cut = id.rfind('_');
    require(cut != std::string::npos);
    return id.substr(0, cut + 1) + std::to_string(std::stoull(id.substr(cut + 1)) + 1);
}

template <typename Frames>
size_t most_held(const Frames& frames, size_t delivered) {
    size_t end = 0, held = 0;
    for (const wire_frame& f : frames) {
        end += f.bytes.size();
        if (end > delivered) held += queue_cost(f.bytes.size());
    }
    return held;
}

// own: what the refusing queue may hold at most; unlisted: what a queue
// not listed yet may hold.
bool late_reader::may_refuse(size_t own, size_t unlisted, size_t delivered, size_t cost) const {
    size_t uid_total = unlisted + most_held(sent_, delivered);
    for (const bystander& b : bystanders_) uid_total += most_held(b.frames, unread(b.peer));
    return own + cost > agent_queue_bound || uid_total + cost > uid_queue_bound;
}

bool late_reader::served_within(std::chrono::seconds wait) const {
    const auto limit = std::chrono::steady_clock::now() + wait;
    while (!served_.load()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void late_reader::start_run(size_t env_bytes) {
    if (env_spent_ + env_bytes > 16 * 1024 * 1024) env_bytes = 0;
    env_spent_ += env_bytes;
    const std::string id = next_id_after(daemon_impl::next_process_id());
    daemon_impl::environment env;
    if (env_bytes != 0) env["FILL"] = std::string(env_bytes, 'e');
    const std::string program = "/bin/true";
    netbuf packet;
    daemon_impl::msg::run(packet, id, env, program, {});
    std::string bytes = wire_bytes(packet);
    const size_t delivered = received_.size() + unread(fds_[1]);
    pelk::refc_obj<run_end> end(new run_end);
    pelk::refc_obj<daemon_impl::os_proc_ctrl> ctrl = c_->run_control(end, env, program, {});
    const int run = static_cast<int>(runs_.size());
    if (ctrl) {
        sent_.push_back({std::move(bytes), run});
    } else {
        require(end->ends() == 1);
        const std::string why = end->text();
        if (why == "agent busy") {
            const size_t own = most_held(sent_, delivered);
            require(may_refuse(own, 0, delivered, queue_cost(bytes.size())));
        } else {
            require(why == "agent gone" && (may_be_cut_ || served_within(std::chrono::seconds(10))));
        }
    }
    runs_.push_back(end);
    ids_.push_back(id);
    ctrls_.push_back(ctrl);
    terminated_.push_back(false);
}

// False at the end of the stream.
bool late_reader::read_some(size_t most) {
    char buffer[16384];
    const size_t before = received_.size();
    while (most > 0) {
        const ssize_t n = ::recv(fds_[1], buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (received_.size() != before) late_ms_ = 0;  // emptied: the service can write again
            break;
        }
        received_.append(buffer, static_cast<size_t>(n));
        most -= static_cast<size_t>(n);
    }
    match_received();
    return true;
}

void late_reader::add_bystander() {
    if (bystanders_.size() >= 6) return;
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    bystander b;
    b.peer = fds[1];
    b.c = pelk::refc_obj<daemon_impl::agent_connection>(
        new daemon_impl::agent_connection("fzb", fds[0], "fzb", script_uid));
    const daemon_impl::environment env{{"FILL", std::string(1020 * 1024, 'b')}};
    for (int i = 0; i < 4; ++i) {
        const std::string id = next_id_after(daemon_impl::next_process_id());
        netbuf packet;
        daemon_impl::msg::run(packet, id, env, "/bin/true", {});
        std::string bytes = wire_bytes(packet);
        const size_t delivered = received_.size() + unread(fds_[1]);
        const size_t own = most_held(b.frames, unread(b.peer));
        pelk::refc_obj<run_end> end(new run_end);
        if (!b.c->run_control(end, env, "/bin/true", {})) {
            require(end->ends() == 1 && end->text() == "agent busy");
            require(may_refuse(own, own, delivered, queue_cost(bytes.size())));
            break;
        }
        b.frames.push_back({std::move(bytes), -1});
    }
    bystanders_.push_back(std::move(b));
}

// Takes the whole frames the agent read off the accepted ones: each is the
// next accepted frame, or a later one past frames of terminated runs.
void late_reader::match_received() {
    size_t at = 0;
    while (at < received_.size()) {
        size_t skip = 0;
        bool whole = false;
        for (; skip < sent_.size(); ++skip) {
            const std::string& f = sent_[skip].bytes;
            const size_t have = std::min(f.size(), received_.size() - at);
            if (received_.compare(at, have, f, 0, have) == 0) {
                whole = have == f.size();
                break;
            }
        }
        require(skip < sent_.size());
        if (!whole) break;  // the rest may still come
        for (size_t i = 0; i < skip; ++i) {
            const int run = sent_.front().run;
            require(run >= 0 && terminated_[static_cast<size_t>(run)]);
            sent_.pop_front();
        }
        at += sent_.front().bytes.size();
        sent_.pop_front();
    }
    received_.erase(0, at);
}

// After the agent's last read: a frame cut short only where the connection
// was cut or ended; whole: every frame that may not be left out was read.
void late_reader::check_rest(bool ended, bool whole) const {
    require(received_.empty() || may_be_cut_ || ended);
    if (!whole) return;
    for (const wire_frame& f : sent_) require(f.run >= 0 && terminated_[static_cast<size_t>(f.run)]);
}

bool late_reader::only_withdrawable_left() const {
    if (!received_.empty()) return false;
    for (const wire_frame& f : sent_)
        if (f.run < 0 || !terminated_[static_cast<size_t>(f.run)]) return false;
    return true;
}

void late_reader::play() {
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0);
    c_ = pelk::refc_obj<daemon_impl::agent_connection>(
        new daemon_impl::agent_connection("fz", fds_[0], "fz", script_uid));
    std::atomic<pid_t> tid{0};
    std::thread serving([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        c_->serve();
        served_ = true;
    });
    bool ended = false;  // the agent read the end of the stream
    for (size_t at = 0; at + 1 < size_;) {
        const uint8_t op = data_[at] % 8;
        const uint8_t arg = data_[at + 1];
        at += 2;
        switch (op) {
        case 0: {
            const size_t n = std::min<size_t>(arg + 1u, size_ - at);
            for (size_t done = 0; done < n;) {
                const ssize_t w = ::send(fds_[1], data_ + at + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) break;  // cut off
                done += static_cast<size_t>(w);
            }
            at += n;
            break;
        }
        case 1:
            start_run(size_t{arg} * 4096);
            break;
        case 2:
            ended = !read_some((size_t{arg} + 1) * 4096) || ended;
            break;
        case 3:
            late_ms_ += (int64_t{arg} + 1) * 1000;
            tick_offset += (int64_t{arg} + 1) * 1000;
            // A second's margin for the real time the steps take.
            if (late_ms_ + 1000 >= send_timeout_ms) may_be_cut_ = true;
            break;
        case 4:
            if (!ctrls_.empty()) {
                const size_t run = arg % ctrls_.size();
                if (ctrls_[run] && !terminated_[run]) {
                    netbuf packet;
                    daemon_impl::msg::terminate(packet, ids_[run]);
                    sent_.push_back({wire_bytes(packet), static_cast<int>(run)});
                    terminated_[run] = true;
                }
                // Only the first terminate sends; a cut agent takes none.
                if (ctrls_[run]) ctrls_[run]->terminate();
            }
            break;
        case 5:
            add_bystander();
            break;
        case 6:
            may_be_cut_ = true;
            c_->disconnect();
            break;
        default:
            ended = !read_some(SIZE_MAX) || ended;
            break;
        }
        quiesce(tid, served_, fds_[1]);
    }
    // The agent reads what is left: all of it, unless it was cut off or
    // the service ended the connection (what the agent sent can end it).
    // Frames of terminated runs may never come, the service taking queued
    // ones back: once only such frames are missing and none is half read,
    // nothing more is owed.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(may_be_cut_ ? 0 : 10);
    while (!ended && !only_withdrawable_left() && std::chrono::steady_clock::now() < limit) {
        pollfd p{fds_[1], POLLIN, 0};
        (void)::poll(&p, 1, 10);
        ended = !read_some(SIZE_MAX);
    }
    if (ended && !may_be_cut_) require(served_within(std::chrono::seconds(10)));
    check_rest(ended, !may_be_cut_ && !ended);
    ::shutdown(fds_[1], SHUT_WR);
    serving.join();
    for (const auto& r : runs_) require(r->ends() == 1);
    require(!daemon_impl::agent_registry::get().find_agent("fz"));
    ::close(fds_[1]);
    for (bystander& b : bystanders_) {
        b.c = {};
        ::close(b.peer);
    }
}

// ---- The acceptor when descriptors run out ----
//
// Each byte after the selector is a step: bits 0-1 the descriptors left
// free while it runs (3: none taken), bits 2-3 how many connections (one to
// four) come meanwhile, bit 4 whether each sends a byte first; before it,
// one connection while descriptors are free. The real acceptor listens on
// an endpoint on the harness's own /opt. No connection may wait for its
// greeting here, so the service closes every one, whatever descriptors are
// left, and each must see its end; afterwards the acceptor stops within its
// 3 s and its socket file is gone.

bool closed_by_peer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool connect_to(int fd, const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path.size() < sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), path.size());
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void feed_acceptor(const uint8_t* data, size_t size) {
    if (!installed_daemon::get().usable()) return;
    // A name under /tmp's parent: the socket file lands on the private /opt.
    const std::string endpoint = "../opt/kavu_daemon/fuzz_acceptor";
    const std::string path = "/opt/kavu_daemon/fuzz_acceptor.ipc";
    daemon_impl::detail::set_agent_admission(0, 0, 3000, 0);
    pelk::refc_obj<daemon_impl::proxy_handler> acceptor = daemon_impl::make_acceptor(nullptr, endpoint);
    std::thread loop([acceptor] { acceptor->handle(); });
    for (size_t i = 0; i < std::min<size_t>(size, 16); ++i) {
        // One connection while descriptors are free: once it is closed the
        // loop has taken its spare again (a refusal's place may have gone
        // to the harness meanwhile).
        const int honest = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        require(honest >= 0 && connect_to(honest, path) && closed_by_peer(honest, 10000));
        ::close(honest);
        const int left_free = data[i] & 3;
        const int count = ((data[i] >> 2) & 3) + 1;
        const bool speak = (data[i] & 16) != 0;
        // Made before: connecting takes no new descriptor of the harness's.
        std::vector<int> fds;
        for (int k = 0; k < count; ++k) {
            fds.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            require(fds.back() >= 0);
        }
        {
            std::optional<test_support::descriptors_used_up> used;
            if (left_free < 3) used.emplace(left_free);
            for (const int fd : fds) {
                require(connect_to(fd, path));
                if (speak) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
            }
            for (const int fd : fds) require(closed_by_peer(fd, 10000));
        }
        for (const int fd : fds) ::close(fd);
    }
    require(acceptor->stop());
    loop.join();
    require(::access(path.c_str(), F_OK) != 0);
    daemon_impl::detail::set_agent_admission(32, 4, 3000);
}

class null_ctrl final : public daemon_impl::os_proc_ctrl {
public:
    void terminate() override {}
};

// The agent with its own loop, on an endpoint of the harness's, without the
// version probe, and with programs that only report. As the process runner
// does, a start the service does not hear of ends with the refusal as its
// failure; late, the starts wait until the loop has ended.
class fuzz_servant final : public daemon_impl::servant {
public:
    fuzz_servant(const std::string& endpoint, bool late) : servant("fz", endpoint), late_(late) {}

    // The starts kept for later, once the loop has ended: each is refused,
    // the service being gone.
    void start_late() {
        for (auto& cb : waiting_) {
            bool refused = false;
            try {
                cb->starting();
            } catch (const pelk::exception& e) {
                refused = std::strcmp(e.what(), "service gone") == 0;
                cb->error(e.what());
            }
            require(refused);
        }
        waiting_.clear();
    }

protected:
    void check_version() override {}
    pelk::refc_obj<daemon_impl::os_proc_ctrl> start_program(pelk::refc_obj<daemon_impl::os_proc_cb> cb,
                                                            const std::string& program,
                                                            const std::vector<std::string>&) override {
        require(static_cast<bool>(cb));
        if (late_) {
            waiting_.push_back(cb);
        } else {
            try {
                cb->starting();
                if (program.size() % 2 == 1) cb->stopped(0);  // some runs end before start returns
            } catch (const pelk::exception& e) {
                cb->error(e.what());
            }
        }
        return pelk::refc_obj<daemon_impl::os_proc_ctrl>(new null_ctrl);
    }

private:
    const bool late_;
    std::vector<pelk::refc_obj<daemon_impl::os_proc_cb>> waiting_;  // the loop's thread, then the harness's
};

// The service's end of the agent's socket: one thread writes the stream,
// another reads what the agent sends until it closes. hang_up: the service
// goes once the stream is written, reading nothing more.
std::vector<std::string> serve_agent(int fd, const uint8_t* data, size_t size, bool hang_up) {
    std::thread writer([&] {
        for (size_t at = 0; at < size;) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;  // the agent may stop reading early
            at += static_cast<size_t>(n);
        }
        ::shutdown(fd, hang_up ? SHUT_RDWR : SHUT_WR);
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

// With bit 1 of the selector the agent's starts come late, after its loop;
// with bit 2 the service hangs up once it has written the stream.
void feed_agent(const uint8_t* data, size_t size, bool late, bool hang_up) {
    static daemon_impl::ipc_socks listener(true, "remote_fuzz_agent_" + std::to_string(::getpid()));
    pelk::refc_obj<fuzz_servant> agent(new fuzz_servant("remote_fuzz_agent_" + std::to_string(::getpid()), late));
    const int fd = ::accept4(listener.socket_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    require(fd >= 0);
    std::vector<std::string> frames;
    std::thread service([&] { frames = serve_agent(fd, data, size, hang_up); });
    agent->handle();
    agent->start_late();
    agent->close();
    service.join();
    ::close(fd);
    // Greeted only by a peer of uid 0: then "hello" first, "exit" last and
    // each once, events between; a service that hung up may miss the end.
    if (frames.empty()) return;
    require(first_field(frames.front()) == "hello");
    if (!hang_up) require(first_field(frames.back()) == "exit");
    for (size_t i = 1; i + 1 < frames.size(); ++i) require(first_field(frames[i]) == "cb");
    if (hang_up && frames.size() > 1) require(first_field(frames.back()) == "cb" || first_field(frames.back()) == "exit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    require(flags_installed && hooks_installed && namespace_made);
    pelk::log_switch = false;
    if (size == 0 || size > 65536) return 0;
    start_harness_threads();
    if ((data[0] & 0xe1) == 0xe0) {
        feed_acceptor(data + 1, size - 1);
    } else if (data[0] % 2 == 0) {
        installed_daemon::get().become((data[0] >> 1) % 4);
        if (data[0] & 16)
            late_reader(data + 1, size - 1).play();
        else
            feed_service(data + 1, size - 1, (data[0] & 8) != 0);
    } else {
        feed_agent(data + 1, size - 1, (data[0] & 2) != 0, (data[0] & 4) != 0);
    }
    settle();
    return 0;
}
