// A file's SHA-256 hashed beside the transfer: the digest equals the one of
// the same bytes hashed in place, however the pool behaves.

#include "plugins/file_transfer/src/background_hash.h"

#include "pelk/crypto_hash.h"
#include "pelk/thread_pool.h"
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string direct_sha256(const std::string& bytes) {
    xstd::sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

// A pool that never runs what it is given: the readers of the digest must
// hash the queue themselves.
void discard_post(void*, pelk::task_fn, pelk::task_fn release, void* argument) noexcept { release(argument); }

TEST(background_hash, digest_equals_in_place_hashing_whatever_the_pool) {
    const std::string data = test_support::random_bytes(5 << 20, 3);
    pelk::thread_pool pool = pelk::thread_pool::create(2, 2000);
    const pelk::scheduler schedulers[] = {pool.get_scheduler(), pelk::inline_scheduler(),
                                          pelk::scheduler{&discard_post, nullptr}};
    for (const auto& scheduler : schedulers) {
        // A small queue limit makes the feeder wait for (or do) the hashing.
        ft::background_hash h(scheduler, 64 << 10);
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 % 40000 + 1)
            h.feed(netbuf(data.substr(at, step)));
        EXPECT_EQ(h.finish(), direct_sha256(data));
        // Reset drops the state; update copies the bytes it is given.
        h.update("xyz", 3);
        h.reset();
        std::string abc = "abc";
        h.update(abc.data(), abc.size());
        abc = "zzz";
        EXPECT_EQ(pelk::to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

// Destroyed with a queue still waiting: nothing is hashed after, nothing leaks.
TEST(background_hash, goes_with_chunks_still_queued) {
    pelk::thread_pool pool = pelk::thread_pool::create(1, 2000);
    {
        ft::background_hash h(pool.get_scheduler());
        for (int i = 0; i < 64; ++i) h.feed(netbuf(std::string(64 << 10, static_cast<char>(i))));
    }
    SUCCEED();
}

} // namespace
