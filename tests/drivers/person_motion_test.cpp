#include "drivers/person_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using kavu_linux::input_device;
using kavu_linux::person_motion;
using kind = input_device::kind;
using seen = person_motion::seen;

// The devices of a desktop with a 1600 x 1000 screen.
constexpr int32_t mouse = 10;     // declares steps, sends steps
constexpr int32_t tablet = 11;    // positions in 0..32767
constexpr int32_t nested = 12;    // declares steps, sends pixel positions
constexpr int32_t xtest = 13;     // the XTest device
constexpr int32_t plugged = 14;   // not listed at the start
constexpr int32_t touchpad = 15;  // declares steps, sends steps

std::vector<input_device> listed(bool with_plugged) {
    std::vector<input_device> d = {
        {mouse, kind::unchecked, -1, -1, -1, -1},       {tablet, kind::positions, 0, 32767, 0, 32767},
        {nested, kind::unchecked, -1, -1, -1, -1},      {xtest, kind::injected, -1, -1, -1, -1},
        {touchpad, kind::unchecked, -1, -1, -1, -1},
    };
    if (with_plugged) d.push_back({plugged, kind::unchecked, -1, -1, -1, -1});
    return d;
}

struct motion {
    int32_t device;
    double x, y;
    uint32_t ms;
};

// Starts at serial 100, after each device that declares steps was checked
// by a first event and the server's answer (its position far from the
// event's values for steps, equal to them for positions).
class desktop {
public:
    desktop() {
        m.set_devices(listed(false));
        m.set_screen(1600, 1000);
        for (const int32_t id : {mouse, touchpad}) {
            m.motion(id, 0, 0, serial++, 500, 500);
            EXPECT_TRUE(m.check(id, serial, 812, 407, 500));
        }
        m.motion(nested, 800, 500, serial++, 500, 500);
        EXPECT_TRUE(m.check(nested, serial, 800, 500, 500));
    }
    seen add(const motion& mo) { return m.motion(mo.device, mo.x, mo.y, serial++, mo.ms, mo.ms); }

    person_motion m;
    unsigned long serial = 1;
};

// Each row: motions as the server reports them; whether the person is
// active at the end, and when activity was last seen (0: never).
TEST(PersonMotion, OnlyAPersonsOwnSweepWithinTheWindowCounts) {
    struct row {
        const char* name;
        std::vector<motion> motions;
        uint32_t activity;
    };
    std::vector<row> rows = {
        {"a 200 px flick in one motion", {{mouse, 200, 0, 1000}}, 1000},
        {"200 px in 5 motions over 40 ms", {{mouse, 40, 0, 1000}, {mouse, 40, 0, 1010}, {mouse, 40, 0, 1020},
                                            {mouse, 40, 0, 1030}, {mouse, 40, 0, 1040}}, 1040},
        {"a 30 px nudge within 250 ms", {{mouse, 10, 0, 1000}, {mouse, 10, 0, 1100}, {mouse, 10, 0, 1200}}, 0},
        {"30 and 40 px: exactly 50, not more", {{mouse, 30, 0, 1000}, {mouse, 0, 40, 1200}}, 0},
        {"31 and 40 px", {{mouse, 31, 0, 1000}, {mouse, 0, 40, 1200}}, 1200},
        {"there and back: the path's span counts", {{mouse, 60, 0, 1000}, {mouse, -60, 0, 1010}}, 1010},
        {"200 px over 2 s in steps of 10 px", [] {
             std::vector<motion> v;
             for (uint32_t i = 0; i < 20; ++i) v.push_back({mouse, 10, 0, 1000 + 100 * i});
             return v;
         }(), 0},
        {"two 30 px nudges 251 ms apart", {{mouse, 30, 0, 1000}, {mouse, 30, 0, 1251}}, 0},
        {"an 8 kHz mouse: 60 px in 8 ms, 8 reports a millisecond", [] {
             std::vector<motion> v;
             for (uint32_t i = 0; i < 64; ++i) v.push_back({mouse, 1, 0, 1000 + i / 8});
             return v;
         }(), 1007},
        {"the XTest device's 500 px jumps", {{xtest, 500, 500, 1000}, {xtest, 0, 0, 1010}}, 0},
        {"a tablet: its first position only says where it is", {{tablet, 30000, 30000, 1000}}, 0},
        {"a tablet moved 2048 of 32767 (100 px)", {{tablet, 16384, 0, 1000}, {tablet, 18432, 0, 1100}}, 1100},
        {"a tablet moved 600 of 32767 (29 px)", {{tablet, 16384, 0, 1000}, {tablet, 16984, 0, 1100}}, 0},
        {"a nested server's pointer moved 30 px", {{nested, 830, 500, 1000}}, 0},
        {"a nested server's pointer moved 200 px", {{nested, 830, 500, 1000}, {nested, 1000, 500, 1040}}, 1040},
        {"a touchpad's fine positioning, 1 px every 12 ms", [] {
             std::vector<motion> v;
             for (uint32_t i = 0; i < 100; ++i) v.push_back({touchpad, 1, 0, 1000 + 12 * i});
             return v;
         }(), 0},
        {"a touchpad's stroke, 4 px every 8 ms", [] {
             std::vector<motion> v;
             for (uint32_t i = 0; i < 30; ++i) v.push_back({touchpad, 4, 0, 1000 + 8 * i});
             return v;
         }(), 1000 + 8 * 29},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        desktop d;
        for (const motion& mo : r.motions) d.add(mo);
        EXPECT_EQ(d.m.window().last_activity(), r.activity);
        const uint32_t end = r.motions.back().ms;
        EXPECT_EQ(d.m.active(end), r.activity != 0);
        if (r.activity != 0) {
            EXPECT_TRUE(d.m.active(r.activity + 2999));
            EXPECT_FALSE(d.m.active(r.activity + 3000));
        }
    }
}

