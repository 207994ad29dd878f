// The keeper of an answer an outside program gives: against a plain model of
// what it keeps over seeded runs of calls, changes, forgets, failures and
// time; and callers at once sharing one lookup.

#include "pelk/thread.h"
#include "plugins/file_transfer/src/kept_answer.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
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

// Lookups whose thread fails to start: each caller gets what is known at
// once, no lookup runs, and the next caller tries again; once threads start,
// one does. Each failed start frees the thread it made (the leak check of a
// sanitized build tells).
TEST(kept_answer, a_lookup_whose_thread_fails_to_start_is_tried_again) {
    test_support::log_capture logs;  // the failed starts' reports
    std::atomic<int> lookups{0};
    ft::kept_answer k(
        [&] {
            ++lookups;
            return std::string("/srv/Bureau");
        },
        30000);
    pelk::detail::set_thread_create([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    const int32_t errors = pelk::thread_error_count();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k.current(), std::nullopt);
    pelk::detail::set_thread_create(nullptr);
    EXPECT_EQ(pelk::thread_error_count(), errors + 3);
    k.wait_idle();  // nothing runs: returns at once
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(k.current(), std::nullopt);
    EXPECT_TRUE(test_support::eventually([&] { return k.current() == std::optional<std::string>("/srv/Bureau"); }));
    EXPECT_EQ(lookups, 1);
}

namespace {

// A lookup and a change hook that each wait for the test to let them go, so
// that the test decides the order of everything the lookup's thread does.
struct stepped_lookup {
    enum class phase { idle, looking, telling };
    std::mutex m;
    std::condition_variable cv;
    phase at = phase::idle;           // guarded by m
    bool release = false;             // guarded by m
    bool closing = false;             // guarded by m; lets everything through
    std::string truth = "a";          // guarded by m
    bool failing = false;             // guarded by m
    int lookups = 0;                  // guarded by m
    std::vector<std::string> changes; // guarded by m
    std::atomic<int64_t> now{0};

    void hold(std::unique_lock<std::mutex>& l, phase p) {
        at = p;
        cv.notify_all();
        cv.wait(l, [&] { return release || closing; });
        release = false;
        at = phase::idle;
    }
    std::string look_up() {
        std::unique_lock l(m);
        ++lookups;
        const std::string answer = truth;
        const bool fail = failing;
        hold(l, phase::looking);
        if (fail) throw std::runtime_error("no answer");
        return answer;
    }
    void tell(const std::string& answer) {
        std::unique_lock l(m);
        changes.push_back(answer);
        hold(l, phase::telling);
    }
    void let_go() {
        std::lock_guard l(m);
        release = true;
        cv.notify_all();
    }
    void open() {
        std::lock_guard l(m);
        closing = true;
        cv.notify_all();
    }
    // The lookup's thread has come to p as the n-th lookup or change.
    bool reached(phase p, size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] {
            return at == p && (p == phase::looking ? static_cast<size_t>(lookups) : changes.size()) == n;
        });
    }
};

// Lets everything through before the keeper waits for its lookup to end.
struct open_on_exit {
    stepped_lookup& s;
    ~open_on_exit() { s.open(); }
};

} // namespace

// The callers that never wait, over seeded runs of asks, forgets (while a
// lookup runs, while its answer is told, or neither), failures, new truths,
// answers equal to the last, and time, each step of the lookup's thread let
// go by the test: every answer given, every lookup started and every change
// told, against a plain model.
TEST(kept_answer, current_and_forgets_match_a_plain_model_step_by_step) {
    using phase = stepped_lookup::phase;
    constexpr int64_t keep = 1000;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 gen(seed);
        stepped_lookup s;
        ft::kept_answer k([&] { return s.look_up(); }, keep, [&] { return s.now.load(); },
                          [&](const std::string& answer) { s.tell(answer); });
        open_on_exit opener{s};
        // The model.
        phase running = phase::idle;
        uint64_t generation = 0, lookup_generation = 0;
        std::string lookup_answer;
        bool lookup_fails = false;
        bool kept = false;
        std::string value;
        int64_t taken_at = 0;
        std::optional<std::string> known;
        int lookups = 0;
        std::vector<std::string> changes;
        std::string truth = "a";
        bool failing = false;

        const auto start_lookup = [&] {
            running = phase::looking;
            lookup_generation = generation;
            lookup_answer = truth;
            lookup_fails = failing;
            ++lookups;
        };
        // Where the lookup's thread goes once it may go on: another lookup
        // after a forget, else the end.
        const auto after = [&] {
            if (lookup_generation == generation) running = phase::idle;
            else start_lookup();
        };
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            const unsigned what = gen() % 7;
            if (what == 0 || what == 1) {
                EXPECT_EQ(k.current(), known);
                if (running == phase::idle && !(kept && s.now - taken_at < keep)) start_lookup();
            } else if (what == 2) {
                k.forget();
                kept = false;
                known.reset();
                ++generation;
            } else if (what == 3) {
                if (running == phase::idle) continue;
                s.let_go();
                if (running == phase::looking) {
                    const bool current = lookup_generation == generation;
                    if (!lookup_fails && current) {
                        kept = true;
                        value = lookup_answer;
                        taken_at = s.now;
                    }
                    if (!lookup_fails && current && known != lookup_answer) {
                        known = lookup_answer;
                        changes.push_back(lookup_answer);
                        running = phase::telling;
                    } else {
                        after();
                    }
                } else {
                    after();
                }
            } else if (what == 4) {
                s.now += static_cast<int64_t>(gen() % (2 * keep));
            } else if (what == 5) {
                truth = std::string(1, static_cast<char>('a' + gen() % 3));
                std::lock_guard l(s.m);
                s.truth = truth;
            } else {
                failing = gen() % 4 == 0;
                std::lock_guard l(s.m);
                s.failing = failing;
            }
            // The thread is where the model says, and has done what it says.
            if (running == phase::looking) {
                ASSERT_TRUE(s.reached(phase::looking, static_cast<size_t>(lookups))) << "no lookup " << lookups;
            } else if (running == phase::telling) {
                ASSERT_TRUE(s.reached(phase::telling, changes.size())) << "no change " << changes.size();
            } else {
                auto idle = std::async(std::launch::async, [&] { k.wait_idle(); });
                const bool ended = idle.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                if (!ended) s.open();  // else the wait below never ends
                ASSERT_TRUE(ended) << "still running";
            }
            std::lock_guard l(s.m);
            ASSERT_EQ(s.lookups, lookups);
            ASSERT_EQ(s.changes, changes);
        }
    }
}
