// Supervision of continuous instances: the sessions watcher, restarts with
// their pauses, the end of supervision, and the idle checks that remove a
// service without instances.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/service.h"
#include "pelk/timer.h"
#include "tests/KAVU_daemon_service/service_fixture.h"
#include "tests/support/error_text.h"

namespace service_test {
namespace {

namespace tick = test_support::fake_tick;

class instances : public started_service {
protected:
    void before_start() override { tick::start(); }
    // Makes a change in the sessions folder, then moves the tick on by the
    // 500 ms pause, once more each time no scan follows within 200 ms (the
    // watcher's events may come late). Whatever scan runs then sees the
    // change, which is on disk before the first step.
    void scan_after(const std::function<void()>& change) {
        // Tasks of timers that fired before have run.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        on_service([] { return 0; });
        const size_t before = scans();
        change();
        for (int i = 0; i < 50 && scans() == before; ++i) {
            tick::advance(500);
            for (int j = 0; j < 40 && scans() == before; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(scans(), before);
    }
    // "got N agents" ends every scan ("got delete: " is the delete command's).
    size_t scans() { return log_.count("daemon_service: got ") - log_.count("daemon_service: got delete: "); }
    static bool quiet_for(size_t count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return runs::count() == count;
    }
    static size_t table_size() {
        return on_service([] { return daemon_impl::service::get().instances().size(); });
    }
};

TEST_P(instances, RestartsFollowThePausesUntilDeleted) {
    int32_t code = -1;
    scan_after([&] { daemon_client::get_ifc()->start("inst1", "pkg1", "keep", {}, code, nullptr); });
    ASSERT_TRUE(eventually([] { return runs::count() == 1; }));
    const recorded_run first = runs::at(0);
    EXPECT_EQ(first.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first.env.at("DAEMON_FILE"), record("inst1"));
    EXPECT_EQ(first.env.at("DAEMON_ID"), "inst1");
    EXPECT_EQ(first.env.at("DAEMON_RUNTIME"), "/opt/kavu_daemon/runtime");
    EXPECT_EQ(first.env.count("session"), 0u);

    // Exit 1 s after the start: restarted 3 s later.
    tick::advance(1000);
    daemon_impl::notify_stopped(*first.ctrl, 0);
    EXPECT_TRUE(eventually([&] { return log_.count("inst1: agent exited: 0") == 1; }));
    tick::advance(2999);
    EXPECT_TRUE(quiet_for(1));
    tick::advance(1);
    ASSERT_TRUE(eventually([] { return runs::count() == 2; }));

    // A failed run: retried 10 s after its start.
    daemon_impl::notify_error(*runs::at(1).ctrl, "boom");
    EXPECT_TRUE(eventually([&] { return log_.count("inst1: agent error: boom") == 1; }));
    tick::advance(9999);
    EXPECT_TRUE(quiet_for(2));
    tick::advance(1);
    ASSERT_TRUE(eventually([] { return runs::count() == 3; }));

    // A minute's run: restarted at once.
    tick::advance(60000);
    daemon_impl::notify_stopped(*runs::at(2).ctrl, 5);
    ASSERT_TRUE(eventually([] { return runs::count() == 4; }));

    // Deleted while running: dropped by the next scan, its program left
    // alone, and no restart after it ends.
    scan_after([] { daemon_client::get_ifc()->delete_instance("inst1"); });
    EXPECT_FALSE(fs::exists(record("inst1")));
    EXPECT_FALSE(fs::exists(sessions() + "/vesk_agent_inst1.owner"));
    EXPECT_TRUE(eventually([&] { return log_.count("should stop " + record("inst1")) == 1; }));
    EXPECT_EQ(table_size(), 0u);
    EXPECT_FALSE(runs::at(3).ctrl->done);
    daemon_impl::notify_stopped(*runs::at(3).ctrl, 0);
    tick::advance(20000);
    EXPECT_TRUE(quiet_for(4));
}

// A record as another service run left it.
void plant_record(const std::string& path, const std::string& id, const std::string& binary) {
    auto str = [](const std::string& s) { return s + std::string(1, static_cast<char>(s.size())) + "\x01"; };
    put(path, std::string(1, '\0') + str(binary) + std::string(1, '\0') + str(id), 0600);
}

TEST_P(instances, ChangesWithinThePauseGiveOneScan) {
    scan_after([&] {
        plant_record(record("r1"), "r1", tool);
        plant_record(record("r2"), "r2", tool);
        plant_record(record("r3"), "r3", tool);
    });
    ASSERT_TRUE(eventually([] { return runs::count() == 3; }));
    EXPECT_EQ(log_.count("daemon_service: got 3 agents"), 1u);
    EXPECT_EQ(scans(), 1u);
}

TEST_P(instances, UnusableRecordsAreDeletedAtTheirStart) {
    scan_after([&] {
        plant_record(record("bad"), "bad", package_folder + "/kavu_daemon.json");  // not executable
        put(record("torn"), "\x05\x01", 0600);  // a length beyond the data: nothing read
    });
    EXPECT_TRUE(eventually([&] { return !fs::exists(record("bad")) && !fs::exists(record("torn")); }));
    EXPECT_TRUE(eventually([&] { return log_.count("bad: executable does not exists: " + package_folder + "/kavu_daemon.json") == 1; }));
    // The deletion is a change too: the next scan drops both.
    scan_after([] {});
    EXPECT_TRUE(eventually([] { return table_size() == 0; }));
    EXPECT_EQ(runs::count(), 0u);
}

std::atomic<int> removals{0};

TEST_P(instances, IdleServiceRemovesItselfTwelveHoursAfterEmptying) {
    daemon_service::detail::set_unit_tasks({nullptr, [] { ++removals; }});
    constexpr int64_t hour = 3600000;
    auto pending_check = [] { return on_service([] { return daemon_impl::service::get().idle_timer_id(); }); };
    // The first scan finds nothing: the first idle check runs at once.
    tick::advance(15000);
    ASSERT_TRUE(eventually([&] { return log_.count("daemon_service: notify empty: 1") == 1; }));
    for (int h = 1; h <= 11; ++h) {
        ASSERT_TRUE(eventually([&] { return pending_check() != -1; })) << h;
        tick::advance(hour);
        ASSERT_TRUE(eventually([&] { const int64_t id = pending_check(); return id != -1 && pelk::detail::timer_due(id) == tick::read() + hour; })) << h;
    }
    EXPECT_EQ(removals.load(), 0);
    tick::advance(hour);
    ASSERT_TRUE(eventually([] { return removals.load() == 1; }));
    EXPECT_EQ(log_.count("daemon: scheduling service remove"), 1u);
    EXPECT_EQ(pending_check(), -1);
    daemon_service::detail::set_unit_tasks({});
}

TEST_P(instances, ScanWithTheCountUnchangedStopsTheIdleChecks) {
    daemon_service::detail::set_unit_tasks({nullptr, [] { ++removals; }});
    auto pending_check = [] { return on_service([] { return daemon_impl::service::get().idle_timer_id(); }); };
    tick::advance(15000);
    ASSERT_TRUE(eventually([&] { return pending_check() != -1; }));
    // A file that is no record: a scan with the same count cancels the check.
    scan_after([&] { put(sessions() + "/other.txt", "x"); });
    ASSERT_TRUE(eventually([&] { return log_.count("daemon_service: got 0 agents") == 2; }));
    EXPECT_EQ(pending_check(), -1);
    tick::advance(13 * 3600000LL);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(removals.load(), 0);
    // An instance comes and goes: the checks resume.
    scan_after([&] { plant_record(record("r1"), "r1", tool); });
    ASSERT_TRUE(eventually([&] { return log_.count("daemon_service: notify empty: 0") == 1; }));
    scan_after([&] { fs::remove(record("r1")); });
    ASSERT_TRUE(eventually([&] { return log_.count("daemon_service: notify empty: 1") == 2; }));
    EXPECT_NE(pending_check(), -1);
    daemon_service::detail::set_unit_tasks({});
}

INSTANTIATE_TEST_SUITE_P(update_flag, instances, ::testing::Bool());

} // namespace
} // namespace service_test
