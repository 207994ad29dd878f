#pragma once
// Shared pieces of the agent channel's tests: a recording set of process
// callbacks, a recording control, the installed executable the version
// probe asks, fake logind answers, and raw frames on a descriptor.

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_proc.h"
#include "pelk/ipc_frame.h"
#include "pelk/packet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent_fixture {

constexpr uid_t nobody = 65534;

// Every event as text, in order.
class recording_cb final : public daemon_impl::os_proc_cb {
public:
    void starting() override { add("starting"); }
    void session(const std::string& s) override { add("session " + s); }
    void started(uint64_t pid) override { add("started " + std::to_string(pid)); }
    void output(const std::string& text) override { add("output " + text); }
    void stopped(int32_t code) override { add("stopped " + std::to_string(code)); }
    void error(const char* text) override { add(std::string("error ") + (text ? text : "(null)")); }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until an event starting with prefix came; false after 20 s.
    bool wait_for(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : events_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

private:
    void add(const std::string& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

class counting_ctrl final : public daemon_impl::os_proc_ctrl {
public:
    void terminate() override { ++terminated; }
    std::atomic<int> terminated{0};
};

inline bool in_sandbox() { return std::getenv("REMOTE_PRIVATE_ETC") != nullptr; }

// The installed daemon as the probe runs it: a script with this body.
inline void install_daemon_script(const std::string& body) {
    const std::string path = "/opt/kavu_daemon/kavu_daemon";
    ::unlink(path.c_str());
    const std::string text = "#!/bin/sh\n" + body + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}
inline void remove_daemon_script() { ::unlink("/opt/kavu_daemon/kavu_daemon"); }
inline void install_matching_daemon() { install_daemon_script("echo version=305441708; exit 1"); }

// The installed daemon answering the version, each of its starts leaving a
// line in a file of its own (gone with the test).
class counted_probe {
public:
    counted_probe() { remove_daemon_script(); }
    counted_probe(const counted_probe&) = delete;
    counted_probe& operator=(const counted_probe&) = delete;
    ~counted_probe() {
        ::unlink(starts);
        remove_daemon_script();
    }

    // The script's text, as install_daemon_script writes it: each start
    // writes tag, then runs before_answer.
    static std::string script(const std::string& tag, const std::string& before_answer = "") {
        return "#!/bin/sh\n" + body(tag, before_answer) + "\n";
    }
    static void install(const std::string& tag, const std::string& before_answer = "") {
        remove_daemon_script();
        install_daemon_script(body(tag, before_answer));
    }
    // The tag of every start so far, in order.
    static std::vector<std::string> tags() {
        std::ifstream in(starts);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static size_t runs() { return tags().size(); }

private:
    static constexpr const char* starts = "/opt/kavu_daemon/probe_starts";
    static std::string body(const std::string& tag, const std::string& before_answer) {
        return "echo " + tag + " >> " + starts + "\n" + before_answer + "echo version=305441708; exit 1";
    }
};

// logind as the tests want it: every process is in one session, whose owner
// and the seat0 session the test sets; a test may put single processes in
// sessions of their own.
struct fake_logind {
    static inline std::mutex mutex;
    static inline std::string session = "s1";  // guarded by mutex
    static inline uid_t owner = 0;             // guarded by mutex
    static inline std::string seat0;           // guarded by mutex
    struct own_session {
        std::string id;
        uid_t owner;
    };
    static inline std::map<pid_t, own_session> own;  // guarded by mutex

    static std::string session_of_pid(pid_t pid) {
        std::lock_guard lock(mutex);
        const auto it = own.find(pid);
        return it == own.end() ? session : it->second.id;
    }
    static bool session_owner(const std::string& s, uid_t& out) {
        std::lock_guard lock(mutex);
        for (const auto& [pid, o] : own) {
            if (o.id != s) continue;
            out = o.owner;
            return true;
        }
        if (s != session) return false;
        out = owner;
        return true;
    }
    // pid's processes are in session s, which o owns.
    static void put_in_session(pid_t pid, const std::string& s, uid_t o) {
        std::lock_guard lock(mutex);
        own[pid] = {s, o};
    }
    static std::string active_seat0() {
        std::lock_guard lock(mutex);
        return seat0;
    }
    static void install(const std::string& s, uid_t o, const std::string& seat) {
        {
            std::lock_guard lock(mutex);
            session = s;
            owner = o;
            seat0 = seat;
            own.clear();
        }
        daemon_impl::detail::set_logind_queries({&session_of_pid, &session_owner, &active_seat0});
    }
    static void set_seat0(const std::string& s) {
        std::lock_guard lock(mutex);
        seat0 = s;
    }
    static void uninstall() { daemon_impl::detail::set_logind_queries({}); }
};

// Raw frames on a descriptor, for a test playing one end.
inline void send_packet(int fd, netbuf& p) { ASSERT_TRUE(daemon_impl::write_frame(fd, p)); }

// The next frame within ms; false on end of stream or time-out.
inline bool next_frame(int fd, netbuf& out, int ms = 20000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    return daemon_impl::read_frame(fd, out);
}

// True when the peer closed (end of stream) within ms, frames read meanwhile dropped.
inline bool closed_within(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char c[4096];
        const ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0) return true;
    }
}

inline std::string pop_string(netbuf& p) {
    std::string s;
    pelk::netbuf_pop_string(p, s);
    return s;
}

} // namespace agent_fixture
