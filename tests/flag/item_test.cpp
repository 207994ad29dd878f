/*
 * Tests the flag items of this program against the profile installed during static initialization,
 * before any item is read. An item reads its default until flag::testing::pin overrides it, and
 * unpin restores the default. Listed defaults win over declared ones, and one text declared twice
 * is one registry entry with a count of two. Items made after set-up are looked up by their text.
 * Reads stay usable while another thread keeps pinning.
 */
#include "flag/item.h"
#include "flag/registry.h"
#include "tests/support/flag_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// This program reads flags with the listed defaults, from memory.
const bool profile_installed = test_support::install_flag_profile(true);

// Reads false, its declared value, until it is pinned.
flag::item sample("2099-01-01 LIB-9999 sample flag", false);
// This item and the next are declared with the opposite of their listed value, and
// listed_defaults_beat_the_declared_ones expects the listed one.
flag::item constexpr_logs("2024-02-15 LIB-1435 use constexpr verbose logs", false);
flag::item strip_latin1("2021-11-08 LIB-1215 fix strip non latin1 depr", true);
// Two units declaring one text.
flag::item metrics_a("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);
// Both items are declared false but read true. The registry counts this text's declarations as 2.
flag::item metrics_b("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);

TEST(flag_item, profile_was_installed_before_the_first_read) {
    EXPECT_TRUE(profile_installed);
    ASSERT_NE(flag::get_api(), nullptr);
    // Once any flag has been read, installing a registry is refused.
    EXPECT_FALSE(flag::install_registry(nullptr)) << "too late once flags were read";
}

TEST(flag_item, reads_its_default_until_pinned) {
    EXPECT_FALSE(sample.get());
    flag::testing::pin("2099-01-01 LIB-9999 sample flag", true);
    EXPECT_TRUE(sample.get());
    flag::testing::unpin("2099-01-01 LIB-9999 sample flag");
    EXPECT_FALSE(sample.get());
}

TEST(flag_item, listed_defaults_beat_the_declared_ones) {
    EXPECT_TRUE(constexpr_logs.get());
    EXPECT_FALSE(strip_latin1.get());
}

TEST(flag_item, one_text_in_two_units_is_one_item_counted_twice) {
    ASSERT_TRUE(metrics_a.get());
    flag::item_api* item = flag::get_api()->find_item("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->declaration_count(), 2);
    flag::testing::pin("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);
    EXPECT_FALSE(metrics_a.get());
    EXPECT_FALSE(metrics_b.get());
    flag::testing::unpin("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu");
    EXPECT_TRUE(metrics_b.get());
}

TEST(flag_item, items_made_after_set_up_are_looked_up_by_text) {
    ASSERT_NE(flag::get_api(), nullptr);
    // Static locals are built on first pass, after the registry exists. The listed text still gets
    // its listed value. The unknown text keeps its declared true and is not added to the registry.
    static flag::item late_listed("2024-06-26 LIB-1469 check cpu burn", false);
    static flag::item late_unknown("2099-01-02 LIB-9998 late flag", true);
    EXPECT_TRUE(late_listed.get());
    EXPECT_TRUE(late_unknown.get()) << "unknown to the registry: its own default";
    EXPECT_EQ(flag::get_api()->find_item("2099-01-02 LIB-9998 late flag"), nullptr);
}

TEST(flag_item, bound_reads_race_with_settings) {
    ASSERT_FALSE(sample.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<long> seen_true{0};
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) seen_true += sample.get() ? 1 : 0;
        });
    // Pins alternate true and false, and the last one (i = 199) pins false. The test checks that
    // unpin restores false afterwards, not what the readers saw.
    for (int i = 0; i < 200; ++i) flag::testing::pin("2099-01-01 LIB-9999 sample flag", i % 2 == 0);
    stop = true;
    for (auto& t : readers) t.join();
    flag::testing::unpin("2099-01-01 LIB-9999 sample flag");
    EXPECT_FALSE(sample.get());
}

} // namespace
