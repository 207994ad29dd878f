/*
 * Tests the struct form of kavu::pick_fitting_resolution and the helper scale_size. The picker
 * scans the remote list front to back and writes the first size that fits inside the local
 * monitor, falling back to the last entry when none fits. Monitor heights and scales may be left
 * empty, and rescaling applies the scales before sizes are compared. A table drives the picker
 * through fits, failures and scaling; other tests cover inputs that leave the outputs untouched
 * and the arithmetic of scale_size.
 */
#include "KAVU/resolution_pick.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using kavu::local_monitor;
using kavu::monitor_size;
using kavu::remote_monitor;

// Ordered largest first, so the first entry that fits is also the largest that fits.
const std::vector<monitor_size> offered = {{2560, 1440}, {1920, 1080}, {1280, 720}};

TEST(resolution_pick, picks_the_front_most_fitting_entry) {
    struct row {
        const char* name;
        local_monitor local;
        remote_monitor remote;
        bool rescale;
        bool ok;
        int32_t w, h;
    };
    // Local 3840x2160 at 200% scales to 2715x1527, which 2560x1440 fits, and without rescaling
    // 2560x1440 fits the raw size too. In the last row the remote scale of 200 shrinks 2560x1440
    // to about 1810x1018, which fits 1920x1080, and the unscaled size is what gets written. The
    // row with a missing height reports false yet writes the fitting 1920x1080.
    const row rows[] = {
        {"exact fit", {{1920, 1080}, {}}, {offered, {}}, false, true, 1920, 1080},
        {"nothing fits: last entry", {{1024, 768}, {}}, {offered, {}}, false, true, 1280, 720},
        {"empty values", {{1920, 1080}, {}}, {std::vector<monitor_size>{}, {}}, false, false, 0, 0},
        {"entry without h: best so far",
         {{1920, 1080}, {}},
         {std::vector<monitor_size>{{2560, {}}, {1920, 1080}, {1280, 720}}, {}},
         false, false, 1920, 1080},
        {"equal scales: no rescaling", {{1920, 1080}, 150}, {offered, 150}, true, true, 1920, 1080},
        {"local at 200% fits 2560x1440", {{3840, 2160}, 200}, {offered, {}}, true, true, 2560, 1440},
        {"scale ignored without rescale", {{3840, 2160}, 200}, {offered, {}}, false, true, 2560, 1440},
        {"candidates rescaled too", {{1920, 1080}, {}}, {offered, 200}, true, true, 2560, 1440},
    };
    for (const row& r : rows) {
        int32_t w = -1, h = -1;
        // w and h start at -1, so each row also shows whether the output was written.
        EXPECT_EQ(kavu::pick_fitting_resolution(r.local, r.remote, r.rescale, w, h), r.ok) << r.name;
        EXPECT_EQ(w, r.w) << r.name;
        EXPECT_EQ(h, r.h) << r.name;
    }
}

TEST(resolution_pick, unusable_input_leaves_the_output) {
    int32_t w = 7, h = 9;
    // An empty remote monitor, or a local monitor without a height, fails and leaves 7 and 9 in
    // place.
    EXPECT_FALSE(kavu::pick_fitting_resolution({{1920, 1080}, {}}, {}, false, w, h));
    EXPECT_FALSE(kavu::pick_fitting_resolution({{1920, {}}, {}}, {offered, {}}, false, w, h));
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
}

TEST(resolution_pick, scale_size_keeps_aspect_and_stays_defined) {
    int32_t w = 0, h = 0;
    // 3840x2160 at 200 gives 2715x1527: each side is divided by about 1.414, so the pixel area
    // halves.
    kavu::scale_size(3840, 2160, 200, w, h);
    EXPECT_EQ(w, 2715);
    EXPECT_EQ(h, 1527);
    kavu::scale_size(1920, 1080, 100, w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    // A zero scale or size cannot be scaled; huge sizes saturate.
    kavu::scale_size(1920, 1080, 0, w, h);
    EXPECT_EQ(w, 1920);
    kavu::scale_size(0, 1080, 150, w, h);
    EXPECT_EQ(w, 0);
    const int32_t big = std::numeric_limits<int32_t>::max();
    // A scale of 1, against 100 for no change, enlarges the size. The result stops at the int32
    // maximum.
    kavu::scale_size(big, big, 1, w, h);
    EXPECT_EQ(w, big);
    EXPECT_EQ(h, big);
}

} // namespace
