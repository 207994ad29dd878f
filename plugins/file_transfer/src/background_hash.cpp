#include "plugins/file_transfer/src/background_hash.h"

#include "pelk/crypto_hash.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ft {

namespace {
constexpr size_t batch = size_t{1} << 20;
} // namespace

struct background_hash::state {
    explicit state(pelk::scheduler p, size_t max) : pool(p), max_queued(max) {}

    pelk::scheduler pool;
    const size_t max_queued;
    xstd::sha256 hash;  // used by whoever drains
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<netbuf> queue;  // guarded by mutex
    size_t queued = 0;         // guarded by mutex; bytes
    bool draining = false;     // guarded by mutex
    bool task_posted = false;  // guarded by mutex

    // Hashes until the queue is empty; lock held on entry and exit.
    void drain(std::unique_lock<std::mutex>& lock) {
        draining = true;
        while (!queue.empty()) {
            netbuf next = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            xstd::hash_netbuf(hash, next);
            const size_t n = static_cast<size_t>(next.size());
            next = netbuf();
            lock.lock();
            queued -= n;
            idle.notify_all();
        }
        draining = false;
        idle.notify_all();
    }

    // Until at most limit bytes wait (and, for 0, nothing is being hashed).
    void wait_until_below(size_t limit) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (queued <= limit && (limit > 0 || !draining)) return;
            if (draining) idle.wait(lock);
            else drain(lock);  // the posted task has not started: do its work
        }
    }

    static void run(void* p) {
        auto* self = static_cast<std::shared_ptr<state>*>(p);
        state& s = **self;
        std::unique_lock lock(s.mutex);
        s.task_posted = false;
        if (!s.draining) s.drain(lock);
    }
    static void release(void* p) { delete static_cast<std::shared_ptr<state>*>(p); }
};

background_hash::background_hash(pelk::scheduler pool, size_t max_queued)
    : state_(std::make_shared<state>(pool, max_queued)) {}

// What is still queued is dropped; a running drain keeps the state alive.
background_hash::~background_hash() {
    std::lock_guard lock(state_->mutex);
    state_->queue.clear();
    state_->queued = 0;
}

void background_hash::feed(const netbuf& data) {
    if (data.size() == 0) return;
    state_->wait_until_below(state_->max_queued);
    bool post = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(data);
        state_->queued += static_cast<size_t>(data.size());
        // A batch at a time: waking a thread for every chunk costs more
        // than hashing it.
        post = !state_->draining && !state_->task_posted && state_->queued >= batch;
        if (post) state_->task_posted = true;
    }
    if (!post) return;
    try {
        state_->pool.post({&state::run, &state::release, new std::shared_ptr<state>(state_)});
    } catch (...) {
        // Not taken: the next wait hashes the queue here.
        std::lock_guard lock(state_->mutex);
        state_->task_posted = false;
    }
}

void background_hash::update(const void* data, size_t length) {
    if (length == 0) return;
    feed(netbuf(std::string(static_cast<const char*>(data), length)));
}

std::string background_hash::finish() {
    state_->wait_until_below(0);
    return state_->hash.finish();
}

void background_hash::reset() {
    state_->wait_until_below(0);
    state_->hash.reset();
}

} // namespace ft
