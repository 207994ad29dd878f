#include "drivers/latest_places.h"

#include <gtest/gtest.h>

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
        latest_places table(most);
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

} // namespace
