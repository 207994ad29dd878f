/*
 * Checks process and system helpers: the shared random generator and its hook, number and range
 * parsing, OS and libc version codes and texts, command output and host names, CPU-time records
 * and the usage monitor, library loading and small environment and memory helpers. Hooks swapped
 * through pelk::detail are process-wide and are set back before each test ends; the core-dump test
 * runs in a forked child so its limit and hook changes stay there.
 */
#include "tests/support/error_text.h"
#include "pelk/auto_lib.h"
#include "pelk/clock.h"
#include "pelk/cpu_time.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/number_ranges.h"
#include "pelk/os_info.h"
#include "pelk/random.h"
#include "pelk/sys_helpers.h"
#include "tests/support/forked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using test_support::error_text;

TEST(random, mt19937_sequence_shifted_by_one) {
    // After a reset the generator follows std::mt19937 with its default seed: once the reference
    // output for the value checked here is discarded, each output equals the reference output
    // shifted right by one, which keeps values within 31 bits.
    pelk::detail::reset_random_unseeded();
    EXPECT_EQ(pelk::random(), 1749605806u);
    std::mt19937 reference(5489);
    reference();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(pelk::random(), reference() >> 1) << i;

    pelk::detail::seed_random_with(42);
    std::mt19937 seeded(42);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(pelk::random(), seeded() >> 1) << i;
}

TEST(random, shared_by_threads_without_losing_or_repeating_outputs) {
    // Four threads draw 5000 values each from one generator; sorted together they must equal the
    // first 20000 reference outputs, so no draw is lost or handed out twice, whatever the
    // interleaving.
    pelk::detail::seed_random_with(7);
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 5000; ++i) g.push_back(pelk::random());
        });
    for (auto& t : threads) t.join();
    std::vector<uint32_t> all, expected;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::mt19937 reference(7);
    for (size_t i = 0; i < all.size(); ++i) expected.push_back(reference() >> 1);
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(random, host_hook_alone_answers) {
    // While a hook is set its value is returned as is, unshifted; clearing it and reseeding goes
    // back to the generator.
    pelk::detail::set_random_hook([]() -> uint32_t { return 7; });
    EXPECT_EQ(pelk::random(), 7u);
    pelk::detail::set_random_hook(nullptr);
    pelk::seed_random();
    EXPECT_LE(pelk::random(), 2147483647u);
}

TEST(numbers, parse_number) {
    const std::pair<const char*, uint64_t> rows[] = {
        {"0x1F", 31}, {"0X", 0}, {"12", 12}, {"0xzz", 0}, {"0x1g", 16}, {"abc", 0}, {"", 0},
        {"0x123456789abcdef01", 0x23456789abcdef01ull}, {"18446744073709551615", 18446744073709551615ull},
    };
    // out starts at 99 to show that each call writes it: text that is not a number gives 0, hex
    // stops at the first non-hex digit (0x1g gives 16), and hex longer than 16 digits keeps the
    // low 64 bits.
    for (const auto& [text, value] : rows) {
        uint64_t out = 99;
        pelk::parse_number(text, out);
        EXPECT_EQ(out, value) << text;
    }
}

TEST(numbers, match_number_ranges) {
    struct row {
        const char* a;
        const char* b;
        bool match;
    };
    const row rows[] = {
        {"1,2", "2-5", true},  {"1,2", "3,4,5", false}, {"*", "9", true},       {"7", "*", true},
        {"", "1", true},       {"a", "1", false},       {"a", "0", true},       {"5-3", "4", true},
        {" 3 - 4 ", "4", true}, {"1-2-3", "2", false},   {",,", "1", false},      {"-", "0", false},
        {"0x10", "16", true},  {"10-20", "21-30", false}, {"10-20", "20", true},
    };
    // An empty side or * matches anything, a reversed range such as 5-3 still covers 4, spaces are
    // ignored, ranges of three parts or with missing bounds match nothing, and a word reads as 0.
    for (const row& r : rows) EXPECT_EQ(pelk::match_number_ranges(r.a, r.b), r.match) << r.a << " / " << r.b;
}