// The XTest device is left out, a device the server lists only later is
// unknown until listed again, and one that declares steps waits for the
// server's answer before its events count.
TEST(PersonMotion, DevicesAreTakenForWhatTheServerSaysTheyAre) {
    person_motion m;
    m.set_devices(listed(false));
    m.set_screen(1600, 1000);
    EXPECT_EQ(m.motion(xtest, 900, 900, 1, 1000, 1000), seen::ignored);
    EXPECT_EQ(m.motion(plugged, 300, 0, 2, 1000, 1000), seen::unknown);
    EXPECT_EQ(m.motion(mouse, std::nullopt, std::nullopt, 3, 1000, 1000), seen::ignored);  // a wheel, say

    m.set_devices(listed(true));
    EXPECT_EQ(m.motion(plugged, 150, 0, 4, 1000, 1000), seen::check_needed);
    EXPECT_EQ(m.motion(plugged, 150, 0, 5, 1010, 1010), seen::check_needed);
    EXPECT_EQ(m.unchecked_waiting(), std::vector<int32_t>{plugged});
    EXPECT_FALSE(m.active(1010));
    // Nothing came before the answer's request: it cannot tell.
    EXPECT_FALSE(m.check(plugged, 4, 150, 0, 1020));
    // The server has it far from its last values: they were steps, of 300 px.
    EXPECT_TRUE(m.check(plugged, 6, 1200, 640, 1020));
    EXPECT_EQ(m.kind_of(plugged), kind::steps);
    EXPECT_TRUE(m.active(1020));
    EXPECT_TRUE(m.unchecked_waiting().empty());

    // Listed again (another device came): what was learnt stays.
    m.set_devices(listed(true));
    EXPECT_EQ(m.kind_of(plugged), kind::steps);
    EXPECT_EQ(m.motion(plugged, 5, 0, 7, 1030, 1030), seen::counted);

    // A device that sends positions: the last event before the request is
    // where the server has it; an event after the request does not count
    // for the check.
    person_motion n;
    n.set_devices(listed(false));
    n.motion(nested, 400, 300, 10, 1000, 1000);
    n.motion(nested, 420, 300, 11, 1001, 1001);
    n.motion(nested, 440, 300, 12, 1002, 1002);  // after the request
    EXPECT_TRUE(n.check(nested, 12, 420, 300, 1003));
    EXPECT_EQ(n.kind_of(nested), kind::positions);
    EXPECT_FALSE(n.active(1003));  // 40 px
}

// The joined path against a plain restatement: every step's ends kept, the
// window's box over the steps of the last 250 ms, recomputed each time.
TEST(PersonMotion, MatchesAPlainPathOverRandomSteps) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        desktop d;
        struct step {
            uint32_t ms;
            double x0, y0, x1, y1;
        };
        std::vector<step> steps;
        double x = 0, y = 0;
        std::optional<uint32_t> last_ms;
        std::optional<uint32_t> activity;
        uint32_t t = seed % 2 ? 0xFFFFFFFFu - 5000u : 1000u;
        for (int i = 0; i < 3000; ++i) {
            const uint32_t pace = below(100);
            t += pace < 30 ? 0 : pace < 90 ? below(40) : 200 + below(200);
            const double dx = static_cast<double>(static_cast<int32_t>(below(25)) - 12);
            const double dy = static_cast<double>(static_cast<int32_t>(below(25)) - 12);
            d.add({mouse, dx, dy, t});
            if (last_ms && t - *last_ms > 250) x = y = 0;
            last_ms = t;
            steps.push_back({t, x, y, x + dx, y + dy});
            x += dx;
            y += dy;
            double lo_x = x, hi_x = x, lo_y = y, hi_y = y;
            for (const step& s : steps) {
                if (t - s.ms > 250) continue;
                lo_x = std::min({lo_x, s.x0, s.x1});
                hi_x = std::max({hi_x, s.x0, s.x1});
                lo_y = std::min({lo_y, s.y0, s.y1});
                hi_y = std::max({hi_y, s.y0, s.y1});
            }
            if ((hi_x - lo_x) * (hi_x - lo_x) + (hi_y - lo_y) * (hi_y - lo_y) > 2500) activity = t;
            ASSERT_EQ(d.m.window().last_activity(), activity.value_or(0)) << "step " << i;
            if (steps.size() > 600) steps.erase(steps.begin(), steps.begin() + 300);
        }
    }
}

} // namespace
