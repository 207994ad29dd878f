/*
 * Tests the intrusive reference count behind refc_obj: holders add and release references on a
 * refc_obj_class object, and the last release destroys it. counted raises the shared destroyed
 * counter in its destructor, so each test resets it and checks that destruction happens exactly
 * once, even when two threads release at the same time. Further tests cover how empty holders fail
 * and an on_last_release hook that keeps the object.
 */
#include "pelk/exception.h"
#include "pelk/refc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Atomic because the parallel test destroys objects from other threads.
std::atomic<int> destroyed{0};

struct counted : pelk::refc_obj_class {
    ~counted() override { ++destroyed; }
    int value = 7;
};

TEST(refc, one_holder_destroys_once) {
    destroyed = 0;
    {
        pelk::refc_obj<counted> p(new counted);
        EXPECT_EQ(p->ref_count(), 1);
        pelk::refc_obj<counted> q = p;
        EXPECT_EQ(p->ref_count(), 2);
        q.reset();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

// Repeated 200 times so that the two releases really overlap in some rounds; both holders are on
// the heap so that each thread drops one with reset.
TEST(refc, parallel_release_destroys_exactly_once) {
    for (int round = 0; round < 200; ++round) {
        destroyed = 0;
        auto a = std::make_unique<pelk::refc_obj<counted>>(new counted);
        auto b = std::make_unique<pelk::refc_obj<counted>>(*a);
        std::thread t1([&] { a.reset(); });
        std::thread t2([&] { b.reset(); });
        t1.join();
        t2.join();
        ASSERT_EQ(destroyed, 1);
    }
}

TEST(refc, empty_holders) {
    pelk::refc_obj<counted> empty;
    // An empty holder converts to false, while -> and * throw an int and get throws
    // pelk::exception.
    EXPECT_FALSE(empty);
    try {
        (void)empty->value;
        FAIL();
    } catch (int v) {
        EXPECT_EQ(v, 1);
    }
    EXPECT_THROW((void)*empty, int);
    EXPECT_THROW(pelk::refc_obj<counted>(nullptr), int);
    try {
        empty.get();
        FAIL();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'get'");
    }
}

TEST(refc, last_release_hook_can_keep_the_object) {
    struct kept : pelk::refc_obj_class {
        bool on_last_release() override { return true; }
    };
    kept k;  // stays alive: the hook declines the delete
    // Returning true from the hook must stop the delete, because k lives on the stack.
    k.add_ref();
    k.release();
    EXPECT_EQ(k.ref_count(), 0);
}

} // namespace
