/*
 * Checks kavu::Region, a set of pixels kept as rectangles, against hand-worked cases and against a
 * pixel bitmap. Two helpers do the plumbing: of builds a region from a rectangle list, and listed
 * reads it back through get_rects, so each case is written as the expected list of {x, y, w, h}
 * boxes in listing order. Table tests cover joining, band splitting, holes, listing order, empty
 * or invalid input and copy semantics. Randomized tests then compare add, subtract and intersect
 * with a bitmap model, check the internal band layout with expect_banded, and replay the get_rects
 * order as an in-place pixel copy.
 */
#include "KAVU/region.h"

#include "pelk/exception.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using pelk_abi::Rect;
using kavu::Region;

// Returns the boxes in the order get_rects emits them. The flags pick ascending or descending x
// and y, and a max area of 0 keeps boxes whole, as strips_cut_by_max_area shows.
std::vector<Rect> listed(const Region& r, bool x_asc = true, bool y_asc = true) {
    std::vector<Rect> out;
    r.get_rects(out, x_asc, y_asc, 0);
    return out;
}

// Adds the rectangles one at a time, so every case also exercises repeated add_rect merging.
Region of(std::initializer_list<Rect> rects) {
    Region r;
    for (const Rect& rect : rects) r.add_rect(rect);
    return r;
}

TEST(region, union_and_subtraction_cases) {
    struct row {
        const char* name;
        Region result;
        std::vector<Rect> expected;
    };
    // The hole case subtracts the 2x2 square at (2,2) from a 10x10 box. That leaves a top band y
    // 0..2, a middle band y 2..4 split into x 0..2 and x 4..10, and a bottom band y 4..10.
    Region minus = of({{0, 0, 10, 10}});
    minus.subtract(of({{2, 2, 2, 2}}));
    // Expected lists run band by band from the top. In the overlap row, boxes 0..10 and 5..15 give
    // y 0..5 over x 0..10, then y 5..10 over the union x 0..15, then y 10..15 over x 5..15.
    const row rows[] = {
        {"touching boxes join", of({{0, 0, 10, 10}, {10, 0, 10, 10}}), {{0, 0, 20, 10}}},
        {"touching bands coalesce", of({{0, 0, 10, 10}, {0, 10, 10, 10}}), {{0, 0, 10, 20}}},
        {"overlap gives three bands",
         of({{0, 0, 10, 10}, {5, 5, 10, 10}}),
         {{0, 0, 10, 5}, {0, 5, 15, 5}, {5, 10, 10, 5}}},
        {"hole gives four boxes", minus, {{0, 0, 10, 2}, {0, 2, 2, 2}, {4, 2, 6, 2}, {0, 4, 10, 6}}},
    };
    for (const row& r : rows) EXPECT_EQ(listed(r.result), r.expected) << r.name;
}

TEST(region, listing_order_follows_copy_direction) {
    const Region r = of({{0, 0, 10, 10}, {5, 5, 10, 10}});
    // With both flags false the bands come bottom first, the reverse of the overlap row above.
    EXPECT_EQ(listed(r, false, false),
              (std::vector<Rect>{{5, 10, 10, 5}, {0, 5, 15, 5}, {0, 0, 10, 5}}));
    const Region two = of({{0, 0, 4, 4}, {10, 0, 4, 4}});
    // Only x is reversed here: the two boxes in one band come right to left, and the band order is
    // unchanged.
    EXPECT_EQ(listed(two, false, true), (std::vector<Rect>{{10, 0, 4, 4}, {0, 0, 4, 4}}));
}

TEST(region, invalid_rectangles_and_empty_regions) {
    Region r = of({{0, 0, 10, 10}});
    // A negative width adds nothing to the region.
    r.add_rect({0, 0, -1, 5});
    EXPECT_EQ(listed(r), (std::vector<Rect>{{0, 0, 10, 10}}));
    EXPECT_FALSE(r.overlaps_rect({2, 2, -1, 3}));
    // Intersecting with a rectangle that holds no pixels empties the region, and an empty region
    // reports all-zero bounds.
    r.intersect_rect({0, 0, -1, 5});
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.bounds(), (Rect{0, 0, 0, 0}));

    Region cleared = of({{3, 4, 5, 6}});
    EXPECT_EQ(cleared.bounds(), (Rect{3, 4, 5, 6}));
    cleared.clear();
    EXPECT_EQ(cleared.bounds(), (Rect{0, 0, 0, 0}));
    // Two empty regions are equal whatever they held before.
    Region moved = of({{1, 1, 1, 1}});
    // After the move by (5,5) the single pixel sits at (6,6), so the subtraction removes it
    // exactly.
    moved.translate(5, 5);
    moved.subtract(of({{6, 6, 1, 1}}));
    EXPECT_TRUE(moved.equals(cleared));
    EXPECT_TRUE(Region().equals(cleared));
}

