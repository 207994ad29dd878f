#include "drivers/place_counts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using kavu_linux::place_counts;

// Seeded adds and removes against a plain map, on tables small enough that
// runs wrap past the last slot and removals move entries back. Places come
// from a few pixels (many repeats, long runs), a screen's width, or the
// corners of the int32 range; some removes name a place never added.
// After every step each place ever named has the map's count.
TEST(PlaceCounts, MatchesAPlainMap) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const size_t most = 1 + rng() % 40;
        place_counts table(most);
        std::map<std::pair<int32_t, int32_t>, uint32_t> plain;
        std::vector<std::pair<int32_t, int32_t>> named;
        const int spread = static_cast<int>(rng() % 3);
        const auto pick = [&]() -> std::pair<int32_t, int32_t> {
            if (spread == 0) return {static_cast<int32_t>(rng() % 6), static_cast<int32_t>(rng() % 6)};
            if (spread == 1) return {static_cast<int32_t>(rng() % 1600), static_cast<int32_t>(rng() % 1000)};
            const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
            return {edges[rng() % 7], edges[rng() % 7]};
        };
        for (int op = 0; op < 400; ++op) {
            const auto p = pick();
            named.push_back(p);
            if (rng() % 2 == 0 && (plain.size() < most || plain.count(p))) {
                table.add(p.first, p.second);
                ++plain[p];
            } else {
                table.remove(p.first, p.second);
                if (const auto it = plain.find(p); it != plain.end() && --it->second == 0) plain.erase(it);
            }
            if (rng() % 50 == 0) {
                table.clear();
                plain.clear();
            }
            for (const auto& q : named) {
                const auto it = plain.find(q);
                ASSERT_EQ(table.count(q.first, q.second), it == plain.end() ? 0u : it->second)
                    << "at (" << q.first << "," << q.second << ") after step " << op;
            }
            ASSERT_EQ(table.empty(), plain.empty());
        }
    }
}

} // namespace
