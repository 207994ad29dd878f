#include "drivers/person_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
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

using place = person_motion::place;

// Each with the values the server lists: the tablet's pen rests at the
// left edge, the nested server's pointer at its middle.
std::vector<input_device> listed(bool with_plugged) {
    std::vector<input_device> d = {
        {mouse, kind::unchecked, -1, -1, -1, -1, "mouse", 0, 0},
        {tablet, kind::positions, 0, 32767, 0, 32767, "tablet", 16384, 0},
        {nested, kind::unchecked, -1, -1, -1, -1, "nested", 800, 500},
        {xtest, kind::xtest, -1, -1, -1, -1, "XTEST pointer", 800, 500},
        {touchpad, kind::unchecked, -1, -1, -1, -1, "touchpad", 0, 0},
    };
    if (with_plugged) d.push_back({plugged, kind::unchecked, -1, -1, -1, -1, "plugged", 0, 0});
    return d;
}

// The pointer where the server lists it at the start.
const place middle{800, 500};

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
        m.set_screen(1600, 1000);
        m.set_devices(listed(false), middle);
        for (const int32_t id : {mouse, touchpad}) {
            m.motion(id, 0, 0, serial++, 500, 500);
            EXPECT_TRUE(m.check(id, serial, 812, 407, 500));
        }
        m.motion(nested, 800, 500, serial++, 500, 500);
        EXPECT_TRUE(m.check(nested, serial, 800, 500, 500));
    }
    seen add(const motion& mo) { return m.motion(mo.device, mo.x, mo.y, serial++, mo.ms, mo.ms); }
    // At 1000 ms another client's XTest motion 1 px from the middle, then
    // the viewer's place at (820, 500) before the server's answer: in doubt.
    void leave_a_doubt() {
        EXPECT_EQ(m.motion(xtest, 801, 500, serial, 1000, 1000), seen::check_needed);
        m.sent(820, 500);
        EXPECT_EQ(m.motion(xtest, 820, 500, serial, 1000, 1000), seen::ignored);
        EXPECT_FALSE(m.check(xtest, ++serial, 820, 500, 1000));
    }

    // The devices listed again without the XTest pointer's place: it cannot
    // be asked where it is.
    void unplace_xtest() {
        std::vector<input_device> unplaced = listed(false);
        unplaced[3].at_x.reset();
        unplaced[3].at_y.reset();
        m.set_devices(unplaced);
    }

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
        {"a tablet's first report, far from where the pen rested", {{tablet, 30000, 30000, 1000}}, 1000},
        {"a tablet moved 2048 of 32767 (100 px)", {{tablet, 18432, 0, 1100}}, 1100},
        {"a tablet moved 600 of 32767 (29 px)", {{tablet, 16984, 0, 1100}}, 0},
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

// A device the server lists only later is unknown until listed again, and
// one that declares steps waits for the server's answer before its events
// count.
TEST(PersonMotion, DevicesAreTakenForWhatTheServerSaysTheyAre) {
    person_motion m;
    m.set_screen(1600, 1000);
    m.set_devices(listed(false), middle);
    EXPECT_EQ(m.motion(plugged, 300, 0, 2, 1000, 1000), seen::unknown);
    EXPECT_EQ(m.motion(mouse, std::nullopt, std::nullopt, 3, 1000, 1000), seen::ignored);  // a wheel, say

    m.set_devices(listed(true));
    EXPECT_EQ(m.motion(plugged, 150, 0, 4, 1000, 1000), seen::check_needed);
    EXPECT_EQ(m.motion(plugged, 150, 0, 5, 1010, 1010), seen::check_needed);
    std::vector<int32_t> waiting;
    m.waiting(waiting);
    EXPECT_EQ(waiting, std::vector<int32_t>{plugged});
    EXPECT_FALSE(m.active(1010));
    // Nothing came before the answer's request: it cannot tell.
    EXPECT_FALSE(m.check(plugged, 4, 150, 0, 1020));
    // The server has it far from its last values: they were steps, of 300 px.
    EXPECT_TRUE(m.check(plugged, 6, 1100, 500, 1020));
    EXPECT_EQ(m.kind_of(plugged), kind::steps);
    EXPECT_TRUE(m.active(1020));
    m.waiting(waiting);
    EXPECT_TRUE(waiting.empty());

    // Listed again (another device came): what was learnt stays.
    m.set_devices(listed(true));
    EXPECT_EQ(m.kind_of(plugged), kind::steps);
    EXPECT_EQ(m.motion(plugged, 5, 0, 7, 1030, 1030), seen::counted);

    // Its number taken by another device: nothing learnt of the old one.
    std::vector<input_device> other = listed(true);
    other.back().name = "graphics tablet";
    m.set_devices(other);
    EXPECT_EQ(m.kind_of(plugged), kind::unchecked);
    EXPECT_EQ(m.motion(plugged, 5, 0, 8, 1040, 1040), seen::check_needed);

    // A device that sends positions: the last event before the request is
    // where the server has it; an event after the request does not count
    // for the check.
    person_motion n;
    n.set_screen(1600, 1000);
    n.set_devices(listed(false), middle);
    n.motion(nested, 800, 500, 10, 1000, 1000);
    n.motion(nested, 820, 500, 11, 1001, 1001);
    n.motion(nested, 840, 500, 12, 1002, 1002);  // after the request
    EXPECT_TRUE(n.check(nested, 12, 820, 500, 1003));
    EXPECT_EQ(n.kind_of(nested), kind::positions);
    EXPECT_FALSE(n.active(1003));  // 40 px
}