TEST(region, overlap_needs_shared_pixels) {
    const Region r = of({{10, 10, 10, 10}});
    EXPECT_FALSE(r.overlaps_rect({20, 10, 5, 5}));  // touches the right edge
    EXPECT_FALSE(r.overlaps_rect({10, 5, 5, 5}));   // touches the top edge
    // Shares the corner pixel (19,19).
    EXPECT_TRUE(r.overlaps_rect({19, 19, 5, 5}));
    EXPECT_TRUE(r.overlaps_rect({15, 12, 0, 3}));   // zero width, strictly inside
    EXPECT_FALSE(r.overlaps_rect({10, 12, 0, 3}));  // zero width on the edge
}

TEST(region, rectangles_without_pixels_are_ignored) {
    // A zero-area rectangle between two changes must not hide the second one:
    // stretched extents made the first box look as if it contained it.
    Region r = of({{50, 50, 10, 10}, {0, 0, 0, 0}, {20, 20, 5, 5}});
    // The zero-area rectangle leaves no trace. The listing has just the two real boxes, the upper
    // one first, and the bounds from (20,20) to (60,60) give 40x40.
    EXPECT_EQ(listed(r), (std::vector<Rect>{{20, 20, 5, 5}, {50, 50, 10, 10}}));
    EXPECT_EQ(r.bounds(), (Rect{20, 20, 40, 40}));

    // Each pixel-free rectangle goes through the constructor, add and add_rect. None may change
    // the bounds or block the later add_rect of a real pixel.
    for (const Rect& empty : {Rect{5, 5, 0, 10}, Rect{5, 5, 10, 0}, Rect{0, 0, 0, 0},
                              Rect{0x7FFFFFF0, 0, 0x20, 4}}) {  // far edge wraps below x
        SCOPED_TRACE(testing::PrintToString(empty));
        Region alone(empty);
        EXPECT_TRUE(alone.is_empty());
        EXPECT_EQ(alone.bounds(), (Rect{0, 0, 0, 0}));
        Region one = of({{1, 1, 2, 2}});
        one.add(Region(empty));
        one.add_rect(empty);
        EXPECT_EQ(one.bounds(), (Rect{1, 1, 2, 2}));
        one.add_rect({8, 8, 1, 1});
        EXPECT_EQ(listed(one), (std::vector<Rect>{{1, 1, 2, 2}, {8, 8, 1, 1}}));
    }
}

TEST(region, strips_cut_by_max_area) {
    const Region r = of({{0, 0, 10, 25}});
    std::vector<Rect> out;
    // Each strip holds max_area / width rows: 100 / 10 = 10 rows, so the 25 rows split into 10, 10
    // and the remaining 5.
    r.get_rects(out, true, true, 100);
    EXPECT_EQ(out, (std::vector<Rect>{{0, 0, 10, 10}, {0, 10, 10, 10}, {0, 20, 10, 5}}));
    r.get_rects(out, true, true, 5);  // fewer than one row per strip: whole
    EXPECT_EQ(out, (std::vector<Rect>{{0, 0, 10, 25}}));
}

