#pragma once
// An answer that costs an outside program to get: one lookup runs at a time,
// its answer goes to every caller that asked meanwhile and is kept for a
// while, so that callers in any number start at most one program per keep
// time. Callers that must not wait take the last answer known and leave the
// lookup to a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ft {

class kept_answer {
public:
    using lookup_fn = std::function<std::string()>;
    // Milliseconds that never go back.
    using clock_fn = std::function<int64_t()>;

    // Runs on the lookup's thread with each new answer, unlike the one before.
    using answer_fn = std::function<void(const std::string&)>;

    // now: the steady clock unless given.
    kept_answer(lookup_fn lookup, int64_t keep_ms, clock_fn now = {}, answer_fn changed = {});
    kept_answer(const kept_answer&) = delete;
    kept_answer& operator=(const kept_answer&) = delete;
    // Waits for a lookup still running on its own thread.
    ~kept_answer();

    // The kept answer while it is younger than the keep time; else that of
    // the lookup running, or of one started here. A lookup that fails keeps
    // nothing and throws to the caller that ran it; the callers waiting for
    // it then look up again, one at a time.
    std::string get();
    // Never waits: the last answer known, however old (none before the
    // first, or after a forget). When it is older than the keep time, or
    // forgotten, a lookup starts on a thread of its own, unless one runs;
    // one forgotten while it ran is followed by another, whose answer counts.
    std::optional<std::string> current();
    // The next get looks up again, whatever is kept or running now; nothing
    // is known till then.
    void forget();
    // Returns once no lookup runs (one that follows a forget included).
    void wait_idle();

private:
    class lookup_thread;
    // On the lookup's thread; running_ is set for it.
    void look_up_in_background();

    const lookup_fn lookup_;
    const int64_t keep_ms_;
    const clock_fn now_;
    const answer_fn changed_;
    std::mutex mutex_;
    std::condition_variable settled_;
    bool running_ = false;     // guarded by mutex_
    bool kept_ = false;        // guarded by mutex_
    std::string answer_;       // guarded by mutex_
    int64_t taken_at_ = 0;     // guarded by mutex_
    uint64_t generation_ = 0;  // guarded by mutex_; a forget starts a new one
    std::optional<std::string> known_;  // guarded by mutex_; the last answer, of any age
};

} // namespace ft