// A device that declares steps, where a first step could be read either
// way: from the corner, a step right or down lands on its own values; from
// an edge, a step along the one axis reported does. A later motion decides,
// and its later sweep counts.
TEST(PersonMotion, AStepFromTheCornerSettlesNothing) {
    struct row {
        const char* name;
        place pointer;
        std::optional<double> x, y;  // each step
        std::optional<double> x2, y2;
        bool positions;  // what it sends
    };
    const row rows[] = {
        {"steps from the top-left corner", {0, 0}, 10, 10, 20, 20, false},
        {"steps down from the top edge, x absent", {500, 0}, std::nullopt, 10, std::nullopt, 20, false},
        {"steps right from the left edge, y absent", {0, 300}, 10, std::nullopt, 20, std::nullopt, false},
        {"positions from the corner", {0, 0}, 10, 10, 30, 25, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        person_motion m;
        m.set_screen(1600, 1000);
        std::vector<input_device> devices = {{mouse, kind::unchecked, -1, -1, -1, -1, "mouse", {}, {}}};
        m.set_devices(devices, r.pointer);
        // The server has the device where both readings put it.
        EXPECT_EQ(m.motion(mouse, r.x, r.y, 1, 1000, 1000), seen::check_needed);
        EXPECT_FALSE(m.check(mouse, 2, r.x ? *r.x : r.pointer.first, r.y ? *r.y : r.pointer.second, 1001));
        EXPECT_EQ(m.kind_of(mouse), kind::unchecked);
        // The next motion: a step lands 10 further, a position on itself.
        const std::optional<double> mx = r.positions ? r.x2 : r.x, my = r.positions ? r.y2 : r.y;
        m.motion(mouse, mx, my, 3, 1010, 1010);
        EXPECT_TRUE(m.check(mouse, 4, r.x2 ? *r.x2 : r.pointer.first, r.y2 ? *r.y2 : r.pointer.second, 1011));
        EXPECT_EQ(m.kind_of(mouse), r.positions ? kind::positions : kind::steps);
        if (r.positions) continue;
        // A 300 px sweep in 10 px steps, 8 ms apart.
        for (int i = 0; i < 30; ++i) m.motion(mouse, r.x ? 10.0 : 0.0, r.y ? 10.0 : 0.0, 5, 1100 + 8 * i, 1100 + 8 * i);
        EXPECT_TRUE(m.active(1100 + 8 * 29));
    }
}

// The XTest device carries the viewer's places, which are no person, and
// other clients' motion, absolute or relative, which the server's answer
// tells apart and which then counts as any device's would.
TEST(PersonMotion, OtherClientsXTestMotionCountsAndTheViewersPlacesDoNot) {
    struct row {
        const char* name;
        bool relative;
        double step;  // px a motion, 5 motions 10 ms apart
        bool viewer_between;  // the viewer's own place between each two
        bool viewer_last;     // and after each, before the server's answer
        bool person;
    };
    const row rows[] = {
        {"absolute 200 px sweep", false, 40, false, false, true},
        {"relative 200 px sweep", true, 40, false, false, true},
        {"absolute sweep, the viewer dragging meanwhile", false, 40, true, false, true},
        {"relative sweep, the viewer dragging meanwhile", true, 40, true, false, true},
        {"absolute sweep, the viewer's place before every answer", false, 40, false, true, true},
        {"relative sweep, the viewer's place before every answer", true, 40, false, true, true},
        {"absolute 30 px nudge", false, 6, false, false, false},
        {"relative 30 px nudge", true, 6, false, false, false},
        {"relative 30 px nudge, the viewer dragging meanwhile", true, 6, true, false, false},
        {"absolute 30 px nudge, the viewer's place before every answer", false, 6, false, true, false},
        {"relative 30 px nudge, the viewer's place before every answer", true, 6, false, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        person_motion m;
        m.set_screen(1600, 1000);
        m.set_devices(listed(false), place{400, 300});
        double px = 400, py = 300;  // the server's pointer
        unsigned long serial = 1;
        for (int i = 0; i < 5; ++i) {
            const uint32_t t = 1000 + 10 * i;
            if (r.viewer_between) {
                // The viewer's drag, 8 px at a time, near where it is.
                const double vx = px + 8, vy = py;
                m.sent(vx, vy);
                EXPECT_EQ(m.motion(xtest, vx, vy, serial, t, t), seen::ignored);
                px = vx;
                py = vy;
            }
            const double mx = r.relative ? r.step : px + r.step, my = r.relative ? 0 : py;
            EXPECT_EQ(m.motion(xtest, mx, my, serial, t + 1, t + 1), seen::check_needed);
            px += r.step;
            if (r.viewer_last) {
                // The viewer puts the pointer back a pixel from where it was.
                const double vx = px - 1;
                m.sent(vx, py);
                EXPECT_EQ(m.motion(xtest, vx, py, serial, t + 1, t + 1), seen::ignored);
                px = vx;
            }
            ++serial;
            m.check(xtest, serial, px, py, t + 2);
        }
        EXPECT_EQ(m.active(1050), r.person);
    }

    // The viewer's own jumps, 300 px every 8 ms, one place also sent twice,
    // another clamped by the server at the edge: nobody.
    person_motion m;
    m.set_screen(1600, 1000);
    m.set_devices(listed(false), middle);
    const place jumps[] = {{100, 100}, {400, 100}, {400, 100}, {700, 400}, {1599, 999}, {100, 100}};
    for (const place& p : jumps) m.sent(p.first, p.second);
    uint32_t t = 1000;
    for (const place& p : jumps) {
        t += 8;
        EXPECT_EQ(m.motion(xtest, p.first, p.second, 1, t, t), seen::ignored);
    }
    EXPECT_FALSE(m.active(t));
    EXPECT_EQ(m.sent_waiting(), 0u);
    // A place the viewer sent that never came: the next place's motion is
    // no one's, not its turn, and both wait until the driver has had the
    // server process them and an answer comes to a question asked after.
    m.sent(200, 200);
    m.sent(300, 300);
    t += 8;
    EXPECT_EQ(m.motion(xtest, 300, 300, 2, t, t), seen::ignored);
    EXPECT_FALSE(m.check(xtest, 3, 300, 300, t, m.asking()));
    EXPECT_EQ(m.sent_waiting(), 2u);
    std::vector<int32_t> waiting;
    m.waiting(waiting);
    EXPECT_TRUE(waiting.empty());
    m.processed();
    m.waiting(waiting);
    EXPECT_EQ(waiting, std::vector<int32_t>{xtest});
    EXPECT_FALSE(m.check(xtest, 4, 300, 300, t, m.asking()));
    EXPECT_EQ(m.sent_waiting(), 0u);
    m.waiting(waiting);
    EXPECT_TRUE(waiting.empty());
    EXPECT_FALSE(m.in_doubt());
    EXPECT_FALSE(m.active(t));
}

// The plain path: every step's ends kept, the box over the steps of the
// last 250 ms recomputed at each step; the path starts again after a rest.
class plain_path {
public:
    // True when the box after this step is more than 50 px across.
    bool add(uint32_t t, double dx, double dy) {
        if (last_ms_ && t - *last_ms_ > 250) x_ = y_ = 0;
        last_ms_ = t;
        steps_.push_back({t, x_, y_, x_ + dx, y_ + dy});
        x_ += dx;
        y_ += dy;
        double lo_x = x_, hi_x = x_, lo_y = y_, hi_y = y_;
        for (const step& s : steps_) {
            if (t - s.ms > 250) continue;
            lo_x = std::min({lo_x, s.x0, s.x1});
            hi_x = std::max({hi_x, s.x0, s.x1});
            lo_y = std::min({lo_y, s.y0, s.y1});
            hi_y = std::max({hi_y, s.y0, s.y1});
        }
        if (steps_.size() > 600) steps_.erase(steps_.begin(), steps_.begin() + 300);
        return (hi_x - lo_x) * (hi_x - lo_x) + (hi_y - lo_y) * (hi_y - lo_y) > 2500;
    }

private:
    struct step {
        uint32_t ms;
        double x0, y0, x1, y1;
    };
    std::vector<step> steps_;
    double x_ = 0, y_ = 0;
    std::optional<uint32_t> last_ms_;
};

// The joined path against a plain restatement: every step's ends kept, the
// window's box over the steps of the last 250 ms, recomputed each time.
TEST(PersonMotion, MatchesAPlainPathOverRandomSteps) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        desktop d;
        plain_path plain;
        std::optional<uint32_t> activity;
        uint32_t t = seed % 2 ? 0xFFFFFFFFu - 5000u : 1000u;
        for (int i = 0; i < 3000; ++i) {
            const uint32_t pace = below(100);
            t += pace < 30 ? 0 : pace < 90 ? below(40) : 200 + below(200);
            const double dx = static_cast<double>(static_cast<int32_t>(below(25)) - 12);
            const double dy = static_cast<double>(static_cast<int32_t>(below(25)) - 12);
            d.add({mouse, dx, dy, t});
            if (plain.add(t, dx, dy)) activity = t;
            ASSERT_EQ(d.m.window().last_activity(), activity.value_or(0)) << "step " << i;
        }
    }
}

} // namespace

namespace {

// A tablet's pen rests at the middle of the top edge of a 1600 px wide screen; the screen
// grows to 3200: its next small move is small on the new screen too.
TEST(PersonMotion, AScreenSizeChangeIsNoJump) {
    person_motion m;
    m.set_screen(1600, 1000);
    m.set_devices(listed(false), middle);
    EXPECT_EQ(m.motion(tablet, 16384, 0, 1, 1000, 1000), seen::counted);
    m.set_screen(3200, 1000);
    EXPECT_EQ(m.motion(tablet, 16400, 0, 2, 1010, 1010), seen::counted);
    EXPECT_EQ(m.motion(tablet, 16420, 0, 3, 1020, 1020), seen::counted);
    EXPECT_FALSE(m.active(1020));
    // A real move on the new screen still counts: 1024 of 32767 is 100 px.
    EXPECT_EQ(m.motion(tablet, 17444, 0, 4, 1030, 1030), seen::counted);
    EXPECT_TRUE(m.active(1030));
}

} // namespace

