#include "plugins/file_transfer/src/kept_answer.h"

#include <chrono>
#include <exception>
#include <utility>

namespace ft {

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

kept_answer::kept_answer(lookup_fn lookup, int64_t keep_ms, clock_fn now)
    : lookup_(std::move(lookup)), keep_ms_(keep_ms), now_(now ? std::move(now) : clock_fn(steady_ms)) {}

std::string kept_answer::get() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!(kept_ && now_() - taken_at_ < keep_ms_)) {
        if (!running_) {
            running_ = true;
            const uint64_t generation = generation_;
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
            }
            settled_.notify_all();
            if (failure) std::rethrow_exception(failure);
            return answer;
        }
        settled_.wait(hold, [this] { return !running_; });
    }
    return answer_;
}

void kept_answer::forget() {
    std::lock_guard<std::mutex> hold(mutex_);
    kept_ = false;
    ++generation_;
}

} // namespace ft
