/*
 * Tests the whiteboard model that drivers share, through recording_board, a subclass that logs
 * each frame operation as a string and reads a clock set by the test. Pen events are replayed
 * under both settings of two feature flags, segment mode and the click fix; each flag is pinned
 * only for the duration of one case. Further tests cover showing and hiding a pointer board by the
 * button byte, expiry of strokes against the timeout, bounded storage during a very long stroke,
 * and expiry that clears everything without hiding the board.
 */
#include "KAVU/whiteboard_driver_common.h"

#include "tests/support/pinned_flag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Names of the two flags the model consults. Each case pins them with flag_scope so no setting
// leaks into later cases.
constexpr const char* segment_flag = "2019-03-18 LIB-997 draw missing whiteboard lines";
constexpr const char* click_flag = "2023-05-18 VAVUVAZEV-6281 fix marker placed without mouse click";

std::string at(const pelk_abi::Point& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// Records the operations the model asks of its window half; the clock is
// set by the test. Hiding stops the timer, as the window half does.
class recording_board final : public kavu::whiteboard_driver_common {
public:
    explicit recording_board(bool pointer_mode) : whiteboard_driver_common(pointer_mode) {}

    void set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>&) override {}
    void set_location(const pelk_abi::Rect&) override {}
    // The model reads time only through now(), so expiry depends entirely on clock.
    int64_t now() override { return clock; }

    // Returns the log and empties it, so each check sees only the operations since the last take.
    std::vector<std::string> take() { return std::exchange(ops, {}); }

    int64_t clock = 1000;
    std::vector<std::string> ops;

protected:
    void begin_frame() override { ops.push_back("begin"); }
    void end_frame() override { ops.push_back("end"); }
    void queue_clear() override { ops.push_back("clear"); }
    void queue_pointer(const pelk_abi::Point& p) override { ops.push_back("pointer " + at(p)); }
    void queue_line(const pelk_abi::Point& a, const pelk_abi::Point& b) override {
        ops.push_back("line " + at(a) + " " + at(b));
    }
    void hide() override {
        ops.push_back("hide");
        // timer_set_ belongs to the base class. Clearing it here matches the window half, so a
        // later show starts the timer again.
        timer_set_ = false;
    }
    void show() override { ops.push_back("show"); }
    void start_timer() override {
        ops.push_back("timer");
        timer_set_ = true;
    }
};

using flag_scope = test_support::pinned_flag;

// The cases use these flag bits: 0x01 press, 0x08 wheel, 0x40 clear and 0x80 marker on release.
struct event {
    uint8_t flags;
    pelk_abi::Point p;
};

const pelk_abi::Point A{10, 20}, B{30, 40}, C{50, 60}, D{70, 80};

struct pen_case {
    const char* name;
    bool segments;
    bool click_fix;
    std::vector<event> events;
    std::vector<std::string> ops;
};

