// In a sanitized build, the reports of every process a test program starts
// (stand-in hosts, daemons, forked children) go to a folder of the program's
// own, and a report found there fails the program: a fault in a child whose
// test passes anyway (its stderr is read only on failure, or it ends with
// _Exit) still fails its test. The program's own reports stay on its stderr
// and end it as before.

#include <gtest/gtest.h>

#include "tests/support/sanitized.h"

#if REMOTE_SANITIZED_BUILD
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set before main, read only after.
char report_prefix[256];
std::string folder;

// Removes the folder when the program that made it ends with it empty
// (listing the tests runs none, so no check empties it); a report stays.
struct folder_owner {
    pid_t maker = 0;
    ~folder_owner() {
        if (maker == ::getpid()) ::rmdir(folder.c_str());
    }
} owner;

// A forked child took the parent's settings, which write to stderr; its
// reports go to the folder too.
void child_reports_to_folder() { __sanitizer_set_report_path(report_prefix); }

std::set<std::string> reports() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().string());
    return out;
}

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names the test that was running when a report appeared, for a program
// that runs many tests in one process.
class report_namer : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& test) override {
        for (const auto& path : reports())
            if (seen_.insert(path).second)
                std::cerr << "a child process of " << test.test_suite_name() << "." << test.name()
                          << " wrote a sanitizer report: " << path << "\n";
    }

private:
    std::set<std::string> seen_;
};

class report_check : public testing::Environment {
public:
    void TearDown() override {
        for (const auto& path : reports()) {
            ADD_FAILURE() << "sanitizer report of a child process (" << path << "):\n" << text_of(path);
            std::filesystem::remove(path);
        }
    }
};

// Reports of this program's forked children go to folder f too.
bool report_into(const std::string& f) {
    const std::string prefix = f + "/report";
    if (prefix.size() >= sizeof report_prefix) return false;
    prefix.copy(report_prefix, prefix.size());
    ::pthread_atfork(nullptr, nullptr, child_reports_to_folder);
    return true;
}

void add_log_path(const char* variable) {
    const char* old = std::getenv(variable);
    std::string value = old && *old ? std::string(old) + ":" : std::string();
    value += "log_path=" + std::string(report_prefix);
    ::setenv(variable, value.c_str(), 1);
}

const bool watching = [] {
    // A test program started by a test program (a death test's child)
    // reports into its parent's folder, which the parent checks.
    if (const char* parents = std::getenv("REMOTE_SANITIZER_REPORTS")) return report_into(parents);
    // Beside the program, in the build folder: tests check /tmp for what
    // they left, and a private namespace keeps the build folder visible.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    std::string pattern = (self.parent_path() / "sanitizer-reports-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    folder = pattern;
    owner.maker = ::getpid();
    // Children that run as another user report here too.
    ::chmod(folder.c_str(), 01777);
    if (!report_into(folder)) return false;
    ::setenv("REMOTE_SANITIZER_REPORTS", folder.c_str(), 1);
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) add_log_path(v);
    testing::AddGlobalTestEnvironment(new report_check);
    testing::UnitTest::GetInstance()->listeners().Append(new report_namer);
    return true;
}();

} // namespace

#endif
