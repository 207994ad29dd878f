#pragma once
// Tasks made of lambdas for executor and timer tests.

#include "tests/support/eventually.h"
#include "pelk/clock.h"
#include "pelk/executor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace test_tasks {

struct counters {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
};

// run calls fn; release counts and frees it.
inline pelk::task_callback make(std::function<void()> fn, counters* c = nullptr) {
    struct holder {
        std::function<void()> fn;
        counters* c;
    };
    return {[](void* p) {
                auto* h = static_cast<holder*>(p);
                if (h->c) ++h->c->runs;
                h->fn();
            },
            [](void* p) {
                auto* h = static_cast<holder*>(p);
                if (h->c) ++h->c->releases;
                delete h;
            },
            new holder{std::move(fn), c}};
}

// Polls cond for up to 10 s.
using test_support::eventually;

} // namespace test_tasks