TEST(os_info, version_code_and_libc_version) {
    // Major, minor and patch take a byte each: 2.36.1 gives 0x22401.
    EXPECT_EQ(pelk::libc_version_from("2.35"), 0x22300u);
    EXPECT_EQ(pelk::libc_version_from("2.36.1"), 0x22401u);
    EXPECT_EQ(pelk::libc_version_from("x"), 0u);
    // With libc 0 the code holds the kernel parts alone, 3.10.0-1160 giving 3, 0a, 00 and 0488;
    // with a libc value, 5.15.0-91 gives 5, 0f, 00, 005b followed by 022300. A part too large for
    // its byte, as 256, gives an empty string.
    EXPECT_EQ(pelk::os_version_code_from("5.15.0-91-generic", 0x22300), "0x50f00005b022300");
    EXPECT_EQ(pelk::os_version_code_from("6.1.0", 0), "0x601000000");
    EXPECT_EQ(pelk::os_version_code_from("3.10.0-1160.el7.x86_64", 0), "0x30a000488");
    EXPECT_EQ(pelk::os_version_code_from("none", 0), "0x0");
    EXPECT_EQ(pelk::os_version_code_from("256.1", 0), "");
    EXPECT_GT(pelk::libc_version(), 0u);
    const std::string code = pelk::os_version_code();
    EXPECT_EQ(code.rfind("0x", 0), 0u) << code;
}

TEST(os_info, system_texts) {
    // The description starts with the distribution name and a colon, then the kernel release and
    // the libc version; passing true returns the distribution alone.
    EXPECT_EQ(pelk::uname_output("-s"), "Linux");
    const std::string description = pelk::os_description(false);
    EXPECT_NE(description.find("Linux " + pelk::uname_output("-r") + ", "), std::string::npos) << description;
    EXPECT_NE(description.find(", GNU libc "), std::string::npos) << description;
    const std::string distro = pelk::get_distro();
    EXPECT_FALSE(distro.empty());
    EXPECT_EQ(pelk::os_description(true), distro);
    EXPECT_EQ(description.rfind(distro + ": ", 0), 0u) << description;
}

TEST(os_info, command_output_and_host_name) {
    // One trailing line end, LF or CR LF, is removed, so two LFs leave one; 300 bytes of output
    // come back whole.
    EXPECT_EQ(pelk::read_command_output("printf 'a\\nb\\r\\n'"), "a\nb");
    EXPECT_EQ(pelk::read_command_output("printf 'x\\n\\n'"), "x\n");
    EXPECT_EQ(pelk::read_command_output("printf '%0300d' 0"), std::string(300, '0'));

    struct row {
        const char* name;
        const char* host;
        const char* domain;
    };
    // The name splits at its first dot; with no dot the domain is empty, and a leading dot gives
    // an empty host.
    for (const row& r : {row{"box.example.org", "box", "example.org"}, row{"box", "box", ""}, row{".x", "", "x"}}) {
        std::string host = "?", domain = "?";
        pelk::split_hostname(r.name, host, domain);
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(domain, r.domain);
    }
    std::string host, domain;
    pelk::get_hostname(host, domain);
    EXPECT_FALSE(host.empty());
}

TEST(cpu_time, records_and_differences) {
    EXPECT_EQ(error_text([] { pelk::process_time_record r(1); }), ":Error in 'process_time_record'");
    const pelk::process_time_record sample(0);
    EXPECT_GE(sample.elapsed_ticks, 0);

    struct row {
        pelk::process_time_record a, b;
        bool per_cpu;
        int64_t system, user, elapsed;
    };
    const int64_t cpus = pelk::cpu_count();
    // Fields are system, user, elapsed and mode: results are b minus a, elapsed is multiplied by
    // the CPU count under per_cpu and raised to at least system plus user, and all three are 0
    // when elapsed did not advance or the modes differ.
    const row rows[] = {
        {{1, 2, 100, 0}, {3, 6, 110, 0}, false, 2, 4, 10},
        {{1, 2, 100, 0}, {3, 6, 110, 0}, true, 2, 4, std::max<int64_t>(10 * cpus, 6)},
        {{0, 0, 100, 0}, {8, 9, 110, 0}, false, 8, 9, 17},  // elapsed at least system + user
        {{1, 2, 100, 0}, {3, 6, 100, 0}, false, 0, 0, 0},   // time did not go forward
        {{1, 2, 100, 0}, {3, 6, 110, 1}, false, 0, 0, 0},   // modes differ
    };
    for (const row& r : rows) {
        int64_t s = -1, u = -1, e = -1;
        pelk::process_time_diff(r.a, r.b, r.per_cpu, s, u, e);
        EXPECT_EQ(s, r.system);
        EXPECT_EQ(u, r.user);
        EXPECT_EQ(e, r.elapsed);
    }
}

