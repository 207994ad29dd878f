#pragma once
// Watches the X server's raw motion (the input extension, 2.1 or later) on
// a display connection of its own, so that a person moving a mouse,
// touchpad or tablet is told from the viewer's injections and from
// applications' warps wherever on the screen the pointer is. The events
// are read on a long task of its own in batches a few ms apart, woken
// through a pipe; asking for the result never waits for the server.

#include "pelk/refc.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>

namespace kavu_linux {

class raw_motion_watch {
public:
    // Null when the server has no such raw motion or cannot be reached.
    static std::unique_ptr<raw_motion_watch> start();
    // Stops the task; waits, bounded by kavu::display_close_wait, until it
    // has closed its display.
    ~raw_motion_watch();
    raw_motion_watch(const raw_motion_watch&) = delete;
    raw_motion_watch& operator=(const raw_motion_watch&) = delete;

    // A person moved more than the sweep rule's 50 pixels within 250 ms at
    // most 2999 ms before now.
    bool active() const;
    // The driver put the pointer at (x, y) on the screen through XTest:
    // that motion is the viewer's, not a person's.
    void sent(int32_t x, int32_t y);
    // The server has processed every place sent so far. When the watch
    // wanted that (below), it is woken to ask the server at once, so that
    // the places sent after come after the answer.
    void processed();
    // Whether another place may be sent: fewer wait unseen than the record
    // keeps, and no answer is awaited (processed(), when wanted, has the
    // next place wait for the answer to the question it hurries, so that
    // the place comes after it, in its turn).
    bool has_room() const;
    // The watch could pass over a place that stands in the way, or end a
    // lost count, once told that every place sent was processed: the driver
    // has the server process them at its next chance.
    bool wants_processed() const;
    // What the record holds now, for logs and tests.
    struct record_state {
        bool counting = true;      // it did not lose count, or an answer ended that
        bool out_of_turn = false;  // a motion came at a waiting place out of its turn
        size_t waiting = 0;        // places sent whose motion has not come
    };
    record_state record() const;
    enum class room {
        free,     // the watch saw some of the places
        cut,      // the caller's decision ended the wait
        gone,     // the watch sees nothing more
        stalled,  // it saw none for room_stall: the record lost count
        // The answer awaited did not come for room_stall: the record keeps
        // count and the places go on; none waits for an answer again until
        // one comes.
        unanswered,
    };
    // Waits, with the watch hurried, until another place may be sent; ends
    // at once when cut is stopped (a withdrawal or close) or the watch is
    // gone, and when the watch has seen none of the places for room_stall,
    // whatever the watch is doing. Gone or stalled, the record is told it
    // lost count: the places after are not paced, and XTest motion is read
    // as no one's rather than wrongly until an answer after them all. A
    // record that is not full only awaited an answer: it keeps count. The
    // wait holds the encoder's thread: a pause, a resume or a monitor switch
    // is taken there only after it.
    room await_room(std::stop_token cut);
    static constexpr std::chrono::milliseconds room_stall{500};
    // False once the connection was lost: nothing more is seen.
    bool watching() const;

    class loop;

private:
    explicit raw_motion_watch(loop* l);
    pelk::refc_obj<loop> loop_;  // the task holds one more
    std::future<void> closed_;
};

namespace detail {
// Tests only: whether drivers made from now on may use raw motion (a server
// without the extension is played this way); returns the setting before.
bool allow_raw_motion(bool allowed);
// Tests only: whether watches started from now on take the XTest pointer
// for a mouse that declares steps (a probe can set its place and move it by
// steps); returns the setting before.
bool xtest_pointer_as_a_mouse(bool as_mouse);
} // namespace detail

} // namespace kavu_linux
