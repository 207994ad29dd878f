/*
 * Tests pelk::lock_file as an exclusive per-path lock, both between processes and within one
 * process. The first holder creates the file and removes it when destroyed. A refused contender
 * neither blocks nor deletes anything. Child processes made with run_forked or fork either check
 * whether the lock is free or hold it from outside. The last test installs host lock hooks, counts
 * how often they run around one lock_file, then exercises the local recursive lock.
 */
#include "pelk/global_lock.h"
#include "pelk/lock_file.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether another process could take the lock now.
bool free_for_another_process(const std::string& path) {
    // The child exits with 0 only when its lock_file reports the lock held, so true means the path
    // was free to another process.
    return test_support::exited_with(
        test_support::run_forked([&] { return pelk::lock_file(path).is_locked() ? 0 : 1; }), 0);
}

TEST(lock_file, one_holder_per_process) {
    test_support::temp_dir dir;
    const std::string path = (dir / "a.lock").string();
    // Held through a unique_ptr so the test can release it at a chosen point with reset.
    auto first = std::make_unique<pelk::lock_file>(path);
    EXPECT_TRUE(first->is_locked());
    EXPECT_TRUE(exists(path));
    {
        pelk::lock_file second(path);
        EXPECT_FALSE(second.is_locked());
    }
    // The failed second object must not have released the first one's lock.
    EXPECT_FALSE(free_for_another_process(path));
    // Destroying the holder removes the file, and a new object can then take the lock.
    first.reset();
    EXPECT_FALSE(exists(path));
    pelk::lock_file third(path);
    EXPECT_TRUE(third.is_locked());
}

TEST(lock_file, threads_of_one_process_get_one_lock) {
    test_support::temp_dir dir;
    const std::string path = (dir / "t.lock").string();
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    // All eight objects stay alive until the end of the test, so no thread releases a lock before
    // the others try, and exactly one must succeed.
    std::vector<std::unique_ptr<pelk::lock_file>> locks(8);
    for (size_t i = 0; i < locks.size(); ++i)
        threads.emplace_back([&, i] {
            locks[i] = std::make_unique<pelk::lock_file>(path);
            if (locks[i]->is_locked()) ++held;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(held.load(), 1);
}

TEST(lock_file, held_by_another_process_fails_at_once) {
    test_support::temp_dir dir;
    const std::string path = (dir / "b.lock").string();
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // The child takes the lock and reports y or n on the ready pipe. It then blocks reading go
    // until the parent has finished contending.
    const pid_t pid = ::fork();
    if (pid == 0) {
        pelk::lock_file held(path);
        const char c = held.is_locked() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        char x;
        (void)!::read(go[0], &x, 1);
        ::_exit(0);  // no destructor: the lock goes with the process
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const auto start = std::chrono::steady_clock::now();
    {
        pelk::lock_file contender(path);
        EXPECT_FALSE(contender.is_locked());
    }
    // The contender must be refused promptly rather than wait for the child to let go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(exists(path));  // a failed contender deletes nothing
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child left its file behind, yet the lock is free once the child has exited and been
    // reaped.
    pelk::lock_file after(path);
    EXPECT_TRUE(after.is_locked());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(lock_file, contents_kept_and_links_not_followed) {
    test_support::temp_dir dir;
    const std::string path = (dir / "c.lock").string();
    // A file that already holds bytes is locked without being truncated.
    std::ofstream(path) << "data";
    {
        pelk::lock_file l(path);
        EXPECT_TRUE(l.is_locked());
        EXPECT_EQ(slurp(path), "data");
    }
    const std::string target = (dir / "target").string();
    std::ofstream(target) << "precious";
    const std::string link = (dir / "link.lock").string();
    // A lock path that is a symbolic link is refused, and the file it points to keeps its bytes.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        pelk::lock_file l(link);
        EXPECT_FALSE(l.is_locked());
    }
    EXPECT_EQ(slurp(target), "precious");
}

// The hook is a lambda without captures, so it reaches the test's state through this global.
// Setting the global to null makes the hook act only once.
std::string* replace_once = nullptr;

TEST(lock_file, a_lock_on_a_file_no_longer_named_is_retried) {
    test_support::temp_dir dir;
    const std::string path = (dir / "d.lock").string();
    std::string name = path;
    replace_once = &name;
    // Between open and lock, the file is unlinked and a new one made at the
    // path: as when the last holder released it in between.
    pelk::detail::set_lock_file_open_hook([](const std::string& p) {
        if (!replace_once) return;
        replace_once = nullptr;
        ::unlink(p.c_str());
        ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    });
    // The hook unlinks the opened file and makes a fresh one, so the first lock lies on a file no
    // longer at the path. l must still end up holding the lock on the new file, as the final probe
    // checks.
    pelk::lock_file l(path);
    pelk::detail::set_lock_file_open_hook(nullptr);
    EXPECT_EQ(replace_once, nullptr);
    ASSERT_TRUE(l.is_locked());
    EXPECT_FALSE(free_for_another_process(path));
}

std::atomic<int> host_locks{0}, host_unlocks{0};

TEST(global_lock, host_functions_replace_the_local_lock) {
    pelk::detail::set_global_lock_hooks([] { ++host_locks; }, [] { ++host_unlocks; });
    test_support::temp_dir dir;
    {
        pelk::lock_file l((dir / "e.lock").string());
        EXPECT_TRUE(l.is_locked());
    }
    pelk::detail::set_global_lock_hooks(nullptr, nullptr);
    // Across one lock_file's construction and destruction, the host lock and unlock functions each
    // run twice while installed.
    EXPECT_EQ(host_locks.load(), 2);
    EXPECT_EQ(host_unlocks.load(), 2);
    // The local lock is recursive.
    pelk::global_lock();
    pelk::global_lock();
    pelk::global_unlock();
    pelk::global_unlock();
}

} // namespace
