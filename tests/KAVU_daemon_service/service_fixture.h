#pragma once
// The root service in a test process: a stand-in service main on a thread of
// its own (states 1, 2, 4, the loop, 6, 7), programs run by a recording
// stand-in of the session layer, a stand-in agents object, logind answers
// from the test, and one installed package whose commands run bin/tool.

#include "tests/support/eventually.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/service.h"
#include "KAVU_daemon/service_commands.h"
#include "flag/item.h"
#include "pelk/ptask.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_tick.h"
#include "tests/support/file_bytes.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace service_test {

namespace fs = std::filesystem;
using test_support::file_bytes;

inline const char* const update_flag = "2025-02-21 LIB-1524 daemon increase setup timeout and update check installed";
inline const std::string package_folder = "/opt/kavu_daemon/packages/pkg1";
inline const std::string tool = package_folder + "/bin/tool";

// One program the service asked to run, or one process it asked to watch.
struct recorded_run {
    bool attach = false;
    std::string binary;
    std::vector<std::string> args;
    daemon_impl::environment env;
    pelk::refc_obj<daemon_impl::proc_ctrl> ctrl;
};

struct runs {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<recorded_run>& list() {
        static std::vector<recorded_run> v;  // guarded by mutex()
        return v;
    }
    // Exit code every run reports at once; -1 keeps runs going.
    static std::atomic<int>& auto_exit() {
        static std::atomic<int> code{-1};
        return code;
    }
    static size_t count() {
        std::lock_guard lock(mutex());
        return list().size();
    }
    static recorded_run at(size_t i) {
        std::lock_guard lock(mutex());
        return list().at(i);
    }
    static void run(pelk::refc_obj<daemon_impl::proc_ctrl> ctrl, const daemon_impl::environment& env,
                    const std::string& binary, const std::vector<std::string>& args, bool) {
        {
            std::lock_guard lock(mutex());
            list().push_back({false, binary, args, env, ctrl});
        }
        if (auto_exit() >= 0) daemon_impl::notify_stopped(*ctrl, auto_exit());
    }
    static void attach(pelk::refc_obj<daemon_impl::proc_ctrl> ctrl, const daemon_impl::environment& env,
                       const std::string&) {
        std::lock_guard lock(mutex());
        list().push_back({true, "", {}, env, ctrl});
    }
};

struct agents final : daemon_impl::service_agents {
    void init_accept() override { ++inits; }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    std::atomic<int> inits{0}, starts{0}, stops{0};
};

// The console session of seat0, as logind would answer it.
inline std::atomic<const char*>& active_session() {
    static std::atomic<const char*> s{"c1"};
    return s;
}

using test_support::eventually;

constexpr uid_t nobody = 65534;

// What a client running as nobody is told; "ok" for success.
inline std::string as_nobody(const std::function<void()>& call) {
    return test_support::failures_in_child([&](std::ostringstream& told) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            told << "setuid";
            return;
        }
        const std::string text = test_support::error_text(call);
        told << (text == "no exception" ? "ok" : text);
    });
}

inline void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Runs fn on the service executor and waits for it.
template <typename Fn>
auto on_service(Fn fn) {
    return pelk::pcall(daemon_impl::service_scheduler(), std::move(fn)).wait(10000, false);
}

class service_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        flag::testing::pin("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true);
        daemon_impl::detail::set_sessions_dir(sessions());
        daemon_impl::detail::set_session_routines({&runs::run, &runs::attach, nullptr});
        daemon_impl::detail::set_service_agents(&agents_);
        daemon_impl::detail::set_exit_after_stop(false);
        put(tool, "#!/bin/sh\n", 0755);
        put(package_folder + "/kavu_daemon.json", R"({"commands": {
            "once": {"binary": "bin/tool", "args": ["--user=%USER_ID%", "%DAEMON_PIPE_PID%"],
                     "options": {"continuous": "false"}},
            "keep": {"binary": "bin/tool", "args": ["a", "b"], "options": {"continuous": "true"}},
            "open": {"binary": "bin/tool"},
            "allow": {"binary": "bin/tool", "options_allow": ["x", "DAEMONx", "continuous"]},
            "closed": {"binary": "bin/tool", "options_allow": "x"},
            "missing": {"binary": "bin/none", "options": {"continuous": "false"}},
            "nobinary": {"args": ["a"]},
            "word": "text"}})");
    }

    void TearDown() override {
        if (main_.joinable()) {
            daemon_impl::service_stop_task();
            main_.join();
        }
        test_support::fake_tick::stop();
    }

    // The stand-in service main; returns once the endpoint is up.
    void start_service() {
        std::promise<void> up;
        main_ = std::thread([&up] {
            auto& s = daemon_impl::service::get();
            s.switch_state(1);
            // Logind answers from the test, set after the OS layer installs its own.
            daemon_impl::detail::set_logind_queries(
                {[](pid_t) { return std::string("c1"); }, nullptr, [] { return std::string(active_session().load()); }});
            s.switch_state(2);
            s.switch_state(4);
            up.set_value();
            while (s.run_one()) {
            }
            s.switch_state(6);
            s.switch_state(7);
        });
        up.get_future().wait();
        // The watch is set up on the notifier's thread.
        ASSERT_TRUE(eventually([this] { return watched(sessions()); }));
    }

    // Whether an inotify descriptor of this process watches the folder.
    static bool watched(const std::string& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return false;
        char ino[32];
        std::snprintf(ino, sizeof ino, " ino:%llx ", static_cast<unsigned long long>(st.st_ino));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
            if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
            const std::string info = file_bytes_of_proc("/proc/self/fdinfo/" + e.path().filename().string());
            if (info.find(ino) != std::string::npos) return true;
        }
        return false;
    }
    // /proc files report no size: read until the end.
    static std::string file_bytes_of_proc(const std::string& path) {
        std::ifstream in(path);
        std::string out, line;
        while (std::getline(in, line)) out += line + "\n";
        return out;
    }

    std::string sessions() const { return (dir_.path() / "sessions").string(); }
    std::string record(const std::string& id) const { return sessions() + "/vesk_agent_" + id + ".dat"; }

    test_support::temp_dir dir_;
    agents agents_;
    test_support::log_capture log_;
    std::thread main_;
};

// The service started with the update flag of the parameter.
class started_service : public service_fixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        if (IsSkipped()) return;
        flag::testing::pin(update_flag, GetParam());
        before_start();
        start_service();
    }
    virtual void before_start() {}
};

} // namespace service_test
