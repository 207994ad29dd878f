/*
 * One looked-up string is shared by many callers. get runs the lookup on its own thread, and
 * current hands the lookup to a lookup_thread. Both rely on running_ so that at most one lookup
 * runs at a time. A finished lookup stores its answer, its time from now_ and known_ under mutex_,
 * then wakes waiters through settled_. forget raises generation_, so the result of a lookup begun
 * before it is not kept. The destructor waits on the same condition until no lookup is marked
 * running.
 */
#include "plugins/file_transfer/src/kept_answer.h"

#include "pelk/thread.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace ft {

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

class kept_answer::lookup_thread final : public pelk::thread {
public:
    explicit lookup_thread(kept_answer& owner) : pelk::thread(true, "kept_answer", 0), owner_(owner) {}

protected:
    void run() override { owner_.look_up_in_background(); }

private:
    kept_answer& owner_;
};

kept_answer::kept_answer(lookup_fn lookup, int64_t keep_ms, clock_fn now, answer_fn changed)
    : lookup_(std::move(lookup)),
      keep_ms_(keep_ms),
      now_(now ? std::move(now) : clock_fn(steady_ms)),
      changed_(std::move(changed)) {}

kept_answer::~kept_answer() { wait_idle(); }

void kept_answer::wait_idle() {
    std::unique_lock<std::mutex> hold(mutex_);
    settled_.wait(hold, [this] { return !running_; });
}

std::string kept_answer::get() {
    std::unique_lock<std::mutex> hold(mutex_);
    // Fresh means younger than keep_ms_. With keep_ms_ 1000 and taken_at_ 5000, a call at 5999
    // returns answer_, while a call at 6000 looks up again.
    while (!(kept_ && now_() - taken_at_ < keep_ms_)) {
        if (!running_) {
            running_ = true;
            const uint64_t generation = generation_;
            // The lock is released for the lookup, so that current can return known_ meanwhile and
            // later get callers wait on settled_.
            hold.unlock();
            std::string answer;
            std::exception_ptr failure;
            try {
                answer = lookup_();
            } catch (...) {
                failure = std::current_exception();
            }
            hold.lock();
            running_ = false;
            // Asked before a forget: given to its callers, kept for nobody.
            if (!failure && generation == generation_) {
                kept_ = true;
                answer_ = answer;
                taken_at_ = now_();
                known_ = answer;
            }
            settled_.notify_all();
            // The rethrow comes after running_ is cleared and waiters are woken, so a waiter loops
            // back and starts the next lookup itself.
            if (failure) std::rethrow_exception(failure);
            return answer;
        }
        // After waking, the loop checks freshness again. If the lookup failed or was forgotten,
        // nothing is kept and this caller may start another.
        settled_.wait(hold, [this] { return !running_; });
    }
    return answer_;
}

std::optional<std::string> kept_answer::current() {
    std::optional<std::string> known;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        known = known_;
        // An answer is returned even while a lookup runs: callers of current never wait for one.
        if (running_ || (kept_ && now_() - taken_at_ < keep_ms_)) return known;
        // running_ is set before the thread exists, so a second caller cannot start another thread
        // in between.
        running_ = true;
    }
    // Started with the lock let go: a failed start is logged.
    try {
        auto t = std::make_unique<lookup_thread>(*this);
        t->start();
        (void)t.release();  // deletes itself when done
    } catch (...) {
        // No thread now: the next caller tries again.
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        settled_.notify_all();
    }
    return known;
}

void kept_answer::look_up_in_background() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The loop repeats only while a forget happened during the lookup or during the hook.
    for (;;) {
        const uint64_t generation = generation_;
        hold.unlock();
        std::optional<std::string> answer;
        try {
            answer = lookup_();
        } catch (...) {
        }
        hold.lock();
        const bool current_generation = generation == generation_;
        if (answer && current_generation) {
            kept_ = true;
            answer_ = *answer;
            taken_at_ = now_();
        }
        // changed_ is called only for an answer that differs from known_. After a forget, known_
        // is empty, so any answer counts as new.
        if (answer && current_generation && answer != known_) {
            known_ = answer;
            if (changed_) {
                // Still running: callers meanwhile take this answer and
                // start no other lookup.
                hold.unlock();
                try {
                    changed_(*answer);
                } catch (...) {
                }
                hold.lock();
            }
        }
        // Asked after the hook too: a forget while it ran (the session
        // changed as this answer was told) is followed by another lookup.
        if (generation == generation_) break;
    }
    // The destructor and wait_idle return only after this point.
    running_ = false;
    settled_.notify_all();
}

void kept_answer::forget() {
    std::lock_guard<std::mutex> hold(mutex_);
    kept_ = false;
    known_.reset();
    ++generation_;
}

} // namespace ft
