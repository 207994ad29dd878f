#pragma once
// An answer that costs an outside program to get: one lookup runs at a time,
// its answer goes to every caller that asked meanwhile and is kept for a
// while, so that callers in any number start at most one program per keep
// time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ft {

class kept_answer {
public:
    using lookup_fn = std::function<std::string()>;
    // Milliseconds that never go back.
    using clock_fn = std::function<int64_t()>;

    // now: the steady clock unless given.
    kept_answer(lookup_fn lookup, int64_t keep_ms, clock_fn now = {});
    kept_answer(const kept_answer&) = delete;
    kept_answer& operator=(const kept_answer&) = delete;

    // The kept answer while it is younger than the keep time; else that of
    // the lookup running, or of one started here. A lookup that fails keeps
    // nothing and throws to the caller that ran it; the callers waiting for
    // it then look up again, one at a time.
    std::string get();
    // The next get looks up again, whatever is kept or running now.
    void forget();

private:
    const lookup_fn lookup_;
    const int64_t keep_ms_;
    const clock_fn now_;
    std::mutex mutex_;
    std::condition_variable settled_;
    bool running_ = false;     // guarded by mutex_
    bool kept_ = false;        // guarded by mutex_
    std::string answer_;       // guarded by mutex_
    int64_t taken_at_ = 0;     // guarded by mutex_
    uint64_t generation_ = 0;  // guarded by mutex_; a forget starts a new one
};

} // namespace ft