TEST(region, copy_assign_swap_and_self_operations) {
    Region a = of({{0, 0, 10, 10}, {20, 20, 5, 5}});
    // equals is checked after each self-operation. Adding or intersecting a region with itself
    // keeps it, and subtracting it from itself empties it.
    Region b(a);
    EXPECT_TRUE(b.equals(a));
    Region& alias = a;
    a = alias;  // self-assignment keeps the content
    EXPECT_TRUE(b.equals(a));
    a.add(a);
    EXPECT_TRUE(b.equals(a));
    a.intersect(a);
    EXPECT_TRUE(b.equals(a));
    a.subtract(a);
    EXPECT_TRUE(a.is_empty());
    // After the swap, a holds b's two boxes and b holds the empty region.
    a.swap(b);
    EXPECT_TRUE(b.is_empty());
    EXPECT_EQ(a.box_count(), 2);
    Region moved(std::move(a));
    EXPECT_EQ(moved.box_count(), 2);
    EXPECT_TRUE(a.is_empty());  // NOLINT: moved-from stays usable
    a.add_rect({50, 50, 1, 1});
    a.add(moved);
    // The new 1x1 box lies apart from moved's two boxes, so it adds a third box instead of
    // merging.
    EXPECT_EQ(a.box_count(), 3);
    a = std::move(moved);
    EXPECT_EQ(a.box_count(), 2);
    // moved is empty again after being moved from, so the subtraction leaves it empty.
    moved.subtract(a);
    EXPECT_TRUE(moved.is_empty());
    Region c(Rect{1, 2, 3, 4});
    EXPECT_EQ(listed(c), (std::vector<Rect>{{1, 2, 3, 4}}));
    // translate also takes a Point: (1,2) plus (10,-2) gives the origin (11,0).
    c.translate(pelk_abi::Point{10, -2});
    EXPECT_EQ(c.bounds(), (Rect{11, 0, 3, 4}));
}

// A bitmap model of the pixels in [0, kSize)^2 (rectangles may reach outside).
constexpr int kLo = -8;
// kLo shifts the indices so that coordinates -8 to 71 fit. at(x, y) reads bits[(y + 8) * 80 + (x +
// 8)], so (-8,-8) is index 0 and (71,71) is the last.
constexpr int kSize = 80;
struct bitmap {
    std::vector<char> bits = std::vector<char>(kSize * kSize, 0);
    char& at(int x, int y) { return bits[(y - kLo) * kSize + (x - kLo)]; }
    // Walks the half-open ranges [x, x + w) and [y, y + h), so a zero or negative w or h writes
    // nothing.
    void fill(const Rect& r, char v) {
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) at(x, y) = v;
    }
};

// Renders through the ascending listing, so any gap between listed boxes shows up as a pixel
// difference.
bitmap render(const Region& r) {
    bitmap m;
    for (const Rect& rect : listed(r)) m.fill(rect, 1);
    return m;
}

// Checks the layout kept in boxes(). Every box must be non-empty, and boxes in one band share y1
// and y2 and are sorted with a gap between them. Later bands must start at or below the previous
// box's bottom, extents() must equal the union, and touching bands with identical spans must
// already be merged.
void expect_banded(const Region& r) {
    const kavu::Box* b = r.boxes();
    const int64_t n = r.box_count();
    kavu::Box ext{};
    for (int64_t i = 0; i < n; ++i) {
        ASSERT_LT(b[i].x1, b[i].x2);
        ASSERT_LT(b[i].y1, b[i].y2);
        // ext starts from the first box and its y1 is not widened later, which relies on the first
        // box lying in the topmost band.
        if (i == 0) ext = b[i];
        ext.x1 = std::min(ext.x1, b[i].x1);
        ext.x2 = std::max(ext.x2, b[i].x2);
        ext.y2 = std::max(ext.y2, b[i].y2);
        if (i == 0) continue;
        if (b[i].y1 == b[i - 1].y1) {
            ASSERT_EQ(b[i].y2, b[i - 1].y2);
            ASSERT_GT(b[i].x1, b[i - 1].x2);  // neither overlapping nor touching
        } else {
            ASSERT_GE(b[i].y1, b[i - 1].y2);
        }
    }
    if (n > 0) {
        EXPECT_EQ(r.extents(), ext);
        // The last box sits in the bottom band, so its y2 is the region's bottom.
        EXPECT_EQ(b[n - 1].y2, ext.y2);
    }
    // Touching bands with the same spans must have been merged.
    for (int64_t s = 0; s < n;) {
        int64_t e = s;
        while (e < n && b[e].y1 == b[s].y1) ++e;
        // [s, e) is one band and [e, e2) the next. They touch when the next band starts at this
        // band's y2.
        int64_t e2 = e;
        while (e2 < n && b[e2].y1 == b[e].y1) ++e2;
        if (e < n && e2 - e == e - s && b[e].y1 == b[s].y2) {
            bool same = true;
            for (int64_t i = 0; i < e - s; ++i)
                same = same && b[s + i].x1 == b[e + i].x1 && b[s + i].x2 == b[e + i].x2;
            ASSERT_FALSE(same) << "uncoalesced bands at box " << e;
        }
        s = e;
    }
}

