// The daemon's process runner over real children.

#include "KAVU_daemon/process_runner.h"
#include "pelk/exception.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace {

using daemon_impl::os_proc_cb;

// Records every event as text; finished once error() came.
class recorder final : public os_proc_cb {
public:
    // Records each callback as text in arrival order, so a whole run compares as one vector.
    void starting() override { add("starting"); }
    void session(const std::string& s) override { add("session " + s); }
    // Pids differ on every run, so only whether the pid is positive is recorded.
    void started(uint64_t pid) override { add(pid > 0 ? "started" : "started 0"); }
    // Output is kept apart from the events so the comparison does not depend on how the text is
    // split across calls.
    void output(const std::string& text) override {
        std::lock_guard lock(mutex_);
        output_ += text;
    }
    void stopped(int32_t code) override { add("stopped " + std::to_string(code)); }
    // error ends every run: with empty text ("error ") after a normal stop, or with the reason.
    // done_ is set under the lock before notifying, so wait cannot miss the end.
    void error(const char* text) override {
        add(std::string("error ") + text);
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    // Waits up to 30 s. On time-out the EXPECT fails, but the events recorded so far are still
    // returned for the comparison.
    std::vector<std::string> wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; }));
        return events_;
    }
    std::string output_text() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    bool has(const std::string& event) {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

    // Called when "starting" is recorded. Tests use it to terminate or refuse before the child
    // starts.
    std::function<void()> on_starting;

private:
    // The hook runs after mutex_ is released, so a hook that blocks or calls back into the
    // recorder does not hold the non-recursive mutex.
    void add(const std::string& e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        if (e == "starting" && on_starting) on_starting();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string output_;
    bool done_ = false;
};

class Runner : public ::testing::Test {
protected:
    // Writes the body after a shell shebang and makes it executable (0755).
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir.path().string() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    test_support::temp_dir dir;
};

using events = std::vector<std::string>;

TEST_F(Runner, ReportsOutputAndTheRealExitStatus) {
    struct run_case {
        const char* body;
        std::string session;
        events expected;
        std::string output;
    };
    const std::vector<run_case> cases = {
        {"printf 'one\\n'; printf \"$1\"; exit 3\n", "7", {"starting", "session 7", "started", "stopped 3", "error "},
         "one\nA1"},
        {"exit 0\n", "", {"starting", "started", "stopped 0", "error "}, ""},
        // Output closed long before the end: the status still arrives.
        {"exec >&-; sleep 0.3; exit 5\n", "", {"starting", "started", "stopped 5", "error "}, ""},
        {"kill -TERM $$\n", "", {"starting", "started", "stopped -15", "error "}, ""},
    };
    for (const auto& c : cases) {
        pelk::refc_obj<recorder> cb(new recorder);
        daemon_impl::run_process(cb, script("s.sh", c.body), {"A1"}, c.session);
        EXPECT_EQ(cb->wait(), c.expected) << c.body;
        EXPECT_EQ(cb->output_text(), c.output) << c.body;
    }
}

TEST_F(Runner, FailuresEndWithTheirText) {
    pelk::refc_obj<recorder> cb(new recorder);
    const std::string plain = dir.path().string() + "/plain";
    std::ofstream(plain) << "x";
    // plain has no exec bit, so the run ends with its error alone and no "starting".
    daemon_impl::run_process(cb, plain, {}, "");
    EXPECT_EQ(cb->wait(), events{"error executable not found"});
}

TEST_F(Runner, TerminateBeforeTheStartStartsNothing) {
    const std::string marker = dir.path().string() + "/ran";
    pelk::refc_obj<recorder> cb(new recorder);
    // The hook blocks on ready.get() until set_value hands it the controller returned by
    // run_process, then terminates before the child starts.
    std::promise<pelk::refc_obj<daemon_impl::runner::proc_ctrl>> ctrl;
    auto ready = ctrl.get_future().share();
    cb->on_starting = [ready] { ready.get()->terminate(); };
    ctrl.set_value(daemon_impl::run_process(cb, script("t.sh", "touch " + marker + "\n"), {}, ""));
    // Terminated during "starting": no started or stopped event, and the marker file is never
    // created.
    EXPECT_EQ(cb->wait(), (events{"starting", "error process already stopped"}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The agent's callbacks refuse a start the service cannot hear of.
TEST_F(Runner, AStartTheCallbackRefusesStartsNothing) {
    const std::string marker = dir.path().string() + "/ran";
    pelk::refc_obj<recorder> cb(new recorder);
    // The exception's text becomes the run's error event.
    cb->on_starting = [] { throw pelk::exception("service gone"); };
    daemon_impl::run_process(cb, script("r.sh", "touch " + marker + "\n"), {}, "");
    EXPECT_EQ(cb->wait(), (events{"starting", "error service gone"}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Runner, TerminateKillsARunningChild) {
    pelk::refc_obj<recorder> cb(new recorder);
    auto ctrl = daemon_impl::run_process(cb, script("k.sh", "echo up; exec sleep 30\n"), {}, "");
    // Polls up to about 3 s for "up", so the child is surely running before terminate.
    for (int i = 0; i < 3000 && cb->output_text().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    ctrl->terminate();
    // A second terminate adds no further events.
    ctrl->terminate();
    EXPECT_EQ(cb->wait(), (events{"starting", "started", "stopped 0", "error "}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

class collector final : public daemon_impl::simple_proc {
public:
    void started(int pid) override { pids.push_back(pid); }
    void output(const std::string& text) override { out += text; }
    void exited(int code) override { codes.push_back(code); }
    std::vector<int> pids, codes;
    std::string out;
};

TEST_F(Runner, SimpleRunWaitsForTheExit) {
    collector c;
    // run returns the exit code, and the output has been collected by then.
    EXPECT_EQ(c.run(script("v.sh", "echo 305441708; exit 7\n"), {}, 5), 7);
    EXPECT_EQ(c.out, "305441708\n");
    EXPECT_EQ(c.codes, std::vector<int>{7});
    ASSERT_EQ(c.pids.size(), 1u);
    collector late;
    // Closing stdout early does not lose the exit status.
    EXPECT_EQ(late.run(script("l.sh", "exec >&-; sleep 0.2; exit 4\n"), {}, 5), 4);
    // A child silent beyond the time-out is killed and the run throws.
    collector silent;
    // Past the time-out, run throws and no exit is reported.
    EXPECT_ANY_THROW(silent.run(script("q.sh", "exec sleep 30\n"), {}, 1));
    EXPECT_TRUE(silent.codes.empty());
}

} // namespace
