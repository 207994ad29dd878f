/*
 * Tests for the crash reporter, each run in a forked child so a real fatal signal, terminate or
 * abort ends only that child. The child points TMPDIR at a temporary folder, sets up the handler
 * and crashes; the parent then checks the exit status and the crasherror-<id>.txt file left there.
 * Records each begin with an "fn:" line followed by fixed fields, then backtrace lines, and a file
 * can hold more than one record. Other cases cover the file size limit, links and files of other
 * owners at the report path, the KAVU_DEBUG_CRASH=full mode, the host hook and the UTC stamp.
 */
#include "pelk/crash_report.h"
#include "pelk/fs.h"
#include "pelk/sys_helpers.h"
#include "pelk/user_agent.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::run_forked;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> reports_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("crasherror-", 0) == 0) out.push_back(e.path());
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Parent-side check of a child that crashes in a temporary TMPDIR.
int crash_child(const std::string& tmpdir, const std::function<void()>& before_crash) {
    // Runs in a forked child and returns its wait status; the 50 is returned only if the raised
    // SIGSEGV did not end the process, and the tests expect exit 1 instead.
    return run_forked([&] {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        ::unsetenv("KAVU_DEBUG_CRASH");
        // Unsetting the debug variable keeps the default handler mode, which writes a record;
        // "full" aborts instead, as a later test shows.
        pelk::setup_crash_handler();
        pelk::enable_core_dumps();
        before_crash();
        ::raise(SIGSEGV);
        return 50;
    });
}

TEST(crash_report, fatal_signal_appends_a_record_to_the_prepared_file) {
    test_support::temp_dir dir;
    const std::string marker = (dir / "exit-hook-ran").string();
    // The hook lambda captures nothing, so it reaches the marker path through a static.
    static std::string marker_path;
    marker_path = marker;
    const int status = crash_child(dir.path().string(), [] {
        // The exit hook creates the marker file, which the parent checks to show the hook ran
        // during the crash.
        static pelk::detail::crash_exit_fn hook = [] { ::close(::open(marker_path.c_str(), O_CREAT | O_WRONLY, 0600)); };
        pelk::detail::set_crash_exit_hook(&hook);
        pelk::write_crash_record(4, 7);  // a first record, written directly
    });
    EXPECT_TRUE(test_support::exited_with(status, 1)) << status;
    EXPECT_TRUE(fs::exists(marker));

    const auto reports = reports_in(dir.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    // The id sits between the 11-character "crasherror-" prefix and the 4-character ".txt" suffix.
    const std::string id = name.substr(11, name.size() - 11 - 4);
    unsigned a, b, c, d;
    char end;
    // sscanf must match four numbers joined by '-' with nothing after; a trailing character would
    // fill end and return 5.
    EXPECT_EQ(std::sscanf(id.c_str(), "%u-%u-%u-%u%c", &a, &b, &c, &d, &end), 4) << id;
    EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<std::string> lines = lines_of(slurp(reports[0]));
    std::vector<size_t> starts;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("fn:", 0) == 0) starts.push_back(i);
    // Two records: the one written directly with signal 4 and code 7, then the one from SIGSEGV.
    ASSERT_EQ(starts.size(), 2u);
    const size_t s = starts[1];
    ASSERT_GT(lines.size(), s + 11);
    EXPECT_EQ(lines[s], "fn:" + pelk::get_exe_path());
    EXPECT_EQ(lines[s + 1].rfind("gwi:0x", 0), 0u) << lines[s + 1];
    EXPECT_EQ(lines[s + 2], "ex:");
    EXPECT_EQ(lines[s + 3], "ea:");
    EXPECT_EQ(lines[s + 4], "agent:" + pelk::user_agent());
    EXPECT_NE(lines[s + 5].find("GNU libc"), std::string::npos) << lines[s + 5];
    EXPECT_EQ(lines[s + 6], "id:" + id);
    EXPECT_EQ(lines[s + 7].rfind("ts:20", 0), 0u) << lines[s + 7];
    EXPECT_EQ(lines[s + 8].rfind("t:20", 0), 0u) << lines[s + 8];
    EXPECT_EQ(lines[s + 9], "sig:11");
    // raise sends the signal to the calling thread, so the signal code is SI_TKILL.
    EXPECT_EQ(lines[s + 10], "co:" + std::to_string(SI_TKILL));
    EXPECT_EQ(lines[starts[0] + 9], "sig:4");
    EXPECT_EQ(lines[starts[0] + 10], "co:7");

    bool own_module = false, libc_module = false;
    const std::string exe_name = pelk::get_file_name(pelk::get_exe_path());
    // Every line after the fixed fields is a backtrace frame; both the test program's module and
    // libc.so.6 must show up.
    for (size_t i = s + 11; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("bt:0x", 0), 0u) << lines[i];
        own_module |= lines[i].find(" (" + exe_name + " 0x") != std::string::npos;
        libc_module |= lines[i].find(" (libc.so.6 0x") != std::string::npos;
    }
    EXPECT_TRUE(own_module);
    EXPECT_TRUE(libc_module);
}

