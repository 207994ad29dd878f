// The keeper of an answer an outside program gives: against a plain model of
// what it keeps over seeded runs of calls, changes, forgets, failures and
// time; and callers at once sharing one lookup.

#include "plugins/file_transfer/src/kept_answer.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(kept_answer, seeded_runs_match_a_plain_model) {
    constexpr int64_t keep = 1000;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 gen(seed);
        int64_t now = 0;
        std::string truth = "first";
        bool failing = false;
        int lookups = 0;
        ft::kept_answer k(
            [&] {
                ++lookups;
                if (failing) throw std::runtime_error("no answer");
                return truth;
            },
            keep, [&] { return now; });
        // The model: what is kept and since when, and the lookups it takes.
        bool kept = false;
        std::string value;
        int64_t at = 0;
        int expected = 0;
        for (int step = 0; step < 3000; ++step) {
            switch (gen() % 6) {
            case 0: now += static_cast<int64_t>(gen() % (2 * keep)); break;
            case 1: truth = "answer " + std::to_string(gen() % 1000); break;
            case 2:
                k.forget();
                kept = false;
                break;
            case 3: failing = gen() % 4 == 0; break;
            default: {
                if (kept && now - at < keep) {
                    EXPECT_EQ(k.get(), value) << step;
                } else {
                    ++expected;
                    if (failing) {
                        // Nothing kept: the next call asks again.
                        EXPECT_THROW(k.get(), std::runtime_error) << step;
                    } else {
                        EXPECT_EQ(k.get(), truth) << step;
                        kept = true;
                        value = truth;
                        at = now;
                    }
                }
                ASSERT_EQ(lookups, expected) << step;
            }
            }
        }
    }
}

// Sixteen callers at once while a lookup runs: that one lookup answers them
// all. A forget while a lookup runs: its callers get its answer, the next
// call looks up again.
TEST(kept_answer, callers_at_once_share_one_lookup) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> lookups{0};
    ft::kept_answer k(
        [&] {
            ++lookups;
            std::unique_lock<std::mutex> hold(mutex);
            released.wait(hold, [&] { return release; });
            return std::string("/srv/Bureau");
        },
        30000);
    std::vector<std::string> got(16);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = k.get(); });
    ASSERT_TRUE(test_support::eventually([&] { return lookups == 1; }));
    // Time for the others to come to the lookup that runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(mutex);
        release = true;
    }
    released.notify_all();
    for (auto& c : callers) c.join();
    EXPECT_EQ(lookups, 1);
    for (const auto& g : got) EXPECT_EQ(g, "/srv/Bureau");

    {
        std::lock_guard<std::mutex> hold(mutex);
        release = false;
    }
    k.forget();
    std::string first;
    std::thread caller([&] { first = k.get(); });
    ASSERT_TRUE(test_support::eventually([&] { return lookups == 2; }));
    k.forget();
    {
        std::lock_guard<std::mutex> hold(mutex);
        release = true;
    }
    released.notify_all();
    caller.join();
    EXPECT_EQ(first, "/srv/Bureau");
    EXPECT_EQ(k.get(), "/srv/Bureau");
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(k.get(), "/srv/Bureau");
    EXPECT_EQ(lookups, 3);
}

} // namespace

// Callers that must not wait: the last answer at once (none before the
// first), one lookup on its own thread however many ask, a forget during it
// followed by another, and the change hook for new answers only.
TEST(kept_answer, current_never_waits_and_looks_up_once) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::string truth = "a";
    std::atomic<int> lookups{0};
    std::vector<std::string> changes;  // guarded by m
    int64_t now = 0;                   // guarded by m
    ft::kept_answer k(
        [&] {
            ++lookups;
            std::unique_lock l(m);
            cv.wait(l, [&] { return open; });
            return truth;
        },
        1000,
        [&] {
            std::lock_guard l(m);
            return now;
        },
        [&](const std::string& answer) {
            std::lock_guard l(m);
            changes.push_back(answer);
        });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(k.current(), std::nullopt);
    ASSERT_TRUE(test_support::eventually([&] { return lookups == 1; }));
    // Forgotten while it runs: its answer counts for nobody, another
    // follows, and nothing is known till that one is in.
    k.forget();
    {
        std::lock_guard l(m);
        open = true;
        truth = "b";
    }
    cv.notify_all();
    EXPECT_TRUE(test_support::eventually([&] { return k.current() == std::optional<std::string>("b"); }));
    EXPECT_EQ(lookups, 2);
    {
        std::lock_guard l(m);
        EXPECT_EQ(changes, std::vector<std::string>{"b"});
        now += 999;
    }
    // Kept: no lookup.
    EXPECT_EQ(k.current(), std::optional<std::string>("b"));
    EXPECT_EQ(lookups, 2);
    // Too old: the old answer now, a lookup behind it; the same answer
    // again is no change.
    {
        std::lock_guard l(m);
        now += 1;
    }
    EXPECT_EQ(k.current(), std::optional<std::string>("b"));
    EXPECT_TRUE(test_support::eventually([&] { return lookups == 3; }));
    EXPECT_TRUE(test_support::eventually([&] { return k.get() == "b"; }));
    std::lock_guard l(m);
    EXPECT_EQ(changes, std::vector<std::string>{"b"});
}

// A forget while the change hook of the answer before it still runs (the
// session changed as that answer was being published): another lookup
// follows on its own, and its answer is told through the hook, with nobody
// asking again.
TEST(kept_answer, a_forget_during_the_change_hook_is_followed_by_another_lookup) {
    std::mutex m;
    std::condition_variable cv;
    bool in_hook = false, leave_hook = false;
    std::string truth = "/srv/Schreibtisch";  // guarded by m
    std::vector<std::string> changes;         // guarded by m
    std::atomic<int> lookups{0};
    ft::kept_answer k(
        [&] {
            ++lookups;
            std::lock_guard l(m);
            return truth;
        },
        30000, {},
        [&](const std::string& answer) {
            std::unique_lock l(m);
            changes.push_back(answer);
            in_hook = true;
            cv.notify_all();
            cv.wait(l, [&] { return leave_hook; });
        });
    EXPECT_EQ(k.current(), std::nullopt);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return in_hook; }));
        truth = "/srv/Bureau";
    }
    k.forget();
    // Asked while the first lookup's thread is still in its hook: nothing is
    // known, and no second thread starts beside it.
    EXPECT_EQ(k.current(), std::nullopt);
    EXPECT_EQ(lookups, 1);
    {
        std::lock_guard l(m);
        leave_hook = true;
    }
    cv.notify_all();
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard l(m);
        return changes.size() == 2;
    }));
    std::lock_guard l(m);
    EXPECT_EQ(changes, (std::vector<std::string>{"/srv/Schreibtisch", "/srv/Bureau"}));
    EXPECT_EQ(lookups, 2);
}
