#pragma once
// A file's SHA-256 computed on the transfer pool beside the transfer's own
// steps: reading or writing the data and hashing it run in parallel, which
// nearly halves a fast transfer's time. Chunks are queued shared, not copied,
// and hashed a batch at a time;
// a feeder that runs too far ahead, and every reader of the digest, wait for
// the queue or drain it themselves, so a saturated pool never blocks them.

#include "pelk/executor.h"
#include "pelk/netbuf.h"

#include <cstddef>
#include <memory>
#include <string>

namespace ft {

class background_hash {
public:
    // pool: where the hashing runs; queued bytes above max_queued make
    // feed wait.
    explicit background_hash(pelk::scheduler pool, size_t max_queued = size_t{16} << 20);
    background_hash(const background_hash&) = delete;
    background_hash& operator=(const background_hash&) = delete;
    ~background_hash();

    // From one thread at a time (the transfer's steps).
    void feed(const netbuf& data);
    void update(const void* data, size_t length);
    // Everything fed so far is hashed first.
    std::string finish();
    void reset();
    // Exchanges what the two have been fed.
    void swap(background_hash& other) noexcept { state_.swap(other.state_); }

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace ft