Rect random_rect(std::mt19937& rng) {
    // Positions run from -8 to 70 and lengths from 0 to 24.
    std::uniform_int_distribution<int> pos(kLo, kLo + kSize - 2);
    // Some rectangles have no pixels: they must change nothing.
    std::uniform_int_distribution<int> len(0, 24);
    Rect r{pos(rng), pos(rng), len(rng), len(rng)};
    // Clamping keeps the far edge inside the bitmap: x = 70 with w = 20 becomes w = min(20, 72 -
    // 70) = 2.
    r.w = std::min(r.w, kLo + kSize - r.x);
    r.h = std::min(r.h, kLo + kSize - r.y);
    return r;
}

Region random_region(std::mt19937& rng, bitmap& model) {
    Region r;
    // From 0 to 8 rectangles, so empty regions are drawn too.
    const int n = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int i = 0; i < n; ++i) {
        const Rect rect = random_rect(rng);
        r.add_rect(rect);
        // The model gets the same rectangles, so it holds the exact pixel set the region should
        // cover.
        model.fill(rect, 1);
    }
    return r;
}

TEST(region, operations_match_a_bitmap_model) {
    // The fixed seed makes a failing round reproducible, and the round number in the failure
    // message identifies it.
    std::mt19937 rng(1234);
    for (int round = 0; round < 1500; ++round) {
        bitmap ma, mb;
        Region a = random_region(rng, ma);
        const Region b = random_region(rng, mb);
        // Rounds cycle through union, difference and intersection.
        const int op = round % 3;
        if (op == 0) a.add(b);
        if (op == 1) a.subtract(b);
        if (op == 2) a.intersect(b);
        // Applies the same operation to the model pixel by pixel: OR, AND NOT, or AND.
        for (size_t i = 0; i < ma.bits.size(); ++i) {
            const bool in_a = ma.bits[i], in_b = mb.bits[i];
            ma.bits[i] = op == 0 ? (in_a || in_b) : op == 1 ? (in_a && !in_b) : (in_a && in_b);
        }
        expect_banded(a);
        ASSERT_EQ(render(a).bits, ma.bits) << "round " << round << " op " << op;
        if (op == 2) {
            // Intersection with a rectangle agrees with the region form.
            const Rect clip = random_rect(rng);
            // Compares intersect_rect with the general intersect, each applied to its own copy of
            // the same region.
            Region x = a, y = a;
            x.intersect_rect(clip);
            y.intersect(Region(clip));
            ASSERT_TRUE(x.equals(y));
            expect_banded(x);
        }
    }
}

TEST(region, listing_order_makes_in_place_copies_safe) {
    std::mt19937 rng(99);
    for (int round = 0; round < 400; ++round) {
        bitmap unused;
        Region dest = random_region(rng, unused);
        const int dx = std::uniform_int_distribution<int>(-6, 6)(rng);
        const int dy = std::uniform_int_distribution<int>(-6, 6)(rng);
        // Keeps destination pixels within -2..65. A source pixel offset by up to 6 then stays
        // inside the bitmap's -8..71 range.
        dest.intersect_rect({kLo + 6, kLo + 6, kSize - 12, kSize - 12});
        bitmap screen;
        // Random screen contents make any pixel read after it was overwritten show up as a
        // difference.
        for (char& c : screen.bits) c = static_cast<char>(rng());
        bitmap before = screen;
        std::vector<Rect> rects;
        // Ascending x is requested when the source lies at or to the right (dx <= 0), so each
        // source pixel is read before an earlier box overwrites it. y follows the same rule with
        // dy.
        dest.get_rects(rects, dx <= 0, dy <= 0, 0);
        for (const Rect& r : rects) {
            // Each rectangle is copied in place in the same safe direction.
            for (int j = 0; j < r.h; ++j) {
                const int y = dy <= 0 ? r.y + j : r.y + r.h - 1 - j;
                for (int i = 0; i < r.w; ++i) {
                    const int x = dx <= 0 ? r.x + i : r.x + r.w - 1 - i;
                    screen.at(x, y) = screen.at(x - dx, y - dy);
                }
            }
        }
        // The expected screen is computed from the untouched copy, as if every copy read the
        // original pixels at once.
        bitmap expected = before;
        for (const Rect& r : rects)
            for (int y = r.y; y < r.y + r.h; ++y)
                for (int x = r.x; x < r.x + r.w; ++x)
                    expected.at(x, y) = before.at(x - dx, y - dy);
        ASSERT_EQ(screen.bits, expected.bits) << "round " << round << " d " << dx << "," << dy;
    }
}

} // namespace
