/*
 * Tests for the child_process wrapper, pelk::system and wait_for_event, run against real programs
 * such as /bin/sh, cat and sleep. Most tests start a child, drain its output with read_all or wait
 * for it, then check the exit code, which is negative for a signal and -9 when the program could
 * not be started. Options cover environment lists, output sinks run on a scheduler, working
 * directories, inherited descriptors and a thread-safe mode. After a child ends, get_pid reads -1.
 */
#include "tests/support/error_text.h"
#include "pelk/child_process.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/semaphore.h"
#include "pelk/thread_pool.h"
#include "task_helpers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using pelk::child_process;

// Matches the callback form child_process::read expects: the context is the std::string collecting
// output.
void append(void* context, const char* data, size_t length) { static_cast<std::string*>(context)->append(data, length); }

std::string read_all(child_process& child, int64_t seconds = 10) {
    std::string out;
    // Each read waits up to seconds for data and returns false at end of output; the empty loop
    // body just keeps draining.
    while (child.read(&append, &out, seconds)) {
    }
    return out;
}

using test_support::error_text;

// Runs the script through sh -c, so the result is the shell's whole output with the given
// environment list and options.
std::string sh_text(const std::string& script, const std::vector<std::string>& env = {},
                    child_process::options opts = {}) {
    child_process child("/bin/sh", env, {"-c", script}, std::move(opts));
    return read_all(child);
}

TEST(child_process, exit_codes_through_done_wait_and_system) {
    struct row {
        const char* program;
        std::vector<std::string> args;
        int32_t code;
    };
    // A death by SIGTERM reads as -15, and a program that cannot be found, by absolute path or on
    // PATH, reads as -9.
    const row rows[] = {
        {"/bin/sh", {"-c", "exit 3"}, 3},
        {"/bin/sh", {"-c", "exit 0"}, 0},
        {"/bin/sh", {"-c", "kill -TERM $$"}, -15},
        {"/nonexistent/program", {}, -9},
        {"no-such-program-on-path", {}, -9},
    };
    // Each row runs three ways: polling done, a blocking wait, and pelk::system, which must all
    // agree on the code.
    for (const row& r : rows) {
        SCOPED_TRACE(r.program + std::string(" ") + (r.args.empty() ? "" : r.args.back()));
        {
            child_process child(r.program, r.args);
            EXPECT_GT(child.get_pid(), 0);
            ASSERT_TRUE(test_tasks::eventually([&] { return child.done(); }));
            EXPECT_EQ(child.exit_code(), r.code);
            // Once the child has been reaped the pid reads -1, so done and exit_code no longer
            // refer to a live process.
            EXPECT_EQ(child.get_pid(), -1);
            EXPECT_TRUE(child.done());
        }
        {
            child_process child(r.program, r.args);
            int32_t code = 12345;
            // A fresh child is needed here because the first was already reaped; code starts at a
            // sentinel so a wait that never set it would show.
            EXPECT_TRUE(child.wait(10, &code));
            EXPECT_EQ(code, r.code);
        }
        EXPECT_EQ(pelk::system(r.program, r.args, 10), r.code);
    }
}

TEST(child_process, wait_times_out_without_killing) {
    child_process child("sleep", {"5"});
    int32_t code = 77;
    // A zero timeout returns false at once and leaves both code and the child untouched.
    EXPECT_FALSE(child.wait(0, &code));
    EXPECT_EQ(code, 77);
    EXPECT_NE(child.get_pid(), -1);
    // kill waits for the child as well, since the pid is -1 and the exit code is set right after
    // it returns.
    child.kill(-9);
    EXPECT_EQ(child.get_pid(), -1);
    EXPECT_EQ(child.exit_code(), -9);
}

