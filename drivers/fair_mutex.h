#pragma once
// A mutex handed over in the order it was asked for (a ticket lock whose
// waiters sleep). A thread that takes std::mutex back to back can keep
// another from it for as long as it goes on, as nothing makes it fair: the
// raw motion watch folds its events in slices, each under the lock, and the
// driver's wait for room must come back by its bound whatever the watch
// does. Here a waiter is served after those ahead of it, each for one hold.

#include <atomic>
#include <cstdint>

namespace kavu_linux {

class fair_mutex {
public:
    void lock() {
        const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t now = serving_.load(std::memory_order_acquire); now != ticket;
             now = serving_.load(std::memory_order_acquire))
            serving_.wait(now, std::memory_order_acquire);
    }
    void unlock() {
        serving_.fetch_add(1, std::memory_order_release);
        serving_.notify_all();
    }

private:
    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> serving_{0};
};

} // namespace kavu_linux