TEST(WhiteboardModel, PenEventsQueueTheirDrawing) {
    // Stroke mode queues each line newest point first (B then A), while segment mode queues it
    // oldest first (A then B) and skips repeated points.
    const std::vector<pen_case> cases = {
        {"drag draws the newest line at each step", false, false, {{1, A}, {1, B}, {1, C}},
         {"show", "timer", "begin", "line 30,40 10,20", "end", "begin", "line 50,60 30,40", "end"}},
        {"release with the marker bit places a marker", false, false, {{1, A}, {0x80, B}},
         {"show", "timer", "begin", "pointer 30,40", "end"}},
        {"a marker may be the very first event", false, false, {{0x80, A}},
         {"show", "timer", "begin", "pointer 10,20", "end"}},
        {"wheel bit released places a marker", false, false, {{0x08, A}, {0x80, B}},
         {"show", "timer", "begin", "pointer 30,40", "end"}},
        {"wheel bit is no button with the click fix", false, true, {{0x08, A}, {0x80, B}}, {"show", "timer"}},
        {"marker without a preceding press is ignored", false, false, {{0, A}, {0x80, B}}, {"show", "timer"}},
        {"clear queues one clear and hides", false, false, {{1, A}, {1, B}, {0x40, C}},
         {"show", "timer", "begin", "line 30,40 10,20", "end", "hide", "begin", "clear", "end"}},
        {"a new press starts a new stroke", false, false, {{1, A}, {1, B}, {0, B}, {1, C}, {1, D}},
         {"show", "timer", "begin", "line 30,40 10,20", "end", "begin", "line 30,40 30,40", "end", "begin",
          "line 70,80 50,60", "end"}},
        {"segments skip repeated points", true, false, {{1, A}, {1, A}, {1, B}, {1, B}, {1, C}},
         {"show", "timer", "begin", "line 10,20 30,40", "end", "begin", "line 30,40 50,60", "end"}},
        {"segment marker on release", true, false, {{1, A}, {1, B}, {0x80, C}},
         {"show", "timer", "begin", "line 10,20 30,40", "end", "begin", "pointer 50,60", "end"}},
        {"segment mode needs a press before a marker", true, false, {{0x80, A}}, {}},
        {"segment clear", true, false, {{1, A}, {1, B}, {0x40, B}},
         {"show", "timer", "begin", "line 10,20 30,40", "end", "hide", "begin", "clear", "end"}},
    };
    // A fresh board for each case means no stroke or timer state carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flag_scope segments(segment_flag, c.segments);
        flag_scope click(click_flag, c.click_fix);
        pelk::refc_obj<recording_board> board(new recording_board(false));
        for (const auto& e : c.events) board->pen(e.flags, e.p);
        EXPECT_EQ(board->take(), c.ops);
    }
}

// On a pointer board, a byte of 0 or one carrying 0x40 hides the board, and 1 shows it and starts
// the timer. A drawing board ignores pointer_buttons entirely.
TEST(WhiteboardModel, PointerBoardShowsAndHidesByTheButtonByte) {
    pelk::refc_obj<recording_board> board(new recording_board(true));
    board->pointer_buttons(0);
    board->pointer_buttons(0x41);
    EXPECT_EQ(board->take(), (std::vector<std::string>{"hide", "hide"}));
    board->pointer_buttons(1);
    EXPECT_EQ(board->take(), (std::vector<std::string>{"show", "show", "timer"}));
    board->pointer_buttons(0x40);
    EXPECT_EQ(board->take(), (std::vector<std::string>{"hide"}));

    pelk::refc_obj<recording_board> drawing(new recording_board(false));
    drawing->pointer_buttons(1);
    EXPECT_TRUE(drawing->take().empty());
}

struct expiry_case {
    bool pointer_mode;
    int32_t timeout;
    int64_t age;
    bool kept;
};

// A stroke and a marker last touched `age` seconds before the check, and a
// stroke touched at the check.
TEST(WhiteboardModel, StrokesExpireAfterTheirLifetime) {
    // Ages are in clock units. With timeout 10, age 10 is kept and 11 is dropped. A negative age,
    // from a clock that went backwards, also drops. Pointer boards keep strokes up to age 30 with
    // the same timeout.
    const std::vector<expiry_case> cases = {
        {false, 10, 10, true}, {false, 10, 11, false}, {false, 3, 4, false}, {false, 10, -11, false},
        {true, 10, 30, true},  {true, 10, 31, false},
    };
    for (const bool segments : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "segments " << segments << " pointer " << c.pointer_mode
                                              << " timeout " << c.timeout << " age " << c.age);
            flag_scope mode(segment_flag, segments);
            pelk::refc_obj<recording_board> board(new recording_board(c.pointer_mode));
            board->set_timeout(c.timeout);
            board->clock = 1000;
            board->pen(1, A);
            board->pen(1, B);
            board->pen(0x80, B);
            // The clock moves before the newer stroke is drawn, so only the first stroke and the
            // marker carry the old time.
            board->clock = 1000 + c.age;
            board->pen(1, C);
            board->pen(1, D);
            board->take();
            board->expire();
            std::vector<std::string> expected;
            if (!c.kept) {
                const std::string newer = segments ? "line 50,60 70,80" : "line 70,80 50,60";
                // When the old items expire, the redraw clears the board and queues only the
                // surviving stroke.
                expected = {"begin", "clear", newer, "end"};
            }
            EXPECT_EQ(board->take(), expected);
        }
    }
}

