#include "drivers/latest_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using kavu_linux::latest_places;

// Seeded entries against a plain map, on tables small enough that runs
// wrap past the last slot. Pixels come from a few (many repeats, long
// runs), a screen's width, or the corners of the int32 range. Once full,
// the table takes no new pixel but still renews those it has; now and then
// it is cleared. After every step each pixel ever named reads as the map
// says.
TEST(LatestPlaces, MatchesAPlainMap) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const size_t most = 1 + rng() % 40;
        latest_places table(most, seed * 0x9E3779B97F4A7C15u);
        std::map<std::pair<int32_t, int32_t>, uint64_t> plain;
        std::vector<std::pair<int32_t, int32_t>> named;
        const int spread = static_cast<int>(rng() % 3);
        const auto pick = [&]() -> std::pair<int32_t, int32_t> {
            if (spread == 0) return {static_cast<int32_t>(rng() % 6), static_cast<int32_t>(rng() % 6)};
            if (spread == 1) return {static_cast<int32_t>(rng() % 1600), static_cast<int32_t>(rng() % 1000)};
            const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
            return {edges[rng() % 7], edges[rng() % 7]};
        };
        uint64_t number = 0;
        for (int op = 0; op < 400; ++op) {
            const auto p = pick();
            named.push_back(p);
            ASSERT_EQ(table.full(), plain.size() >= most);
            table.enter(p.first, p.second, number);
            if (plain.size() < most || plain.count(p)) plain[p] = number;
            ++number;
            if (rng() % 50 == 0) {
                table.clear();
                plain.clear();
            }
            for (const auto& q : named) {
                const auto it = plain.find(q);
                const std::optional<uint64_t> expected =
                    it == plain.end() ? std::nullopt : std::optional<uint64_t>(it->second);
                ASSERT_EQ(table.latest(q.first, q.second), expected)
                    << "at (" << q.first << "," << q.second << ") after step " << op;
            }
        }
    }
}

// The slots a lookup walks once the table is as full as the record lets it
// be: 8,192 pixels in 16,384 slots. Drags along rows and along columns of
// two screens; pixels chosen to share 128 neighbouring homes under a hash
// that keeps the low 14 bits of row * 0x9E3779B1 + column; and a column,
// which shares homes under a hash of rows alone. With any seed the runs stay
// short (a few dozen slots at most, 1.5 to 3 on average): a run of a
// thousand slots costs each place microseconds under the record's lock.
TEST(LatestPlaces, NoChoiceOfPixelsMakesLongRuns) {
    constexpr size_t most = 8192;
    using pixels = std::vector<std::pair<int32_t, int32_t>>;
    struct pattern {
        std::string name;
        pixels at;
    };
    std::vector<pattern> patterns;
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{7680, 4320}}) {
        pixels rows, columns, chosen, column;
        for (size_t k = 0; k < most; ++k) {
            rows.emplace_back(static_cast<int32_t>(k % w), static_cast<int32_t>(k / w));
            columns.emplace_back(static_cast<int32_t>(k / h), static_cast<int32_t>(k % h));
            column.emplace_back(7, static_cast<int32_t>(k % h) + static_cast<int32_t>(k / h) * h);
        }
        // 128 homes side by side, each with the screen's pixels that share it.
        for (uint32_t y = 0; y < static_cast<uint32_t>(h) && chosen.size() < most; ++y)
            for (uint32_t home = 0; home < 128 && chosen.size() < most; ++home) {
                const uint32_t x = (home - y * 0x9E3779B1u) & 16383;
                if (x < static_cast<uint32_t>(w)) chosen.emplace_back(static_cast<int32_t>(x), static_cast<int32_t>(y));
            }
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        patterns.push_back({size + " rows", rows});
        patterns.push_back({size + " columns", columns});
        patterns.push_back({size + " chosen", chosen});
        patterns.push_back({size + " one column", column});
    }
    for (uint64_t seed : {1ull, 2ull, 0x9E3779B97F4A7C15ull, ~0ull}) {
        for (const pattern& p : patterns) {
            SCOPED_TRACE(p.name + ", seed " + std::to_string(seed));
            ASSERT_GE(p.at.size(), most);
            latest_places table(most, seed);
            for (size_t k = 0; k < most; ++k) table.enter(p.at[k].first, p.at[k].second, k);
            ASSERT_TRUE(table.full());
            size_t longest = 0, total = 0;
            for (size_t k = 0; k < most; ++k) {
                const size_t n = table.probes(p.at[k].first, p.at[k].second);
                longest = std::max(longest, n);
                total += n;
                ASSERT_EQ(table.latest(p.at[k].first, p.at[k].second), k);
            }
            EXPECT_LE(longest, 128u);
            EXPECT_LE(static_cast<double>(total) / most, 4.0);
        }
    }
}

} // namespace
