#include "flag/item.h"

#include <gtest/gtest.h>

namespace {

flag::item sample("2099-01-01 LIB-9999 sample flag", false);

TEST(flag_item, reads_its_default_until_pinned) {
    EXPECT_FALSE(sample.get());
    flag::testing::pin("2099-01-01 LIB-9999 sample flag", true);
    EXPECT_TRUE(sample.get());
    flag::testing::unpin("2099-01-01 LIB-9999 sample flag");
    EXPECT_FALSE(sample.get());
}

} // namespace