namespace {

// The viewer's places and another client's XTest motion, in random order
// against a plain model of the server: the viewer's sends run ahead of
// their motions by a random amount; the other client moves by absolute
// places or by steps. Every viewer's motion is ignored, every other motion
// waits for the server's answer and is then counted (also one that came
// after the question), and the person is
// seen exactly when the other client's own path swept more than 50 px
// within 250 ms.
TEST(PersonMotion, OtherClientsMotionAmongTheViewersMatchesAPlainModel) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        const bool relative = seed % 2 == 0;
        person_motion m;
        m.set_screen(1600, 1000);
        m.set_devices(listed(false), place{800, 500});
        // The server's pointer; kept away from the corner and the edges.
        int px = 800, py = 500;
        std::deque<place> on_the_way;  // sent, not yet processed
        unsigned long serial = 1;
        uint32_t t = 1000;
        plain_path plain;
        bool swept = false;
        for (int i = 0; i < 600; ++i) {
            t += static_cast<uint32_t>(below(4) == 0 ? below(300) : below(12));
            const int what = below(3);
            if (what == 0 && on_the_way.size() < 40) {
                const place p{100 + 2 * below(650), 100 + 2 * below(400)};
                m.sent(p.first, p.second);
                on_the_way.push_back(p);
            } else if (what == 1 && !on_the_way.empty()) {
                const place p = on_the_way.front();
                on_the_way.pop_front();
                ASSERT_EQ(m.motion(xtest, p.first, p.second, serial, t, t), seen::ignored) << "event " << i;
                px = static_cast<int>(p.first);
                py = static_cast<int>(p.second);
            } else {
                // One motion the server's answer follows, and sometimes one
                // more that comes after the question.
                const int motions = below(3) == 0 ? 2 : 1;
                place asked_at{};
                for (int k = 0; k < motions; ++k) {
                    int dx = below(31) - 15, dy = below(31) - 15;
                    if (px + dx < 101 || px + dx > 1499) dx = -dx;
                    if (py + dy < 101 || py + dy > 899) dy = -dy;
                    // An odd x: never a place the viewer sent.
                    if ((px + dx) % 2 == 0) dx += px + dx < 1499 ? 1 : -1;
                    const int nx = px + dx, ny = py + dy;
                    const double vx = relative ? dx : nx, vy = relative ? dy : ny;
                    ASSERT_EQ(m.motion(xtest, vx, vy, serial, t, t), seen::check_needed) << "event " << i;
                    px = nx;
                    py = ny;
                    if (k == 0) {
                        ++serial;  // the question goes out
                        asked_at = {px, py};
                    }
                    swept = plain.add(t, dx, dy) || swept;
                }
                ASSERT_TRUE(m.check(xtest, serial, asked_at.first, asked_at.second, t)) << "event " << i;
                ASSERT_EQ(m.window().last_activity() != 0, swept) << "event " << i;
            }
        }
        EXPECT_EQ(m.sent_waiting(), on_the_way.size());
    }
}

} // namespace

namespace {

// The XTest device as the server runs it, against the record and a plain
// model. The viewer's places are sent, and reach the server in their turn or
// never (lost); the driver sends only while the record has room, and now
// and then (always when the record is full) waits until the server has
// processed every place sent, and says so. Some episodes of another client
// come while the viewer's backlog, beyond the record's room, is still on
// its way, and after places that never came. The other client moves the
// pointer in episodes 300 ms or more apart, to places (some beyond the
// screen, which the server clamps) or by steps, some from a corner or an
// edge. The watch asks where the device is whenever it waits, sometimes
// after the viewer's place already followed the other client's motion, and
// motions may come after the question; it asks again while the device
// waits.
//
// What no reader of the server's answers could tell apart is not made:
// another client's motion at the values of a place of the viewer's that
// still waits (sent and not come, or come out of its turn, after a place
// that never came, before the answer that passes them over), as either may
// be whose; and two of the viewer's places alike waiting at once.
//
// The model: the viewer's places are no steps; every other motion is a step
// of the person's path from where the server had the pointer to where it
// put it; a sweep is more than 50 px across within 250 ms. The other
// motions read the other way (places as steps, steps as places) make
// another path: when no answer of the server in an episode tells the two
// apart (the pointer where both put it), the episode counts only when both
// paths sweep. After every episode the record saw a sweep in it exactly
// when the model did; the viewer's moves in the rests never sweep; a motion
// more than 250 ms after the last leaves nothing in doubt; and the places
// waiting are those the model says: sent and not come, or come while one
// sent before them waited, until an answer to a question asked after the
// driver said they were processed. After a stall no motion is anyone's and
// none is matched until an answer to a question asked once the places sent
// before it were processed; that answer forgets the places processed by
// the question, and the rest wait as sent.
class xtest_world {
public:
    static constexpr int width = 1600, height = 1000;
    using point = std::pair<int, int>;

    explicit xtest_world(uint32_t seed) : rng_(seed) {
        m_.set_screen(width, height);
        m_.set_devices(listed(false), place{800, 500});
    }

    int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    static point clamped(int x, int y) { return {std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1)}; }
    static int64_t key(int x, int y) { return (static_cast<int64_t>(x) + 100000) * 1000000 + (y + 100000); }
    // A place of the viewer's that the record may still hold.
    bool on_the_way(int x, int y) const { return waiting_at_.count(key(x, y)) != 0; }

