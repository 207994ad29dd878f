#pragma once
// The process-wide random numbers: MT19937 under a lock, or the host's hook.

#include <cstdint>

namespace pelk {

// Seeds from time, clock ticks, thread id and process id. Start-up calls it once.
void seed_random();
// 0 to 2,147,483,647. An unseeded generator starts from seed 5489.
uint32_t random();

namespace detail {
// The host's random function; null restores the local generator.
using random_hook = uint32_t (*)();
void set_random_hook(random_hook hook);
// Tests: seed the local generator with a known value, or (with unseeded)
// put it back to the never-seeded state.
void seed_random_with(uint32_t seed);
void reset_random_unseeded();
} // namespace detail

} // namespace pelk
