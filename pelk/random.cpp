/*
 * Hands out process-wide 31-bit random numbers from one locked Mersenne Twister, unless a host
 * hook is installed, in which case random() returns the hook's value and never touches the local
 * generator. The generator is built on first use and seeded lazily, so random() works before
 * seed_random has run.
 */
#include "pelk/random.h"

#include "pelk/mutex.h"

#include <atomic>
#include <ctime>
#include <unistd.h>

namespace pelk {

namespace {

class mt19937 {
public:
    void seed(uint32_t s) {
        state_[0] = s;
        // Fills the 624-word table from the seed; each word depends on the one before it, so the
        // order of the loop is fixed.
        for (uint32_t i = 1; i < n; ++i)
            state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
        index_ = 0;
        seeded_ = true;
    }

    // Advances one word per output; same sequence as the reference generator.
    uint32_t next() {
        // A generator never seeded, or put back by unseed, restarts here from 5489 and discards
        // whatever table it held.
        if (!seeded_) seed(5489u);
        const uint32_t i = index_;
        // Indices wrap at n, one word per call: with index 300, j is 301 and k is 300 + 397 - 624
        // = 73.
        const uint32_t j = i + 1 == n ? 0 : i + 1;
        const uint32_t k = i + m >= n ? i + m - n : i + m;
        const uint32_t y = (state_[i] & 0x80000000u) | (state_[j] & 0x7fffffffu);
        uint32_t x = state_[k] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        state_[i] = x;
        index_ = j;
        x ^= x >> 11;
        x ^= (x << 7) & 0x9d2c5680u;
        x ^= (x << 15) & 0xefc60000u;
        x ^= x >> 18;
        return x;
    }

    void unseed() { seeded_ = false; }

private:
    static constexpr uint32_t n = 624;
    static constexpr uint32_t m = 397;
    uint32_t state_[n] = {};
    uint32_t index_ = 0;
    bool seeded_ = false;
};

struct generator {
    rec_mutex lock;
    mt19937 mt;  // guarded by lock
};

generator& gen() {
    // Made on first use, so random() works before start-up; never destroyed.
    static generator* g = new generator;
    return *g;
}

std::atomic<detail::random_hook> host_hook{nullptr};

} // namespace

void seed_random() {
    const uint64_t sum = static_cast<uint64_t>(std::time(nullptr)) + static_cast<uint64_t>(std::clock()) +
                         static_cast<uint64_t>(::gettid()) + static_cast<uint64_t>(::getpid());
    detail::seed_random_with(static_cast<uint32_t>(sum));
}

uint32_t random() {
    if (auto hook = host_hook.load(std::memory_order_acquire)) return hook();
    generator& g = gen();
    scoped_lock lock(g.lock);
    // Shifting off the low bit keeps every result within 0 to 2,147,483,647.
    return g.mt.next() >> 1;
}

namespace detail {
void set_random_hook(random_hook hook) { host_hook.store(hook, std::memory_order_release); }

void seed_random_with(uint32_t seed) {
    generator& g = gen();
    scoped_lock lock(g.lock);
    g.mt.seed(seed);
}

void reset_random_unseeded() {
    generator& g = gen();
    scoped_lock lock(g.lock);
    g.mt.unseed();
}
} // namespace detail

} // namespace pelk
