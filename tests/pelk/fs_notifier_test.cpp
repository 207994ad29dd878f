/*
 * Drives fs_notifier_ex against a temporary directory tree and checks which changes reach its
 * callback. The recorder turns each callback into a text such as "changed <path>" and signals a
 * condition variable. The helpers settled, stays and reported wait on that with time limits,
 * because events arrive on another thread and one file action can give several. Each test adds one
 * or more roots with a depth and waits for the "added" event. It then makes changes and checks
 * which of them are reported under the root's path.
 */
#include "pelk/fs_notifier.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class recorder : public pelk::fs_notifier_cb {
public:
    void changed(const std::string& path) override { note("changed " + path); }
    void watch_added(const std::string& path) override { note("added " + path); }
    void watch_failed(const std::string& path) override { note("failed " + path); }

    // Waits until the event has been seen count times in all.
    bool wait_for(const std::string& event, size_t count = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under the lock before any wait, so events noted before the call
        // count too. Returns false if the limit passes first.
        return cv_.wait_for(lock, limit, [&] { return count_locked(event) >= count; });
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void note(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    size_t count_locked(const std::string& event) const {
        size_t n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;  // guarded by mutex_
};

// root is only a path; each test decides whether and when to create it.
struct fixture {
    test_support::temp_dir dir;
    pelk::refc_obj<recorder> cb = pelk::make_refc<recorder>();
    std::string root = (dir / "root").string();
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// One change may give several records (create, modify): the count once
// the events have stopped coming.
size_t settled(recorder& r, const std::string& event) {
    // Waits up to 150 ms for one event more than counted so far, then recounts, so it returns only
    // after a quiet 150 ms.
    for (size_t n = r.count(event);;) {
        if (!r.wait_for(event, n + 1, 150ms)) return n;
        n = r.count(event);
    }
}

// A change that produces no event: nothing within a short while.
bool stays(recorder& r, const std::string& event, size_t count) {
    // Treats 300 ms with no further event as no event coming.
    return !r.wait_for(event, count + 1, 300ms);
}

// Does something and waits for it to be reported; false when it is not.
template <typename F>
bool reported(recorder& r, const std::string& event, F&& action) {
    // Settling first keeps the trailing events of an earlier action from being taken as the report
    // of this one.
    const size_t before = settled(r, event);
    action();
    return r.wait_for(event, before + 1);
}

TEST(fs_notifier, depth_zero_watches_the_root_alone) {
    fixture f;
    fs::create_directory(f.root);
    pelk::fs_notifier_ex n(f.cb, -1);
    n.add(f.root, 0);
    ASSERT_TRUE(f.cb->wait_for("added " + f.root));
    const std::string changed = "changed " + f.root;
    ASSERT_TRUE(reported(*f.cb, changed, [&] { touch(f.root + "/file"); }));
    ASSERT_TRUE(reported(*f.cb, changed, [&] { fs::create_directory(f.root + "/sub"); }));
    const size_t after_mkdir = settled(*f.cb, changed);
    touch(f.root + "/sub/inner");
    // At depth 0 the new sub-directory is not watched, so a file inside it reports nothing.
    EXPECT_TRUE(stays(*f.cb, changed, after_mkdir));
}

TEST(fs_notifier, depth_one_follows_new_sub_directories_one_level) {
    fixture f;
    fs::create_directories(f.root + "/old");
    pelk::fs_notifier_ex n(f.cb, -1);
    n.add(f.root, 1);
    ASSERT_TRUE(f.cb->wait_for("added " + f.root));
    const std::string changed = "changed " + f.root;
    // Existing sub-directories are watched.
    ASSERT_TRUE(reported(*f.cb, changed, [&] { touch(f.root + "/old/f"); }));
    // Once reported, the new sub-directory is watched too.
    ASSERT_TRUE(reported(*f.cb, changed, [&] { fs::create_directory(f.root + "/new"); }));
    ASSERT_TRUE(reported(*f.cb, changed, [&] { touch(f.root + "/new/f"); }));
    ASSERT_TRUE(reported(*f.cb, changed, [&] { fs::create_directory(f.root + "/new/deeper"); }));
    const size_t now = settled(*f.cb, changed);
    touch(f.root + "/new/deeper/f");
    // With depth 1, root/new/deeper sits at depth 2 and is not watched.
    EXPECT_TRUE(stays(*f.cb, changed, now));
    // Only the root was announced.
    EXPECT_EQ(f.cb->count("added " + f.root + "/new"), 0u);
}

TEST(fs_notifier, deleting_a_folder_keeps_the_watch_of_one_sharing_its_prefix) {
    fixture f;
    fs::create_directories(f.root + "/ab");
    fs::create_directories(f.root + "/abc");
    pelk::fs_notifier_ex n(f.cb, -1);
    n.add(f.root, 1);
    ASSERT_TRUE(f.cb->wait_for("added " + f.root));
    const std::string changed = "changed " + f.root;
    // Removing ab must not drop the watch on abc, whose path starts with the same characters.
    ASSERT_TRUE(reported(*f.cb, changed, [&] { fs::remove(f.root + "/ab"); }));
    EXPECT_TRUE(reported(*f.cb, changed, [&] { touch(f.root + "/abc/f"); }));
}

TEST(fs_notifier, missing_root_is_picked_up_once_it_exists) {
    fixture f;
    pelk::fs_notifier_ex n(f.cb, 50);
    n.add(f.root, 0);
    ASSERT_TRUE(f.cb->wait_for("failed " + f.root));
    fs::create_directory(f.root);
    ASSERT_TRUE(f.cb->wait_for("changed " + f.root));
    const auto events = f.cb->events();
    const auto added = std::find(events.begin(), events.end(), "added " + f.root);
    ASSERT_NE(added, events.end());
    // The root is announced as added before its first change is reported.
    EXPECT_LT(added - events.begin(), std::find(events.begin(), events.end(), "changed " + f.root) - events.begin());

    // A deleted root is reported, then watched again when it comes back.
    const std::string changed = "changed " + f.root;
    ASSERT_TRUE(reported(*f.cb, changed, [&] { fs::remove(f.root); }));
    // Recreating the root gives a second "added" event, which reported counts on top of the first.
    ASSERT_TRUE(reported(*f.cb, "added " + f.root, [&] { fs::create_directory(f.root); }));
    EXPECT_TRUE(reported(*f.cb, changed, [&] { touch(f.root + "/f"); }));
}

TEST(fs_notifier, several_roots_and_a_prompt_stop) {
    fixture f;
    const std::string other = (f.dir / "other").string();
    fs::create_directory(f.root);
    fs::create_directory(other);
    const auto start = std::chrono::steady_clock::now();
    {
        pelk::fs_notifier_ex n(f.cb, -1);
        n.add(f.root, 0);
        n.add(other, 0);
        ASSERT_TRUE(f.cb->wait_for("added " + other));
        ASSERT_TRUE(reported(*f.cb, "changed " + other, [&] { touch(other + "/f"); }));
        // Changes under one root are reported only with that root's path.
        EXPECT_EQ(f.cb->count("changed " + f.root), 0u);
    }
    // Leaving the scope destroys the notifier; this bounds how long that stop takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Stopped: no more callbacks.
    const size_t seen = f.cb->count("changed " + other);
    touch(other + "/g");
    // After destruction, a new file under a former root brings no callback.
    EXPECT_TRUE(stays(*f.cb, "changed " + other, seen));
}

} // namespace