TEST(child_process, pipes_carry_input_and_output) {
    child_process child("cat", {});
    // 100000 bytes is more than a pipe buffer usually holds, so writing it all before reading
    // would stall once cat's output pipe filled; the writer runs on its own thread.
    const std::string text(100000, 'x');
    std::thread writer([&] {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(child.stdin_descriptor(), text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Closing stdin gives cat end of input, so it exits and read_all sees end of output.
        child.close_stdin();
    });
    const std::string out = read_all(child);
    writer.join();
    EXPECT_EQ(out, text);
    int32_t code = -1;
    EXPECT_TRUE(child.wait(10, &code));
    EXPECT_EQ(code, 0);
}

TEST(child_process, environment_merge) {
    ::setenv("PELK_TEST_INHERITED", "kept", 1);
    ::setenv("PELK_TEST_OVERRIDDEN", "old", 1);
    ::unsetenv("B");
    // For a name listed twice the first entry wins (A=1); a bare name without '=' leaves B unset;
    // a listed name overrides the inherited value while unlisted names pass through.
    const std::string out = sh_text("echo A=$A B=${B-unset} I=$PELK_TEST_INHERITED O=$PELK_TEST_OVERRIDDEN",
                                    {"A=1", "A=2", "B", "PELK_TEST_OVERRIDDEN=new"});
    EXPECT_EQ(out, "A=1 B=unset I=kept O=new\n");
    // An empty list passes the environment through unchanged.
    EXPECT_EQ(sh_text("echo O=$PELK_TEST_OVERRIDDEN"), "O=old\n");
    ::unsetenv("PELK_TEST_INHERITED");
    ::unsetenv("PELK_TEST_OVERRIDDEN");
}

TEST(child_process, read_time_out_kills_the_child) {
    child_process child("sleep", {"5"});
    const int64_t start = pelk::tick_ms();
    // With a one-second limit against a five-second sleep, read throws and kills the child, well
    // before sleep would end.
    EXPECT_EQ(error_text([&] { read_all(child, 1); }), ":Error in 'read'");
    EXPECT_LT(pelk::tick_ms() - start, 4000);
    EXPECT_EQ(child.get_pid(), -1);
    EXPECT_EQ(child.exit_code(), -9);
}

TEST(child_process, output_goes_to_sinks_on_a_scheduler) {
    struct sink : child_process::output_sink {
        std::string& text;
        std::atomic<int32_t>& pid;
        pelk::semaphore& gone;
        sink(std::string& t, std::atomic<int32_t>& p, pelk::semaphore& g) : text(t), pid(p), gone(g) {}
        // Each sink posts on destruction, so the two waits below show both sinks were released
        // after the child's output ended.
        ~sink() override { gone.post(); }
        void data(const char* bytes, size_t length) override { text.append(bytes, length); }
        void started(int32_t p) override { pid = p; }
    };
    std::string out, err;
    std::atomic<int32_t> out_pid{0}, err_pid{0};
    pelk::semaphore gone(2147483647, 0);
    child_process::options opts;
    opts.output_scheduler = pelk::scheduler_pool();
    opts.output = std::make_unique<sink>(out, out_pid, gone);
    opts.error_scheduler = pelk::scheduler_pool();
    opts.error = std::make_unique<sink>(err, err_pid, gone);
    child_process child("/bin/sh", {}, {"-c", "echo to-out; echo to-err >&2"}, std::move(opts));
    // The pid is read before read_all, since it becomes -1 once the child is reaped.
    const int32_t pid = child.get_pid();
    // With both streams sent to sinks the caller has no output to read, so read throws.
    EXPECT_EQ(error_text([&] { read_all(child); }), ":Error in 'read'");
    ASSERT_TRUE(gone.wait_s(10));
    ASSERT_TRUE(gone.wait_s(10));
    EXPECT_EQ(out, "to-out\n");
    EXPECT_EQ(err, "to-err\n");
    EXPECT_EQ(out_pid.load(), pid);
    EXPECT_EQ(err_pid.load(), pid);
    EXPECT_TRUE(child.wait(10));
}

TEST(child_process, sink_without_scheduler_is_refused) {
    struct sink : child_process::output_sink {
        void data(const char*, size_t) override {}
        void started(int32_t) override {}
    };
    child_process::options opts;
    opts.output = std::make_unique<sink>();
    // A sink given without its scheduler is refused while the child is being set up, so
    // construction throws.
    EXPECT_EQ(error_text([&] { child_process c("true", {}, {}, std::move(opts)); }), ":Error in 'init_'");
}

TEST(child_process, directories) {
    test_support::temp_dir dir;
    // realpath resolves any links in the temp path, since pwd in the child prints the resolved
    // directory.
    const std::string real = [&] {
        char* p = ::realpath(dir.path().c_str(), nullptr);
        std::string s = p;
        std::free(p);
        return s;
    }();
    // Without "#!" the file is run by /bin/sh, as execvp does.
    const std::string script = real + "/where";
    std::ofstream(script) << "pwd\necho $0\n";
    ::chmod(script.c_str(), 0755);
    {
        child_process::options opts;
        opts.chdir_to_program_dir = true;
        child_process child(script, {}, {}, std::move(opts));
        // With chdir_to_program_dir the script runs from its own folder and is named relatively,
        // so $0 is "./where".
        EXPECT_EQ(read_all(child), real + "\n./where\n");
    }
    {
        const std::string cwd = "/";
        child_process::options opts;
        opts.working_dir = &cwd;
        child_process child(script, {}, {}, std::move(opts));
        // With working_dir set, the script keeps its full path as $0 while pwd prints the given
        // directory.
        EXPECT_EQ(read_all(child), "/\n" + script + "\n");
    }
    {
        const std::string missing = real + "/missing";
        child_process::options opts;
        opts.working_dir = &missing;
        // A working directory that does not exist stops the start, which reads as -9 like a
        // missing program.
        child_process child("/bin/true", {}, {}, std::move(opts));
        int32_t code = 0;
        EXPECT_TRUE(child.wait(10, &code));
        EXPECT_EQ(code, -9);
    }
}

TEST(child_process, only_kept_descriptors_are_inherited) {
    int kept[2], other[2];
    // The kept pipe is close-on-exec, so only keep_fds lets it survive into the child; the other
    // pipe is not close-on-exec yet must still be closed there.
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe(other), 0);
    const std::set<int32_t> keep = {kept[1]};
    child_process::options opts;
    opts.keep_fds = &keep;
    const std::string script = "echo via-kept >&" + std::to_string(kept[1]) + "; (echo x >&" +
                               std::to_string(other[1]) + ") 2>/dev/null && echo other-open || echo other-closed";
    EXPECT_EQ(sh_text(script, {}, std::move(opts)), "other-closed\n");
    ::close(kept[1]);
    // The buffer is zeroed so the 9 bytes read end in a NUL for EXPECT_STREQ.
    char buffer[64] = {};
    EXPECT_EQ(::read(kept[0], buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "via-kept\n");
    for (int fd : {kept[0], other[0], other[1]}) ::close(fd);
}

TEST(child_process, thread_safe_kill_ends_a_wait_on_another_thread) {
    child_process::options opts;
    opts.thread_safe = true;
    child_process child("sleep", {}, {"30"}, std::move(opts));
    std::atomic<bool> ended{false};
    int32_t code = 0;
    std::thread waiter([&] {
        ended = child.wait(20, &code);
    });
    // The pause gives the waiter time to enter wait before the kill; it is not a guarantee.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    child.kill(-9);
    waiter.join();
    EXPECT_TRUE(ended.load());
    // The kill from this thread ends the other thread's wait with success and the signal's code.
    EXPECT_EQ(code, -9);
}

TEST(system, time_out_kills_and_throws) {
    const int64_t start = pelk::tick_ms();
    EXPECT_EQ(error_text([] { pelk::system("sleep", {"5"}, 1); }), ":Error in 'system'");
    const int64_t took = pelk::tick_ms() - start;
    // At least 900 ms shows system really waited for its one-second limit before killing and
    // throwing.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 4500);
}

TEST(system, detached_program_is_not_our_child) {
    test_support::temp_dir dir;
    const std::string file = (dir / "pid").string();
    const int64_t start = pelk::tick_ms();
    // A timeout of -1 returns 0 without waiting, even though the script sleeps three seconds;
    // writing to .tmp then mv makes the pid file appear whole.
    EXPECT_EQ(pelk::system("/bin/sh", {"-c", "echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; sleep 3"},
                           -1),
              0);
    EXPECT_LT(pelk::tick_ms() - start, 2000);
    ASSERT_TRUE(test_tasks::eventually([&] { return ::access(file.c_str(), F_OK) == 0; }));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own
    errno = 0;
    // ECHILD from waitpid shows the process is not a child of this one; the kill below ends it so
    // it does not outlive the test.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(pid, SIGKILL);
}

TEST(wait_for_event, reports_readiness_and_time_out) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    bool r = true, w = false, e = true;
    // With a zero timeout on an empty pipe, neither readable nor error is reported.
    pelk::wait_for_event(p[0], &r, nullptr, &e, 0);
    EXPECT_FALSE(r);
    EXPECT_FALSE(e);
    pelk::wait_for_event(p[1], nullptr, &w, &e, 1);
    EXPECT_TRUE(w);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    pelk::wait_for_event(p[0], &r, nullptr, nullptr, 1);
    EXPECT_TRUE(r);
    ::close(p[1]);
    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    r = false;
    // After the write end closes and the byte is read, end of stream still counts as readable.
    pelk::wait_for_event(p[0], &r, nullptr, nullptr, 1);  // end of stream counts as readable
    EXPECT_TRUE(r);
    ::close(p[0]);
    EXPECT_GT(pelk::get_dtable_size(), 2);
}

} // namespace