    // The viewer sends a place; lost: the server never gets it. The driver
    // first waits for room.
    void viewer_sends(int x, int y, bool lost, bool paced = true) {
        if (paced && !m_.has_room()) sync();
        m_.sent(x, y);
        on_the_way_.push_back({{x, y}, lost});
        waiting_.push_back({{x, y}, sent_++});
        waiting_at_.insert(key(x, y));
        if (log_.size() < 4000) log_ += " s(" + std::to_string(x) + "," + std::to_string(y) + ")" + (lost ? "L" : "");
    }
    // Near the pointer; never a place that may still wait.
    void viewer_sends_near(bool lost) {
        point p = clamped(at_.first + below(61) - 30, at_.second + below(61) - 30);
        while (on_the_way(p.first, p.second)) p = clamped(at_.first + below(61) - 30, at_.second + below(61) - 30);
        viewer_sends(p.first, p.second, lost);
    }
    // The k-th place of a backlog: a path across the screen.
    void viewer_sends_path(int k, bool lost, bool paced = true) {
        int x = 100 + (k * 3) % 1400, y = 100 + (k * 3) / 1400 * 9 % 800;
        while (on_the_way(x, y)) x = x < 1500 ? x + 1 : 100;
        viewer_sends(x, y, lost, paced);
    }
    // The server takes the viewer's next place, if any: it is the viewer's
    // in its turn when every place before it came or was passed over, no
    // one's otherwise, never another's.
    void viewer_arrives() {
        if (on_the_way_.empty()) return;
        const auto [p, lost] = on_the_way_.front();
        on_the_way_.pop_front();
        if (lost) return;
        at_ = other_reading_ = p;
        const seen s = m_.motion(xtest, p.first, p.second, serial_, t_, t_);
        if (s != seen::ignored)
            ADD_FAILURE() << "the viewer's place (" << p.first << "," << p.second << ") read as another's";
        if (!lost_count_ && !waiting_.empty() && waiting_.front().first == p) drop_front();
        if (log_.size() < 4000) log_ += " v(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
    }
    // The driver's wait stalls: it fills the record, has the server process
    // every place, and the watch reads none of them for the wait's bound.
    // The driver sends more, now and then having the server process them;
    // the watch reads all that was processed `late` ms on, and some of the
    // rest, then asks; the others come after the answer.
    void stall(int late) {
        for (int k = below(1000); m_.has_room(); ++k) viewer_sends_path(k, chance(1), false);
        std::deque<std::pair<point, bool>> unread;
        const auto process = [&] {
            m_.processed();
            processed_ = sent_;
            unread.insert(unread.end(), on_the_way_.begin(), on_the_way_.end());
            on_the_way_.clear();
        };
        process();
        m_.lost_count(t_);
        lost_count_ = true;
        lost_sent_ = sent_;
        waiting_.clear();
        waiting_at_.clear();
        log_ += " STALL";
        const int after = below(40);
        for (int i = 0; i < after; ++i) {
            viewer_sends_near(chance(5));
            if (chance(10)) process();
        }
        pass(late);
        const size_t read = unread.size() + static_cast<size_t>(below(static_cast<int>(on_the_way_.size()) + 1));
        on_the_way_.insert(on_the_way_.begin(), unread.begin(), unread.end());
        for (size_t n = 0; n < read; ++n) viewer_arrives();
        ask();
        ASSERT_FALSE(lost_count_) << "the lost count outlasted the answer";
        EXPECT_EQ(m_.has_room(), m_.sent_waiting() < person_motion::max_sent) << log_;
    }
    // The driver waits until the server has processed every place sent,
    // says so, and the watch asks.
    void sync() {
        while (!on_the_way_.empty()) viewer_arrives();
        m_.processed();
        processed_ = sent_;
        log_ += " P";
        ask();
        // The answer ends any hold on the next place: only a full record
        // keeps the driver waiting.
        EXPECT_EQ(m_.has_room(), m_.sent_waiting() < person_motion::max_sent) << log_;
    }
    // An answer to a question asked with `processed` known.
    void answered(uint64_t processed) {
        if (lost_count_ && processed < lost_sent_) return;
        lost_count_ = false;
        while (!waiting_.empty() && waiting_.front().second < processed) drop_front();
    }
    // Another client's motion: to a place (beyond: past that edge, 1-4 for
    // left, right, top, bottom), or by a step. Never the values of a place
    // of the viewer's that may still wait.
    void other_moves(bool relative, int dx, int dy, int beyond) {
        int vx = relative ? dx : beyond == 1 ? -1 - below(100) : beyond == 2 ? width + below(100) : at_.first + dx;
        int vy = relative ? dy : beyond == 3 ? -1 - below(100) : beyond == 4 ? height + below(100) : at_.second + dy;
        while (on_the_way(vx, vy)) ++vx;
        const point to = relative ? clamped(at_.first + vx, at_.second + vy) : clamped(vx, vy);
        swept_ = path_.add(t_, to.first - at_.first, to.second - at_.second) || swept_;
        // Read the other way.
        const point other = relative ? clamped(vx, vy) : clamped(other_reading_.first + vx, other_reading_.second + vy);
        other_swept_ = other_path_.add(t_, other.first - other_reading_.first, other.second - other_reading_.second) ||
                       other_swept_;
        at_ = to;
        other_reading_ = other;
        const seen s = m_.motion(xtest, vx, vy, serial_, t_, t_);
        log_ += std::string(" o") + (relative ? "+" : "") + "(" + std::to_string(vx) + "," + std::to_string(vy) +
                ")->(" + std::to_string(to.first) + "," + std::to_string(to.second) + ")@" + std::to_string(t_) +
                (s == seen::check_needed ? "" : "!");
    }
    // The watch's round: while the device waits it is asked where it is;
    // motions from `late` come after the question, before the answer. The
    // answer passes over the places processed before the question.
    template <typename Late>
    void ask(Late late) {
        for (int round = 0; round < 100; ++round) {
            std::vector<int32_t> waiting;
            m_.waiting(waiting);
            if (waiting.empty()) return;
            const unsigned long before = ++serial_;
            const point answer = at_;
            const person_motion::question q = m_.asking();
            const uint64_t processed = processed_;
            told_apart_ = told_apart_ || other_reading_ != at_;
            other_reading_ = at_;
            log_ += " Q";
            late();
            const bool counted = m_.check(xtest, before, answer.first, answer.second, t_, q);
            answered(processed);
            log_ += " A(" + std::to_string(answer.first) + "," + std::to_string(answer.second) + ")" +
                    (counted ? "+" : "");
        }
        ADD_FAILURE() << "still waiting after 100 questions";
    }
    void ask() {
        ask([] {});
    }
    void pass(int ms) { t_ += static_cast<uint32_t>(ms); }
    void episode_starts() {
        swept_ = other_swept_ = told_apart_ = false;
        other_reading_ = at_;
        log_.clear();
    }
    bool model_swept() const { return told_apart_ ? swept_ : swept_ && other_swept_; }

    void drop_front() {
        const auto it = waiting_at_.find(key(waiting_.front().first.first, waiting_.front().first.second));
        if (it != waiting_at_.end()) waiting_at_.erase(it);
        waiting_.pop_front();
    }

    person_motion m_;
    std::mt19937 rng_;
    std::deque<std::pair<point, bool>> on_the_way_;  // sent, not yet processed
    // Sent and not known to the record as come or passed over, with their
    // numbers, and their places.
    std::deque<std::pair<point, uint64_t>> waiting_;
    std::unordered_multiset<int64_t> waiting_at_;
    uint64_t sent_ = 0, processed_ = 0;
    // The count lost, and how many places had been sent then.
    bool lost_count_ = false;
    uint64_t lost_sent_ = 0;
    point at_{800, 500};  // the server's pointer
    unsigned long serial_ = 1;
    uint32_t t_ = 1000;
    // The episode's path, and the other reading's.
    plain_path path_, other_path_;
    point other_reading_{800, 500};
    bool swept_ = false, other_swept_ = false;
    // An answer had the pointer where only one reading put it.
    bool told_apart_ = false;
    std::string log_;  // the episode's events, for a failure's message
};

