#pragma once
// Wall time of one call, for benchmarks that time ours and the baseline
// side by side in the same run.

#include <chrono>

namespace bench {

template <typename F>
double elapsed_ns(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double seconds(F&& f) {
    return elapsed_ns(static_cast<F&&>(f)) / 1e9;
}

} // namespace bench