// Counts what a long flood of pen events queues, without keeping it.
class counting_board final : public kavu::whiteboard_driver_common {
public:
    counting_board() : whiteboard_driver_common(false) {}

    void set_pointer_image(const pelk::refc_obj<kavu::whiteboard_pointer>&) override {}
    void set_location(const pelk_abi::Rect&) override {}
    int64_t now() override { return clock; }

    int64_t clock = 1000;
    // Of the last frame: lines, whether it began with a clear, its last line.
    size_t lines = 0;
    bool cleared = false;
    pelk_abi::Point from, to;
    size_t largest_frame = 0;

protected:
    void begin_frame() override {
        lines = 0;
        cleared = false;
    }
    void end_frame() override { largest_frame = std::max(largest_frame, lines); }
    void queue_clear() override { cleared = true; }
    void queue_pointer(const pelk_abi::Point&) override {}
    void queue_line(const pelk_abi::Point& a, const pelk_abi::Point& b) override {
        // Only the first line of each frame is kept, which is enough to check the single newest
        // line.
        if (lines++ == 0) {
            from = a;
            to = b;
        }
    }
    void hide() override { timer_set_ = false; }
    void show() override {}
    void start_timer() override { timer_set_ = true; }
};

// A button held for a million pointer events: the board holds a bounded
// number of points and draws each step's line as it comes (a full stroke
// goes on in a new one without a gap); no redraw draws more than the bound,
// and the board still draws and expires as usual afterwards.
TEST(WhiteboardModel, AMillionPointStrokeIsBounded) {
    constexpr size_t events = 1000000;
    // x advances on every step and wraps at 1000, so consecutive points always differ and segment
    // mode skips none of them.
    auto point = [](size_t i) { return pelk_abi::Point{static_cast<int32_t>(i % 1000), static_cast<int32_t>(i / 1000 % 1000)}; };
    for (const bool segments : {false, true}) {
        SCOPED_TRACE(segments ? "segments" : "strokes");
        flag_scope mode(segment_flag, segments);
        pelk::refc_obj<counting_board> board(new counting_board);
        size_t most_held = 0, gaps = 0;
        for (size_t i = 0; i < events; ++i) {
            board->pen(1, point(i));
            most_held = std::max(most_held, board->points_held());
            // The first event has no line yet, and redraw frames hold more than the newest line,
            // so neither is checked.
            if (i == 0 || board->cleared) continue;
            // The newest line, from the previous point: strokes draw it newest
            // first, segments oldest first.
            const pelk_abi::Point a = segments ? point(i - 1) : point(i);
            const pelk_abi::Point b = segments ? point(i) : point(i - 1);
            // A gap is any step whose frame is not exactly one line between the previous point and
            // this one.
            if (board->lines != 1 || !(board->from == a) || !(board->to == b)) ++gaps;
        }
        EXPECT_EQ(gaps, 0u);
        // Far below the million each would reach unbounded.
        EXPECT_LE(most_held, events / 5);
        EXPECT_LE(board->largest_frame, events / 5);
        // Still drawing: a release, then a new stroke.
        board->pen(0, point(events));
        board->pen(1, A);
        board->pen(1, B);
        EXPECT_EQ(board->lines, 1u);
        EXPECT_EQ(board->from, segments ? A : B);
        // Everything expires, and with it every point held.
        board->clock += 11;
        board->expire();
        EXPECT_EQ(board->points_held(), 0u);
    }
}

// Expiring everything queues a single clear frame, and a second expire with nothing held queues
// nothing.
TEST(WhiteboardModel, ExpiryOfEverythingClearsButDoesNotHide) {
    pelk::refc_obj<recording_board> board(new recording_board(false));
    board->pen(1, A);
    board->pen(1, B);
    board->clock += 11;
    board->take();
    board->expire();
    EXPECT_EQ(board->take(), (std::vector<std::string>{"begin", "clear", "end"}));
    board->expire();
    EXPECT_TRUE(board->take().empty());
    // The next event finds the board empty and hides it.
    board->pen(0x40, A);
    // A clear event on an already empty board hides the board before queuing its clear frame.
    EXPECT_EQ(board->take(), (std::vector<std::string>{"hide", "begin", "clear", "end"}));
}

} // namespace
