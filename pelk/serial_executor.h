#pragma once
// Runs its tasks one at a time, in posting order, on an underlying scheduler,
// without a lock held while they run.

#include "pelk/executor.h"

namespace pelk {

class serial_executor {
public:
    explicit serial_executor(scheduler underlying);
    serial_executor(const serial_executor& other) noexcept;
    serial_executor& operator=(const serial_executor& other) noexcept;
    ~serial_executor();

    void post(const task_callback& task);
    // context: a serial_executor handle.
    static void scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept;
    // Valid while this handle lives.
    scheduler get_scheduler() { return {&scheduler_post, this}; }

    struct state;

private:
    state* state_;
};

} // namespace pelk
