/*
 * Serialises tasks through a shared, reference-counted state: each handle holds one reference and
 * each scheduled drain job holds another, so the queue outlives the handles while a drain is
 * pending. At most one drain job is scheduled at a time; it empties the queue in batches and
 * clears the flag only when it finds the queue empty.
 */
#include "pelk/serial_executor.h"

#include <atomic>
#include <utility>
#include <vector>

namespace pelk {

struct serial_executor::state {
    std::atomic<int32_t> refs{1};
    rec_mutex mutex;
    scheduler underlying;
    std::vector<task_callback> queue;  // guarded by mutex
    bool drain_scheduled = false;      // guarded by mutex

    explicit state(scheduler s) : underlying(s) {}
    // Tasks never drained (the underlying scheduler discarded the drain job).
    ~state() {
        for (const task_callback& t : queue) t.discard();
    }

    void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    static void drain(void* p) {
        auto* self = static_cast<state*>(p);
        std::vector<task_callback> batch;
        for (;;) {
            {
                scoped_lock lock(self->mutex);
                if (self->queue.empty()) {
                    self->drain_scheduled = false;
                    return;
                }
                // Taking the whole queue lets the batch run without the lock, and tasks posted
                // meanwhile are picked up by the next pass of this same drain rather than by a
                // second job.
                batch.swap(self->queue);
            }
            for (const task_callback& t : batch) t.run_and_release();
            batch.clear();
        }
    }

    static void drain_release(void* p) { static_cast<state*>(p)->release(); }
};

serial_executor::serial_executor(scheduler underlying) : state_(new state(underlying)) {}

serial_executor::serial_executor(const serial_executor& other) noexcept : state_(other.state_) {
    state_->add_ref();
}

serial_executor& serial_executor::operator=(const serial_executor& other) noexcept {
    // Adding the new reference before dropping the old one keeps self-assignment from freeing the
    // state.
    other.state_->add_ref();
    state_->release();
    state_ = other.state_;
    return *this;
}

serial_executor::~serial_executor() { state_->release(); }

void serial_executor::post(const task_callback& task) {
    bool dispatch = false;
    {
        scoped_lock lock(state_->mutex);
        state_->queue.push_back(task);
        if (!state_->drain_scheduled) {
            state_->drain_scheduled = true;
            dispatch = true;
        }
    }
    if (!dispatch) return;
    // The drain job's own reference, dropped through drain_release, keeps the state alive even if
    // every handle goes before the job runs.
    state_->add_ref();
    try {
        state_->underlying.post({&state::drain, &state::drain_release, state_});
    } catch (...) {
        // A post function that throws has not taken the job. The task stays
        // queued and the next post dispatches again.
        {
            scoped_lock lock(state_->mutex);
            state_->drain_scheduled = false;
        }
        state_->release();
    }
}

void serial_executor::scheduler_post(void* context, task_fn run, task_fn release, void* argument) noexcept {
    try {
        static_cast<serial_executor*>(context)->post({run, release, argument});
    } catch (...) {
    }
}

} // namespace pelk