// REMOTE_MODEL_SEEDS runs more seeds by hand.
TEST(PersonMotion, XTestStreamsMatchAPlainModel) {
    const char* more = std::getenv("REMOTE_MODEL_SEEDS");
    const uint32_t seeds = more ? static_cast<uint32_t>(std::strtoul(more, nullptr, 10)) : 300;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        xtest_world w(seed);
        if (seed % 3 == 0) w.t_ = 0xFFFFFFFFu - 20000u;  // the server's clock wraps meanwhile
        for (int episode = 0; episode < 150; ++episode) {
            SCOPED_TRACE("episode " + std::to_string(episode));
            // A rest with the viewer's moves: some lost, now and then many
            // in a row; now and then a burst beyond what the record keeps.
            const uint64_t sweeps_at_rest = w.m_.window().sweeps();
            const int viewer_moves = w.below(4) == 0 ? 0 : w.below(30);
            const bool lose_a_run = w.chance(8);
            for (int i = 0; i < viewer_moves; ++i) {
                w.viewer_sends_near(lose_a_run ? i < viewer_moves - 3 : w.chance(5));
                if (lose_a_run && i == 0)
                    for (int k = 0; k < 70; ++k) w.viewer_sends_near(true);
            }
            if (w.chance(3))
                for (int k = 0; k < 5000; ++k) w.viewer_sends_path(k, false);
            if (w.chance(3)) {
                w.stall(w.chance(20) ? 999 + w.below(2) : w.below(3001));
                if (::testing::Test::HasFatalFailure()) return;
            }
            // Sometimes to a corner or an edge first.
            const int corner = w.below(8);
            const xtest_world::point corners[] = {{0, 0}, {xtest_world::width - 1, xtest_world::height - 1}, {0, 400}};
            if (corner < 3) w.viewer_sends(corners[corner].first, corners[corner].second, false);
            const int rest = 300 + w.below(400);
            for (int ms = 0; ms < rest; ms += 10) {
                w.pass(10);
                while (!w.on_the_way_.empty() && w.below(3) != 0) w.viewer_arrives();
                if (w.chance(5)) w.sync();
                w.ask();
            }
            while (!w.on_the_way_.empty()) w.viewer_arrives();
            w.ask();
            ASSERT_EQ(w.m_.window().sweeps(), sweeps_at_rest)
                << "the viewer's moves swept:" << w.log_.substr(w.log_.size() > 1500 ? w.log_.size() - 1500 : 0);
            w.pass(300);
            w.viewer_sends_near(false);
            w.viewer_arrives();
            w.ask();
            ASSERT_FALSE(w.m_.in_doubt()) << "still in doubt:" << w.log_;
            ASSERT_EQ(w.m_.sent_waiting(), w.waiting_.size());

            // The episode, now and then while a backlog of the viewer's
            // beyond the record's room is on its way, some of it lost.
            const bool backlog = w.chance(10);
            if (backlog) {
                const int count = 4100 + w.below(2000);
                for (int k = 0; k < count; ++k) w.viewer_sends_path(k, w.chance(1));
            }
            const uint64_t sweeps_before = w.m_.window().sweeps();
            w.episode_starts();
            const bool relative = w.chance(50), beyond_edges = !relative && w.chance(25);
            const int scale = 2 + w.below(30);
            const int motions = 1 + w.below(8);
            for (int i = 0; i < motions; ++i) {
                const bool last = i == motions - 1;
                if (i > 0) w.pass(w.below(4) == 0 ? 0 : w.below(60));
                int dx = w.below(2 * scale + 1) - scale, dy = w.below(2 * scale + 1) - scale;
                if (corner == 0 && relative) dx = std::abs(dx), dy = std::abs(dy);
                w.other_moves(relative, dx, dy, beyond_edges && w.chance(50) ? 1 + w.below(4) : 0);
                // The viewer between: its places may come before the
                // question.
                if (w.chance(30)) w.viewer_sends_near(w.chance(5));
                if (w.chance(40)) w.viewer_arrives();
                if (backlog)
                    for (int k = w.below(300); k > 0; --k) w.viewer_arrives();
                if (w.chance(10)) w.sync();
                if (w.chance(60) || last) {
                    w.ask([&] {
                        if (w.chance(30)) w.viewer_arrives();
                    });
                }
            }
            while (!w.on_the_way_.empty()) w.viewer_arrives();
            w.ask();
            const bool record_swept = w.m_.window().sweeps() != sweeps_before;
            ASSERT_EQ(record_swept, w.model_swept())
                << (relative ? "steps" : "places") << ", " << motions << " motions, scale " << scale
                << (w.told_apart_ ? "" : ", never told apart") << (backlog ? ", with a backlog" : "") << ":"
                << w.log_;
            ASSERT_EQ(w.m_.sent_waiting(), w.waiting_.size());
            ASSERT_TRUE(w.m_.counting());
        }
    }
}

} // namespace

namespace {

// Another client's motion that the viewer's place hid from the server's
// answer, then another mouse's motion at 1,000 Hz: the doubt ends once a
// motion comes more than 250 ms after it, whatever device moves.
TEST(PersonMotion, ADoubtEndsByTimeWhateverMovesAfter) {
    desktop d;
    d.leave_a_doubt();
    EXPECT_TRUE(d.m.in_doubt());
    for (uint32_t t = 1001; t <= 11000; ++t) {
        d.add({mouse, t % 2 ? 1.0 : -1.0, 0, t});
        ASSERT_EQ(d.m.in_doubt(), t - 1000 <= 250) << "at " << t - 1000 << " ms";
    }
}

// The driver and the server as the record sees them: the driver sends while
// the record has room; when it has none, it waits until the server has
// processed every place sent (its motions come, those not lost), says so,
// and the watch asks where the XTest pointer is. The server processes the
// places in their turn; the watch asks every `ask_every` motions.
class paced_viewer {
public:
    explicit paced_viewer(desktop& d, size_t ask_every = 100) : d_(d), ask_every_(ask_every) {}

    void send(const place& p, bool lost = false) {
        if (!d_.m.has_room()) sync();
        d_.m.sent(p.first, p.second);
        on_the_way_.push_back({p, lost});
    }
    // The server processes the next place: its motion comes unless lost.
    bool arrive() {
        if (on_the_way_.empty()) return false;
        const auto [p, lost] = on_the_way_.front();
        on_the_way_.pop_front();
        if (lost) return true;
        pointer = p;
        others += d_.m.motion(xtest, p.first, p.second, d_.serial, t, t) != seen::ignored;
        // Another client's nudge right after the 50th.
        if (++motions_ == 50 && nudge != 0)
            d_.m.motion(xtest, pointer.first + nudge, pointer.second, d_.serial, t, t);
        if (motions_ % ask_every_ == 0) ask();
        return true;
    }
    // The driver waits for the server, says so, and the watch asks.
    void sync() {
        while (arrive()) {
        }
        d_.m.processed();
        ask();
    }
    void ask() {
        std::vector<int32_t> waiting;
        d_.m.waiting(waiting);
        for (const int32_t id : waiting) {
            const person_motion::question q = d_.m.asking();
            d_.m.check(id, ++d_.serial, pointer.first, pointer.second, t, q);
        }
    }