TEST(crash_report, oversized_file_starts_again_from_empty) {
    test_support::temp_dir dir;
    const int status = run_forked([&] {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        pelk::setup_crash_handler();
        {
            std::ofstream big(pelk::detail::crash_report_path(), std::ios::binary);
            // One byte over 262144, so the size limit is passed and the next record must start
            // over from an empty file.
            big << std::string(262145, 'x');
        }
        pelk::write_crash_record(8, 0);
        // No crash here, so the child exits 0 and only the direct record is written.
        return 0;
    });
    ASSERT_TRUE(test_support::exited_with(status, 0));
    const auto reports = reports_in(dir.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string text = slurp(reports[0]);
    EXPECT_EQ(text.rfind("fn:", 0), 0u);
    EXPECT_LT(text.size(), 262144u);
    EXPECT_NE(text.find("\nsig:8\nco:0\n"), std::string::npos);
}

TEST(crash_report, planted_link_or_foreign_file_is_left_alone) {
    test_support::temp_dir dir;
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    const int linked = crash_child(dir.path().string(), [&] {
        ::symlink(victim.c_str(), pelk::detail::crash_report_path());
    });
    EXPECT_TRUE(test_support::exited_with(linked, 1)) << linked;
    EXPECT_EQ(slurp(victim), "keep");
    const auto reports = reports_in(dir.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(reports[0]));

    // Giving a file to another owner needs root, so the rest is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root";
    test_support::temp_dir other;
    const int foreign = crash_child(other.path().string(), [] {
        const char* path = pelk::detail::crash_report_path();
        std::ofstream(path) << "theirs";
        ::chown(path, 65534, 65534);
    });
    EXPECT_TRUE(test_support::exited_with(foreign, 1)) << foreign;
    const auto theirs = reports_in(other.path());
    ASSERT_EQ(theirs.size(), 1u);
    // A report file owned by someone else is left as it was, not written to.
    EXPECT_EQ(slurp(theirs[0]), "theirs");
}

TEST(crash_report, uncaught_exception_ends_through_the_handler) {
    test_support::temp_dir dir;
    const int status = crash_child(dir.path().string(), [] { std::terminate(); });
    EXPECT_TRUE(test_support::exited_with(status, 1)) << status;
    const auto reports = reports_in(dir.path());
    ASSERT_EQ(reports.size(), 1u);
    // terminate is routed through the handler, and the record it leaves carries sig:11.
    EXPECT_NE(slurp(reports[0]).find("\nsig:11\n"), std::string::npos);
}

TEST(crash_report, full_mode_aborts_without_a_record) {
    test_support::temp_dir dir;
    const int status = run_forked([&] {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        ::setenv("KAVU_DEBUG_CRASH", "full", 1);
        // Core files are written in the current directory, so moving into the temp folder keeps
        // the core there; 40 marks a failed chdir.
        if (::chdir(dir.path().c_str()) != 0) return 40;
        // A core file lands in the temporary folder, removed with it.
        pelk::setup_crash_handler();
        pelk::enable_core_dumps();
        ::raise(SIGSEGV);
        return 50;
    });
    // Full mode ends by SIGABRT and leaves no crasherror- file.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_TRUE(reports_in(dir.path()).empty());
}

TEST(crash_report, paths_and_the_host_hook) {
    const int default_tmp = run_forked([] {
        ::unsetenv("TMPDIR");
        pelk::setup_crash_handler();
        const std::string path = pelk::detail::crash_report_path();
        // "/tmp/crasherror-" plus ".txt" is 20 characters, so size > 20 means a non-empty id;
        // setup alone must not create the file.
        return path.rfind("/tmp/crasherror-", 0) == 0 && path.size() > 20 &&
                       path.compare(path.size() - 4, 4, ".txt") == 0 && !pelk::file_exists(path)
                   ? 0
                   : 1;
    });
    EXPECT_TRUE(test_support::exited_with(default_tmp, 0)) << default_tmp;

    const int hooked = run_forked([] {
        static int calls = 0;
        // The hook is installed before setup, and returning true stops the handler from mapping
        // its block and from installing signals.
        pelk::detail::set_crash_report_hook([](const char*) {
            ++calls;
            return true;
        });
        pelk::setup_crash_handler();
        if (pelk::detail::crash_block_mapped()) return 1;
        if (pelk::install_crash_signals(nullptr)) return 2;
        pelk::enable_core_dumps();
        // Setup must call the hook exactly once; results 1, 2 and 3 say which check failed.
        return calls == 1 ? 0 : 3;
    });
    EXPECT_TRUE(test_support::exited_with(hooked, 0)) << hooked;
}

TEST(crash_report, utc_stamp) {
    char buffer[64];
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(pelk::format_utc_stamp(buffer, sizeof buffer, "ts:", "\n"));
    tm expected{};
    gmtime_r(&before, &expected);
    char reference[64];
    // Comparison stops at the minute so a second ticking between the two clocks reads does not
    // fail the test.
    std::strftime(reference, sizeof reference, "ts:%Y-%m-%dT%H:%M", &expected);
    EXPECT_EQ(std::string(buffer).substr(0, std::strlen(reference)), reference);
    // "ts:" plus a 20-character stamp plus "\n" gives 24 characters.
    EXPECT_EQ(std::strlen(buffer), 24u);
    EXPECT_EQ(buffer[23], '\n');
    // Without prefix or suffix the stamp needs 21 bytes including the NUL; 20 is refused.
    ASSERT_TRUE(pelk::format_utc_stamp(buffer, 21, nullptr, nullptr));
    EXPECT_EQ(std::strlen(buffer), 20u);
    EXPECT_FALSE(pelk::format_utc_stamp(buffer, 20, nullptr, nullptr));
}

} // namespace