std::atomic<int64_t> fake_tick{0};

TEST(cpu_time, usage_monitor_spacing_window_and_pruning) {
    // The clock hook returns fake_tick, so the monitor sees only the times set below.
    pelk::detail::set_clock_hooks({[]() -> int64_t { return fake_tick.load(); }, nullptr, nullptr});
    fake_tick = 1000;
    auto monitor = pelk::cpu_usage_monitor::create(100, 0);
    EXPECT_EQ(error_text([] { pelk::cpu_usage_monitor::create(100, 2); }), ":Error in 'process_time_record'");
    double system = -1, user = -1;
    fake_tick = 1010;  // within 20 ms: no new sample
    monitor->usage(system, user, false);
    EXPECT_EQ(monitor->sample_count(), 1u);
    EXPECT_EQ(system, -1);
    fake_tick = 1030;  // no sample a whole window back yet
    monitor->usage(system, user, false);
    EXPECT_EQ(monitor->sample_count(), 2u);
    EXPECT_EQ(system, -1);
    EXPECT_EQ(user, -1);
    // At 1200 the window of 100 reaches back to 1100, so usage measures from 1030, the newest
    // sample at or before it; with per_cpu set the two shares sum to at most 1.
    fake_tick = 1200;
    monitor->usage(system, user, true);
    EXPECT_GE(system, 0.0);
    EXPECT_GE(user, 0.0);
    EXPECT_LE(system + user, 1.0);
    EXPECT_EQ(monitor->sample_count(), 2u);  // 1000 is older than 1030, the newest a window back
    fake_tick = 1220;
    monitor->usage(system, user, false);
    EXPECT_EQ(monitor->sample_count(), 3u);  // 1030 is the oldest needed
    fake_tick = 1400;  // 1220 is the newest sample more than a window back
    monitor->usage(system, user, false);
    EXPECT_EQ(monitor->sample_count(), 2u);
    pelk::detail::set_clock_hooks({});
}

TEST(auto_lib, loads_by_path_and_reports_failure) {
    const std::string cwd = pelk::get_current_dir();
    {
        pelk::auto_lib lib("libm.so.6", false);
        EXPECT_NE(lib.symbol("cos"), nullptr);
    }
    // A failing load with true throws, a null path throws nothing, and loading does not change the
    // working directory.
    EXPECT_EQ(error_text([] { pelk::auto_lib lib("/nonexistent/libnothing.so", true); }), ":Error in 'auto_lib'");
    EXPECT_EQ(error_text([] { pelk::auto_lib lib(nullptr, false); }), "no exception");
    EXPECT_EQ(pelk::get_current_dir(), cwd);
}

TEST(sys_helpers, small_helpers) {
    ::setenv("PELK_TEST_ENV", "v", 1);
    EXPECT_EQ(pelk::get_env("PELK_TEST_ENV"), "v");
    ::unsetenv("PELK_TEST_ENV");
    EXPECT_EQ(pelk::get_env("PELK_TEST_ENV"), "");
    EXPECT_GE(pelk::cpu_count(), 1);
    char a[4] = {1, 2, 3, 4}, b[4] = {};
    pelk::copy_bytes(b, a, 4);
    EXPECT_EQ(b[3], 4);
    pelk::zero_bytes(b, 4);
    EXPECT_EQ(b[3], 0);
}

TEST(sys_helpers, enable_core_dumps_calls_the_hook_or_lifts_the_limit) {
    // With a hook, enable_core_dumps calls it once with a null agent and leaves the soft limit at
    // 0; without one it lifts the soft limit to unlimited. A hard limit below unlimited ends the
    // child with 0 unchecked.
    const int status = test_support::run_forked([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_CORE, &limit);
        if (limit.rlim_max != RLIM_INFINITY) return 0;  // cannot be lifted here
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &limit);
        static int calls = 0;
        pelk::detail::set_crash_report_hook([](const char* agent) {
            calls += agent == nullptr;
            return true;
        });
        pelk::enable_core_dumps();
        ::getrlimit(RLIMIT_CORE, &limit);
        if (calls != 1 || limit.rlim_cur != 0) return 1;
        pelk::detail::set_crash_report_hook(nullptr);
        pelk::enable_core_dumps();
        ::getrlimit(RLIMIT_CORE, &limit);
        return limit.rlim_cur == RLIM_INFINITY ? 0 : 2;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
}

} // namespace