    desktop& d_;
    const size_t ask_every_;
    std::deque<std::pair<place, bool>> on_the_way_;
    size_t motions_ = 0;
    size_t others = 0;  // the viewer's motions not taken as its own
    place pointer = middle;
    uint32_t t = 1000;
    double nudge = 0;  // pixels right of the 50th motion's place
};

// One message of the viewer's: more places than the record keeps, on paths
// that repeat every 3, 8 or 60 points or never; another client nudges the
// pointer 1 or 13 px right after the 50th motion. The server takes two of
// every three places as they are sent, or none until the driver has sent
// all it may. The driver is paced to the record's room: every motion of the
// viewer's is its own, nothing waits at the end, nobody is a person, and a
// person's sweep 5 ms later is reported.
TEST(PersonMotion, AViewersBacklogIsNoPerson) {
    for (const bool server_lags : {false, true}) {
        for (const size_t count : {size_t{4100}, size_t{5000}, size_t{8000}, size_t{20000}}) {
            for (const size_t period : {size_t{3}, size_t{8}, size_t{60}, size_t{0}}) {
                for (const double nudge : {0.0, 1.0, 13.0}) {
                    SCOPED_TRACE(std::to_string(count) + " places, repeating every " + std::to_string(period) +
                                 ", nudge " + std::to_string(nudge) + (server_lags ? ", the server lagging" : ""));
                    const auto at = [&](size_t k) {
                        const size_t i = period ? k % period : k;
                        return place{static_cast<double>(100 + i % 1400),
                                     static_cast<double>(100 + 7 * (i / 1400) + i % 5)};
                    };
                    desktop d;
                    paced_viewer v(d);
                    v.nudge = nudge;
                    for (size_t k = 0; k < count; ++k) {
                        v.send(at(k));
                        v.t = 1000 + static_cast<uint32_t>(k / 100);
                        if (!server_lags && k % 3 != 0) v.arrive();
                    }
                    v.sync();
                    EXPECT_EQ(v.others, 0u);
                    EXPECT_EQ(d.m.sent_waiting(), 0u);
                    EXPECT_TRUE(d.m.counting());
                    // A nudge the viewer's next place hid from the answer stays
                    // in doubt until its time is up.
                    if (nudge == 0) {
                        EXPECT_FALSE(d.m.in_doubt());
                    }
                    EXPECT_FALSE(d.m.active(v.t));
                    const uint32_t t = v.t;
                    for (int i = 0; i < 5; ++i) d.add({mouse, 40, 0, t + 5 + static_cast<uint32_t>(i)});
                    EXPECT_TRUE(d.m.active(t + 9));
                }
            }
        }
    }
}

// Places the viewer sent that never come (4,097 and 10,000 of them, and 64
// followed by the viewer's next places): passed over at the first answer
// after the driver had the server process them, so the viewer's next
// places are its own at once, and another client's sweep right after is
// reported.
TEST(PersonMotion, PlacesThatNeverCameArePassedOverByTheAnswerAfterTheyWereProcessed) {
    for (const size_t lost : {size_t{64}, size_t{4097}, size_t{10000}}) {
        SCOPED_TRACE(std::to_string(lost) + " places lost");
        desktop d;
        paced_viewer v(d);
        for (size_t k = 0; k < lost; ++k) v.send(place{500.0 + static_cast<double>(k % 600), 600}, true);
        // The viewer's next places, 300 px apart: each is no one's until the
        // places before it are passed over, never a person's.
        for (int k = 0; k < 200; ++k) {
            v.t += 8;
            v.send(place{k % 2 ? 400.0 : 100.0, 100.0 + k % 7});
            v.arrive();
            v.ask();
        }
        EXPECT_EQ(v.others, 0u);
        EXPECT_FALSE(d.m.active(v.t));
        v.sync();
        EXPECT_EQ(d.m.sent_waiting(), 0u);
        // Now every place is the viewer's at once.
        for (int k = 0; k < 20; ++k) {
            v.send(place{k % 2 ? 700.0 : 900.0, 300});
            v.arrive();
            EXPECT_EQ(d.m.sent_waiting(), 0u);
        }
        EXPECT_EQ(v.others, 0u);
        // Another client's sweep, 5 steps of 20 px.
        for (int k = 1; k <= 5; ++k) {
            v.t += 10;
            const place p{v.pointer.first - 20.0 * k, 300};
            EXPECT_EQ(d.m.motion(xtest, p.first, p.second, d.serial, v.t, v.t), seen::check_needed);
            EXPECT_TRUE(d.m.check(xtest, ++d.serial, p.first, p.second, v.t, d.m.asking()));
        }
        EXPECT_TRUE(d.m.active(v.t));
    }
}

// The driver could not wait (the watch read nothing for its bound): XTest
// motion is no one's, whatever it does, until an answer to a question asked
// once every place sent before was processed; by time only when the XTest
// pointer cannot be asked where it is. Never by the next motions.
TEST(PersonMotion, ALostCountEndsOnlyByAnAnswerAfterThePlacesBefore) {
    struct row {
        const char* name;
        bool processed;     // the driver had the server process its places
        bool at_newest;     // the answer has the pointer at the newest place
        bool askable;       // the XTest pointer's place is listed
        uint32_t after_ms;  // when the answer and the sweep's first motion come, after the loss
        bool person;
    };
    const row rows[] = {
        {"no answer tells: a sweep at once is no one's", false, false, true, 0, false},
        {"the places processed, then an answer", true, false, true, 0, true},
        {"an answer at the newest place sent, the places unprocessed", false, true, true, 0, false},
        {"an answer elsewhere, a second on", false, false, true, 1000, false},
        {"an answer elsewhere, 3 s on", false, false, true, 3000, false},
        {"the pointer cannot be asked, the sweep within the second", false, false, false, 950, false},
        {"the pointer cannot be asked, a second on", false, false, false, 1000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        desktop d;
        if (!r.askable) d.unplace_xtest();
        for (int k = 0; k < 10; ++k) d.m.sent(200 + k, 200);
        d.m.lost_count(1000);
        EXPECT_FALSE(d.m.counting());
        EXPECT_TRUE(d.m.has_room());
        if (r.processed) d.m.processed();
        // Another's motion, then the newest place's.
        EXPECT_EQ(d.m.motion(xtest, 650, 650, d.serial, 1000, 1000), seen::ignored);
        EXPECT_EQ(d.m.motion(xtest, 209, 200, d.serial, 1000, 1000), seen::ignored);
        const place answer = r.at_newest ? place{209, 200} : place{210, 200};
        std::vector<int32_t> waiting;
        d.m.waiting(waiting);
        EXPECT_EQ(waiting.size(), r.processed ? 1u : 0u);
        d.m.check(xtest, ++d.serial, answer.first, answer.second, 1000 + r.after_ms, d.m.asking());
        uint32_t t = 1000 + r.after_ms;
        double x = 209;
        for (int k = 0; k < 5; ++k, t += 10) {
            x += 20;
            if (d.m.motion(xtest, x, 200, d.serial, t, t) == seen::check_needed)
                d.m.check(xtest, ++d.serial, x, 200, t, d.m.asking());
        }
        EXPECT_EQ(d.m.active(t), r.person);
        EXPECT_FALSE(d.m.in_doubt());
    }
}

// Where an answer passes places over or ends a lost count, the driver's
// word that its places were processed holds the next place until the answer
// to a question asked from then on: a place sent before the question went
// out could come before the answer, out of its turn again. The hold ends
// there, when no place waits any more, or when the driver's wait gives up
// (then none is held again until some answer comes); there is none where
// no answer was wanted or none can be asked.
TEST(PersonMotion, AnAnswerDueHoldsTheNextPlaceUntilItComes) {
    enum class start { out_of_turn, lost, in_turn };
    enum class then {
        answer_asked_before,  // an answer to a question the watch asked before the word
        answer_asked_after,
        sent_anyway_then_answer,  // the sharing side's own place went while held
        rest_in_turn,  // the place in the way comes after all, then the one out of turn again
        wait_gives_up,
    };
    struct row {
        const char* name;
        start from;
        bool askable;  // the XTest pointer's place is listed
        bool held;     // no room after the word
        then next;
        bool room;  // room after what came next
    };
    const row rows[] = {
        {"out of turn, answered after", start::out_of_turn, true, true, then::answer_asked_after, true},
        {"out of turn, an older answer", start::out_of_turn, true, true, then::answer_asked_before, false},
        {"out of turn, a place sent anyway", start::out_of_turn, true, true, then::sent_anyway_then_answer, true},
        {"out of turn, all came after all", start::out_of_turn, true, true, then::rest_in_turn, true},
        {"out of turn, the wait gave up", start::out_of_turn, true, true, then::wait_gives_up, true},
        {"lost, answered after", start::lost, true, true, then::answer_asked_after, true},
        {"lost, an older answer", start::lost, true, true, then::answer_asked_before, false},
        {"lost, the wait gave up", start::lost, true, true, then::wait_gives_up, true},
        {"lost, nothing to ask", start::lost, false, false, then::answer_asked_after, true},
        {"in turn", start::in_turn, true, false, then::answer_asked_after, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        desktop d;
        if (!r.askable) d.unplace_xtest();
        const uint32_t t = 1000;
        const auto come = [&](double x, double y) { return d.m.motion(xtest, x, y, d.serial, t, t); };
        d.m.sent(300, 300);
        d.m.sent(400, 400);
        if (r.from == start::lost) {
            d.m.lost_count(t);
            d.m.sent(500, 500);
        }
        // (300, 300) never came, or came.
        if (r.from == start::in_turn) {
            EXPECT_EQ(come(300, 300), seen::ignored);
        }
        EXPECT_EQ(come(400, 400), seen::ignored);
        EXPECT_EQ(d.m.wants_processed(), r.from != start::in_turn);
        const person_motion::question before = d.m.asking();
        d.m.processed();
        EXPECT_EQ(d.m.has_room(), !r.held);
        EXPECT_FALSE(d.m.wants_processed());
        std::vector<int32_t> waiting;
        d.m.waiting(waiting);
        if (r.held) {
            EXPECT_EQ(waiting, std::vector<int32_t>{xtest}) << "the awaited answer is not asked for";
        }
        switch (r.next) {
        case then::answer_asked_before:
            d.m.check(xtest, ++d.serial, 400, 400, t, before);
            break;
        case then::answer_asked_after:
            d.m.check(xtest, ++d.serial, 400, 400, t, d.m.asking());
            break;
        case then::sent_anyway_then_answer:
            d.m.sent(450, 450);
            d.m.check(xtest, ++d.serial, 400, 400, t, d.m.asking());
            EXPECT_EQ(d.m.sent_waiting(), 1u);
            break;
        case then::rest_in_turn:
            EXPECT_EQ(come(300, 300), seen::ignored);
            EXPECT_EQ(come(400, 400), seen::ignored);
            EXPECT_EQ(d.m.sent_waiting(), 0u);
            break;
        case then::wait_gives_up:
            d.m.answer_late();
            break;
        }
        EXPECT_EQ(d.m.has_room(), r.room);
        if (r.next != then::wait_gives_up) continue;
        // Given up: a place in the way again holds nothing until an
        // answer, which is asked for at once.
        d.m.waiting(waiting);
        EXPECT_EQ(waiting, std::vector<int32_t>{xtest}) << "the late answer is not asked for";
        d.m.sent(600, 600);
        d.m.sent(700, 700);
        EXPECT_EQ(come(700, 700), seen::ignored);
        d.m.processed();
        EXPECT_TRUE(d.m.has_room()) << "held again before any answer came";
        d.m.check(xtest, ++d.serial, 700, 700, t, d.m.asking());
        EXPECT_TRUE(d.m.counting());
        EXPECT_EQ(d.m.sent_waiting(), 0u);
        d.m.sent(800, 800);
        d.m.sent(900, 900);
        EXPECT_EQ(come(900, 900), seen::ignored);
        d.m.processed();
        EXPECT_FALSE(d.m.has_room()) << "not held once an answer came";
    }
}

// A place of a path that repeats every `period` points (0: never), each
// 300 px from the one before: another client's motion there is a sweep.
place jump_path(size_t period, size_t k) {
    const size_t i = period ? k % period : k;
    return {100.0 + 300.0 * static_cast<double>(i % 4) + static_cast<double>(i / 3200 % 4),
            50.0 + static_cast<double>(i / 4 % 800)};
}

// The driver's wait for room stalled: the record is full of places along
// `at` from k on (the watch read none of them), the driver had the server
// process them all, and the record lost count at `t`.
template <typename At>
void stall(desktop& d, At at, size_t& k, uint32_t t) {
    while (d.m.has_room()) {
        const place p = at(k++);
        d.m.sent(p.first, p.second);
    }
    d.m.processed();
    d.m.lost_count(t);
}

// After a stall the viewer sends 30 places; the watch reads the old backlog
// late, then the first 10 of the 30, then the answer to a question the
// server had taken after those 10 (the driver had it process them, or not),
// then the other 20, each answered. The backlog takes none of the 30, so
// none of the 20 is another's, on paths whose places repeat or not.
TEST(PersonMotion, AStalledBacklogTakesNoneOfThePlacesSentAfter) {
    for (const size_t period : {size_t{3}, size_t{8}, size_t{600}, size_t{0}}) {
        for (const bool ten_processed : {false, true}) {
            SCOPED_TRACE("repeating every " + std::to_string(period) +
                         (ten_processed ? ", the first 10 processed" : ", none said processed"));
            const auto at = [&](size_t k) { return jump_path(period, k); };
            desktop d;
            size_t k = 0;
            stall(d, at, k, 1000);
            const size_t backlog = k;
            for (int i = 0; i < 30; ++i) {
                d.m.sent(at(k).first, at(k).second);
                ++k;
                if (i == 9 && ten_processed) d.m.processed();
            }
            const person_motion::question q = d.m.asking();
            size_t others = 0;
            uint32_t t = 1200;
            const auto arrive = [&](size_t n) {
                others += d.m.motion(xtest, at(n).first, at(n).second, d.serial, t, t) != seen::ignored;
            };
            for (size_t n = 0; n < backlog + 10; ++n) arrive(n);
            d.m.check(xtest, ++d.serial, at(backlog + 9).first, at(backlog + 9).second, t, q);
            EXPECT_TRUE(d.m.counting());
            // Passed over: only what the question knew processed.
            EXPECT_EQ(d.m.sent_waiting(), ten_processed ? 20u : 30u);
            for (size_t n = backlog + 10; n < backlog + 30; ++n) {
                t += 8;
                arrive(n);
                d.m.check(xtest, ++d.serial, at(n).first, at(n).second, t, d.m.asking());
            }
            EXPECT_EQ(others, 0u);
            EXPECT_FALSE(d.m.active(t));
            if (ten_processed) {
                EXPECT_EQ(d.m.sent_waiting(), 0u);
            }
            // The driver has the rest processed: nothing waits after the
            // next answer.
            d.m.processed();
            d.m.check(xtest, ++d.serial, at(backlog + 29).first, at(backlog + 29).second, t, d.m.asking());
            EXPECT_EQ(d.m.sent_waiting(), 0u);
            EXPECT_FALSE(d.m.active(t));
        }
    }
}

// The stalled backlog read 0 ms to 3 s after the stall, all of it or only
// its last 60 places, on a 1 px drag or places 60 px apart; 20 places sent
// after the stall come after the answer. None of the viewer's motions is
// another's, nobody is a person, and another client's 200 px sweeps every
// 300 ms from the answer on are seen within a second of the first.
TEST(PersonMotion, AStalledBacklogReadLateIsNoOnesHoweverLate) {
    for (const uint32_t late : {0u, 999u, 1000u, 2000u, 3000u}) {
        for (const int step : {1, 60}) {
            for (const bool only_the_last : {false, true}) {
                SCOPED_TRACE(std::to_string(late) + " ms late, " + std::to_string(step) + " px apart" +
                             (only_the_last ? ", only the last 60" : ""));
                const auto at = [&](size_t k) {
                    const size_t v = k * static_cast<size_t>(step);
                    return place{100.0 + static_cast<double>(v % 1400), 100.0 + static_cast<double>(v / 1400 % 800)};
                };
                desktop d;
                size_t k = 0;
                const uint32_t stalled = 2000;
                stall(d, at, k, stalled);
                const size_t backlog = k;
                for (int i = 0; i < 20; ++i, ++k) d.m.sent(at(k).first, at(k).second);
                // Asked at once: the server answers after the backlog.
                const person_motion::question q = d.m.asking();
                size_t others = 0;
                uint32_t t = stalled;
                for (size_t n = 0; n < backlog; ++n) {
                    if (n == (only_the_last ? backlog - 60 : 0)) t = stalled + late;
                    others += d.m.motion(xtest, at(n).first, at(n).second, d.serial, t, t) != seen::ignored;
                }
                d.m.check(xtest, ++d.serial, at(backlog - 1).first, at(backlog - 1).second, t, q);
                EXPECT_TRUE(d.m.counting());
                for (size_t n = backlog; n < k; ++n)
                    others += d.m.motion(xtest, at(n).first, at(n).second, d.serial, t, t) != seen::ignored;
                EXPECT_EQ(others, 0u);
                EXPECT_EQ(d.m.sent_waiting(), 0u);
                EXPECT_FALSE(d.m.active(t));
                // Another client's sweeps: 5 motions of 40 px over 40 ms.
                const uint32_t first = t + 10;
                std::optional<uint32_t> seen_at;
                for (uint32_t sweep = 0; sweep < 4 && !seen_at; ++sweep) {
                    for (int i = 1; i <= 5; ++i) {
                        const uint32_t when = first + 300 * sweep + 10 * static_cast<uint32_t>(i - 1);
                        const double x = 300.0 + (sweep % 2 ? -40.0 : 40.0) * i;
                        if (d.m.motion(xtest, x, 600, d.serial, when, when) == seen::check_needed)
                            d.m.check(xtest, ++d.serial, x, 600, when, d.m.asking());
                        if (!seen_at && d.m.active(when)) seen_at = when;
                    }
                }
                ASSERT_TRUE(seen_at.has_value()) << "no sweep seen";
                EXPECT_LT(*seen_at - first, 1000u);
            }
        }
    }
}

// Places A, B, A after a count lost with places unprocessed; the answer has
// the pointer at A once only the first A was processed. It passes nothing
// over: B and the second A are no one's, no person, and they are passed
// over once the driver had them processed.
TEST(PersonMotion, AnAnswerAtTheNewestPlacePassesNothingOverUnprocessed) {
    desktop d;
    for (int k = 0; k < 10; ++k) d.m.sent(500 + k, 800);
    d.m.lost_count(1000);
    const place a{400, 300}, b{700, 300};
    for (const place& p : {a, b, a}) d.m.sent(p.first, p.second);
    const person_motion::question q = d.m.asking();
    size_t others = 0;
    others += d.m.motion(xtest, a.first, a.second, d.serial, 1010, 1010) != seen::ignored;
    d.m.check(xtest, ++d.serial, a.first, a.second, 1010, q);
    EXPECT_EQ(d.m.sent_waiting(), 3u);
    uint32_t t = 1010;
    for (const place& p : {b, a}) {
        t += 8;
        others += d.m.motion(xtest, p.first, p.second, d.serial, t, t) != seen::ignored;
        d.m.check(xtest, ++d.serial, p.first, p.second, t, d.m.asking());
    }
    EXPECT_EQ(others, 0u);
    EXPECT_FALSE(d.m.active(t));
    d.m.processed();
    d.m.check(xtest, ++d.serial, a.first, a.second, t, d.m.asking());
    EXPECT_TRUE(d.m.counting());
    EXPECT_EQ(d.m.sent_waiting(), 0u);
    EXPECT_FALSE(d.m.active(t));
}

} // namespace

namespace {

// Another client's XTest motion, told by the server's answers, counts as
// the pointer's path: places beyond the screen where the server clamps
// them, a doubtful motion forgotten with its place passed on, a relative
// sweep whose last answers could not tell it read as the motions told just
// before it were.
TEST(PersonMotion, AnotherClientsPathIsWhereTheServerPutsThePointer) {
    struct op {
        enum { other, viewer, answer } what;
        double x, y;
        uint32_t ms;
    };
    struct row {
        const char* name;
        place pointer;
        std::vector<op> ops;
        bool person;
    };
    const row rows[] = {
        {"places above the top edge while the pointer moves 22 x 7 px",
         {500, 7},
         {{op::other, 507, -40, 1000}, {op::answer, 507, 0, 1000}, {op::other, 515, -80, 1020},
          {op::answer, 515, 0, 1020}, {op::other, 522, -120, 1040}, {op::answer, 522, 0, 1040}},
         false},
        {"places left of the left edge while the pointer moves 60 px down it",
         {3, 300},
         {{op::other, -40, 320, 1000}, {op::answer, 0, 320, 1000}, {op::other, -80, 340, 1020},
          {op::answer, 0, 340, 1020}, {op::other, -120, 360, 1040}, {op::answer, 0, 360, 1040}},
         true},
        {"a doubtful drift from the corner, then a motion 300 ms after its first",
         {0, 0},
         {{op::other, 20, 10, 1000}, {op::answer, 20, 10, 1000}, {op::other, 30, 14, 1260},
          {op::viewer, 5, 0, 1260}, {op::answer, 5, 0, 1260}, {op::other, 33, 20, 1300},
          {op::answer, 33, 20, 1300}},
         false},
        {"a relative sweep from the corner, its last answers in doubt",
         {0, 0},
         {{op::other, 20, 10, 1000}, {op::answer, 20, 10, 1000}, {op::other, 20, 10, 1020},
          {op::answer, 40, 20, 1020}, {op::other, 20, 10, 1040}, {op::viewer, 0, 0, 1041},
          {op::answer, 0, 0, 1041}, {op::other, 20, 10, 1060}, {op::answer, 20, 10, 1060}},
         true},
        {"a relative nudge from the corner, its last answers in doubt",
         {0, 0},
         {{op::other, 10, 5, 1000}, {op::answer, 10, 5, 1000}, {op::other, 10, 5, 1020},
          {op::answer, 20, 10, 1020}, {op::other, 10, 5, 1040}, {op::viewer, 0, 0, 1041},
          {op::answer, 0, 0, 1041}, {op::other, 10, 5, 1060}, {op::answer, 10, 5, 1060}},
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        person_motion m;
        m.set_screen(1600, 1000);
        m.set_devices(listed(false), r.pointer);
        unsigned long serial = 1;
        for (const op& o : r.ops) {
            if (o.what == op::viewer) {
                m.sent(o.x, o.y);
                EXPECT_EQ(m.motion(xtest, o.x, o.y, serial, o.ms, o.ms), seen::ignored);
            } else if (o.what == op::other) {
                EXPECT_EQ(m.motion(xtest, o.x, o.y, serial, o.ms, o.ms), seen::check_needed);
            } else {
                m.check(xtest, ++serial, o.x, o.y, o.ms);
            }
        }
        EXPECT_EQ(m.active(r.ops.back().ms), r.person);
        EXPECT_FALSE(m.in_doubt());
    }
}

} // namespace

namespace {

// A listing that names one number twice: the first entry is the device, and
// what its events taught stays with it. Another client's motion left in
// doubt there ends by time, and a sweep after it counts.
TEST(PersonMotion, AListingNamingOneNumberTwiceKeepsOneDevice) {
    desktop d;
    d.leave_a_doubt();
    EXPECT_TRUE(d.m.in_doubt());
    std::vector<input_device> twice = listed(false);
    twice.push_back(twice[3]);
    twice.back().name = "XTEST pointer again";
    twice.push_back(twice[3]);
    d.m.set_devices(twice);
    EXPECT_TRUE(d.m.in_doubt());
    d.add({mouse, 1, 0, 1300});
    EXPECT_FALSE(d.m.in_doubt());
    for (int i = 1; i <= 5; ++i) {
        const double x = 820 + 20.0 * i;
        EXPECT_EQ(d.m.motion(xtest, x, 500, d.serial, 1400 + 10 * i, 1400 + 10 * i), seen::check_needed);
        d.m.check(xtest, ++d.serial, x, 500, 1400 + 10 * i);
    }
    EXPECT_TRUE(d.m.active(1450));
}

// Another client's motion left in doubt, then the viewer's place far from
// it, kept until the doubt ends by time: the pointer went on to the
// viewer's place, so another client's next 40 px are 40 px, no sweep.
TEST(PersonMotion, TheViewersPlacesForgottenWithADoubtMoveThePointerOn) {
    desktop d;
    d.leave_a_doubt();
    d.m.sent(1036, 48);
    EXPECT_EQ(d.m.motion(xtest, 1036, 48, d.serial, 1100, 1100), seen::ignored);
    // Another mouse's 1 px, 300 ms after the doubt: it ends.
    d.add({mouse, 1, 0, 1300});
    EXPECT_FALSE(d.m.in_doubt());
    EXPECT_EQ(d.m.motion(xtest, 1076, 48, d.serial, 1310, 1310), seen::check_needed);
    EXPECT_TRUE(d.m.check(xtest, ++d.serial, 1076, 48, 1310));
    EXPECT_FALSE(d.m.active(1310));
}

} // namespace
