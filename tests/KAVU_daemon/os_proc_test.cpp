// Program-run callbacks, their controls and the future-based adapter.

#include "KAVU_daemon/os_proc.h"
#include "pelk/format.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "tests/support/error_text.h"

#include <gtest/gtest.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using daemon_impl::os_proc_cb;

// Runs that report a scripted sequence of events at once.
class scripted_runs final : public daemon_impl::os_sys_v2 {
public:
    // Chooses the callbacks each run or attach reports; they are called synchronously inside the
    // call.
    std::function<void(os_proc_cb&)> script;
    std::string last_program;

    void run(pelk::refc_obj<os_proc_cb> cb, const daemon_impl::environment&, const std::string& program,
             const std::vector<std::string>&) override {
        last_program = program;
        script(*cb);
    }
    pelk::refc_obj<daemon_impl::os_proc_ctrl> run_ctrl(pelk::refc_obj<os_proc_cb>, const daemon_impl::environment&,
                                                       const std::string&, const std::vector<std::string>&) override {
        // Returns an empty control; the adapter tests never call run_ctrl.
        return {};
    }
    void attach(const daemon_impl::process&, pelk::refc_obj<os_proc_cb> cb, const daemon_impl::environment&) override {
        script(*cb);
    }
};

std::string outcome(const pelk::fut<int>& f) {
    if (f.is_pending()) return "pending";
    if (auto e = f.failed_exception()) return std::string("failed: ") + e->what();
    return std::to_string(f.get());
}

TEST(ProcToFut, Outcomes) {
    // The adapter lives for the process, as the OS layer keeps it.
    static scripted_runs runs;
    static daemon_impl::os_sys* const v1 = daemon_impl::os_sys_v2::v1(&runs);
    // The stop code becomes the value, and an error after the stop is ignored. An error before the
    // stop fails the future with its text, even an empty one ("failed: "), while a null error text
    // is not a failure. started without stopped gives "not stopped", and no event at all gives
    // "not started".
    const std::pair<std::function<void(os_proc_cb&)>, std::string> rows[] = {
        {[](os_proc_cb& cb) { cb.starting(); cb.started(12); cb.output("x"); cb.stopped(3); cb.error(""); }, "3"},
        {[](os_proc_cb& cb) { cb.error("executable not found"); }, "failed: executable not found"},
        {[](os_proc_cb& cb) { cb.started(12); }, "failed: not stopped"},
        {[](os_proc_cb&) {}, "failed: not started"},
        {[](os_proc_cb& cb) { cb.started(1); cb.error(""); cb.stopped(4); }, "failed: "},
        {[](os_proc_cb& cb) { cb.error(nullptr); cb.stopped(0); }, "0"},
    };
    for (const auto& [script, expected] : rows) {
        runs.script = script;
        EXPECT_EQ(outcome(v1->run("id", {}, "/bin/x", {})), expected);
        // An attach through the adapter must end exactly as a run with the same script does.
        EXPECT_EQ(outcome(v1->attach({5, "s"}, {})), expected);
    }
    EXPECT_EQ(runs.last_program, "/bin/x");
}

// Keeps a run's callbacks to report later, from another thread.
TEST(ProcToFut, LateStopWakesWaiter) {
    static scripted_runs runs;
    static daemon_impl::os_sys* const v1 = daemon_impl::os_sys_v2::v1(&runs);
    pelk::refc_obj<os_proc_cb> kept;
    // Keeping a reference past run's return leaves the future pending until another thread
    // reports.
    runs.script = [&](os_proc_cb& cb) { kept = pelk::refc_obj<os_proc_cb>(&cb); };
    pelk::fut<int> f = v1->run("id", {}, "p", {});
    std::thread t([&] {
        kept->started(9);
        kept->stopped(42);
        // The last reference is released on the reporting thread.
        kept.reset();
    });
    // Blocks until stopped(42) comes from the other thread; a timeout would throw instead.
    EXPECT_EQ(f.wait(10000, false), 42);
    t.join();
}

TEST(ProxyControl, TerminateSendsItsPacket) {
    struct recording final : daemon_impl::proxy_proc_ctrl {
        std::vector<std::string> sent;
        // Takes the one string the packet holds and checks that nothing follows it.
        void send_control(netbuf& packet) override {
            std::string s;
            pelk::netbuf_pop_string(packet, s);
            EXPECT_TRUE(packet.empty());
            sent.push_back(s);
        }
    };
    pelk::refc_obj<recording> ctrl(new recording);
    ctrl->terminate();
    EXPECT_EQ(ctrl->sent, std::vector<std::string>{"terminate"});
}

TEST(OsScheduler, RunsInPostingOrder) {
    std::mutex m;
    std::vector<int> order;
    std::vector<pelk::fut<int>> done;
    for (int i = 0; i < 20; ++i)
        done.push_back(pelk::pcall(daemon_impl::os_scheduler(), [&m, &order, i] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
            return i;
        }));
    for (auto& f : done) f.wait(10000, false);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    // Each task records its index as it runs, so the recorded order equals the order of posting: 0
    // through 19.
    EXPECT_EQ(order, expected);
}

TEST(PointerText, StreamFormWithPadding) {
    const void* p = reinterpret_cast<const void*>(0x1234abcd);
    EXPECT_EQ(pelk::to_string_ptr(p), "0x1234abcd");
    // The text is padded on the left with the given character to width 12: ten characters plus two
    // spaces.
    EXPECT_EQ(pelk::to_string_ptr(p, ' ', 12), "  0x1234abcd");
}

} // namespace
