#pragma once
// A private D-Bus bus started by the test with the stand-in logind on it
// (dbusmock's logind template), reached through DBUS_SYSTEM_BUS_ADDRESS. The
// machine's own system bus is never touched.

#include "pelk/file.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_logind {

// Spawns in a process group of its own; with quiet, output goes to /dev/null
// (error output to errors instead, when given).
// The child ends with the thread that spawned it (the test's main thread),
// also when a time-out kills the test program: a bus never outlives it.
inline pid_t spawn(const std::vector<std::string>& args, bool quiet, const std::string& errors = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        ::setpgid(pid, pid);  // also here, so that a kill of the group never comes first
        return pid;
    }
    // The child: only async-signal-safe calls from here.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (quiet) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    }
    if (!errors.empty()) {
        const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (e < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the last busctl that failed said, with its exit code.
inline std::string& last_error() {
    static std::string text;
    return text;
}

// busctl --system with args; its exit code.
inline int busctl(std::vector<std::string> args) {
    static std::atomic<int> calls{0};
    args.insert(args.begin(), {"/usr/bin/busctl", "--system"});
    const std::string errors = "/tmp/busctl_errors." + std::to_string(::getpid()) + "." + std::to_string(++calls);
    const pid_t pid = spawn(args, true, errors);
    const int rc = pid > 0 ? wait_exit(pid) : -1;
    if (rc != 0) {
        std::ifstream in(errors);
        std::string text;
        for (std::string line; std::getline(in, line);) text += line + "\n";
        last_error() = text + "(exit " + std::to_string(rc) + ")";
    }
    ::unlink(errors.c_str());
    return rc;
}

constexpr const char* login1 = "org.freedesktop.login1";
inline std::string session_path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
constexpr const char* seat0_path = "/org/freedesktop/login1/seat/seat0";

// One dbus-daemon and the stand-in logind; DBUS_SYSTEM_BUS_ADDRESS points at
// it while it runs.
class bus {
public:
    explicit bus(const std::string& name) : dir_("/tmp/" + name) {
        // Open to every user, as a system bus is: agents run as their session's owner.
        ::mkdir(dir_.c_str(), 0755);
        ::chmod(dir_.c_str(), 0755);
        const std::string config = dir_ + "/bus.conf";
        pelk::write_file(config,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                         "<policy context=\"default\"><allow user=\"*\"/></policy></busconfig>\n");
        const std::string address = "unix:path=" + dir_ + "/bus";
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config,
                         "--address=" + address, "--nofork", "--nopidfile"},
                        true);
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) old_address_ = old;
        had_old_ = old != nullptr;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        for (int i = 0; i < 200 && ::access((dir_ + "/bus").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The Debian module, whatever python3 comes first on PATH.
        mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, true);
        for (int i = 0; i < 300; ++i) {
            if (busctl({"status", login1}) == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;
    ~bus() { stop(); }

    void stop() {
        for (pid_t* p : {&mock_, &daemon_}) {
            if (*p <= 0) continue;
            ::kill(-*p, SIGKILL);
            wait_exit(*p);
            *p = -1;
        }
        if (had_old_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ::unlink((dir_ + "/bus").c_str());
        ::unlink((dir_ + "/bus.conf").c_str());
        ::rmdir(dir_.c_str());
    }
    bool ready() const { return ready_; }

private:
    std::string dir_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    std::string old_address_;
    bool had_old_ = false;
    bool ready_ = false;
};

inline bool set_property(const std::string& path, const std::string& iface, const std::string& name,
                         const std::vector<std::string>& typed_value) {
    std::vector<std::string> args{"set-property", login1, path, iface, name};
    args.insert(args.end(), typed_value.begin(), typed_value.end());
    return busctl(args) == 0;
}

inline bool set_properties(const std::string& id, const std::map<std::string, std::pair<std::string, std::string>>& props) {
    for (const auto& [name, tv] : props)
        if (!set_property(session_path(id), "org.freedesktop.login1.Session", name, {tv.first, tv.second})) return false;
    return true;
}

// Adds a session (which becomes seat0's active one when on seat0) and sets
// every property the daemon reads, as (type, value) pairs.
inline bool add_session(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                        const std::map<std::string, std::pair<std::string, std::string>>& props) {
    if (busctl({"call", login1, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", id, seat,
                std::to_string(uid), user, "true"}) != 0)
        return false;
    return set_properties(id, props);
}

// The stand-in bus the whole test program shares, as the process-wide
// helper binds to the first bus it reaches; started by the first test that
// needs it, stopped with the test program.
inline std::unique_ptr<bus>& shared_slot() {
    static std::unique_ptr<bus> b;
    return b;
}
class shared_environment : public testing::Environment {
public:
    void TearDown() override { shared_slot().reset(); }
};
inline bus& shared() {
    static testing::Environment* const added = testing::AddGlobalTestEnvironment(new shared_environment);
    (void)added;
    if (!shared_slot()) shared_slot() = std::make_unique<bus>("kavu_test_bus");
    return *shared_slot();
}

} // namespace test_logind
