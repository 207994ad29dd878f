#pragma once
// The motion of a person's own pointing devices, from the server's raw
// motion: each event names the device it came from, and an application's
// warp makes no raw motion at all. The devices' steps are joined into one
// path, measured by the window rule of mouse_activity wherever on the
// screen the pointer is.
//
// The XTest device carries the viewer's injections and any other client's
// (a software KVM, an assistive pointer, a script). The driver says each
// place it sends; the device's motions that are those places, in their
// turn, are the viewer's. The rest is somebody else moving the pointer. The
// record never guesses: a motion at a place still waiting that is not the
// next one is no one's (the next may never have come, or another client
// moved there), and a place is passed over only when an answer of the
// server comes to a question asked after the driver knew the place
// processed. The driver sends no more while the record is full. Once it
// lost count (it could not wait), every XTest motion is no one's and the
// places wait untouched until an answer that comes after all it sent
// before.
//
// A device reports steps (a mouse, a touchpad) or positions (a tablet, a
// virtual machine's pointer, a nested server's). Its declared mode says
// which, except that some declare steps and send positions, and XTest
// clients send either: those are told apart by the server's own place of
// the device after its events. A place that both readings explain (steps
// from the screen's corner) settles nothing; a later motion does.

#include "drivers/mouse_activity.h"

#include "drivers/latest_places.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavu_linux {

struct input_device {
    enum class kind {
        xtest,      // the viewer's injections and other clients'
        steps,      // values are how far it moved
        positions,  // values are where it is, within the ranges below
        unchecked,  // declares steps; whether it sends them is not known yet
    };
    int32_t id = 0;
    kind type = kind::unchecked;
    // The axes' ranges for positions; min >= max: screen pixels as they are.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    std::string name;
    // The device's values of axes 0 and 1 when listed.
    std::optional<double> at_x, at_y;

    // The same device: a number used again by another device is not.
    bool same_as(const input_device& o) const {
        return id == o.id && type == o.type && name == o.name && min_x == o.min_x && max_x == o.max_x &&
               min_y == o.min_y && max_y == o.max_y;
    }
};

class person_motion {
public:
    // Events of a device kept until check() tells what they are.
    static constexpr size_t max_kept = 64;
    // Devices kept; a server lists far fewer.
    static constexpr size_t max_devices = 256;
    // Places the driver sent whose motion has not come yet; the driver
    // sends no more while this many wait.
    static constexpr size_t max_sent = 4096;
    // How long the record reads XTest motion as no one's after it lost
    // count when no XTest device can be asked where it is; an answer ends
    // it otherwise, and time never does.
    static constexpr uint32_t lost_count_ms = 1000;

    using place = std::pair<double, double>;

    // The devices the server lists now, and where it has the pointer. A
    // device listed before keeps what was learnt about it.
    void set_devices(const std::vector<input_device>& devices, std::optional<place> pointer = std::nullopt);
    // The screen that positions are scaled to and the pointer is kept in.
    void set_screen(int32_t width, int32_t height);
    // The driver put the pointer at pixel (x, y) through XTest. A place
    // beyond max_sent waiting (the driver did not wait) loses count.
    void sent(int32_t x, int32_t y, uint32_t now_ms = 0);
    // The server has processed every place sent so far: the driver waited
    // for it. When the record wanted that (below), it has no room until the
    // answer to a question asked from now on: a place sent before the
    // question went out could come before its answer, out of its turn
    // again.
    void processed();
    // The driver's wait for that answer gave up: the places go on, and the
    // record takes no room for an answer again until some answer comes.
    void answer_late();
    // The driver could not wait for its places to be seen: they are
    // forgotten, and XTest motion is no one's, matching none of the places
    // sent after, until the answer to a question asked once every place
    // sent before was processed. That answer comes after all their motions;
    // it passes over the places the question knew processed, and the rest
    // are matched in their turn. Only when no XTest device can be asked
    // does it end by time, after lost_count_ms.
    void lost_count(uint32_t now_ms);
    // Whether the driver may send another place: fewer than max_sent wait
    // and no answer is awaited.
    bool has_room() const { return !full() && !awaiting_; }
    bool full() const { return waiting_ >= max_sent; }
    // Places seen or passed over, of all sent: grows while the watch reads.
    uint64_t places_done() const { return sent_count_ - waiting_; }
    bool counting() const { return !lost_; }
    // A motion came at a waiting place out of its turn since the last
    // answer that passed places over.
    bool out_of_turn() const { return out_of_turn_; }
    // An answer could pass over a place in the way (a motion came out of its
    // turn) or end a lost count only once the driver says the places it
    // sent were processed.
    bool wants_processed() const {
        return lost_ ? processed_ < lost_sent_ : out_of_turn_ && waiting_ > 0 && front().number >= processed_;
    }

    // What the record knew when a question went out: the answer comes after
    // the motions of every place processed by then.
    struct question {
        uint64_t processed = 0;  // places the server had processed
    };
    question asking() const;

    enum class seen {
        counted,       // part of the person's path
        ignored,       // the viewer's own, or no axis of the pointer moved
        unknown,       // no such device listed: list them again
        check_needed,  // kept until check() tells what the device sends
    };
    // One raw motion: the values of axes 0 and 1 when present, the request
    // serial it came after, when it happened (server ms) and the tick now.
    // Another client's XTest motions that a check could not tell are
    // forgotten, all together, once any device's motion comes more than the
    // window after the newest of them.
    seen motion(int32_t id, std::optional<double> x, std::optional<double> y, unsigned long serial,
                uint32_t motion_ms, uint32_t now_ms);
    // The server had the device at (x, y) when it processed the request of
    // serial `before`, the question `q`: the kept events from before then
    // tell what they are, unless both readings explain that place. The
    // places processed before the question that have not come never will.
    // True when the kept events were counted.
    bool check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms, const question& q);
    // Without a question's knowledge: no place is passed over.
    bool check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms);
    // Devices with events waiting for check(), into `ids` (cleared first);
    // the XTest pointer too when an answer would pass places over, end a
    // lost count or is awaited.
    void waiting(std::vector<int32_t>& ids) const;
    // Another client's XTest motion is kept that no check has told yet.
    bool in_doubt() const;

    bool active(uint32_t now_ms) const { return trail_.window.active(now_ms); }
    const mouse_activity& window() const { return trail_.window; }
    std::optional<input_device::kind> kind_of(int32_t id) const;
    size_t sent_waiting() const { return waiting_; }

private:
    struct event {
        std::optional<double> x, y;
        unsigned long serial;
        uint32_t motion_ms;
        // The viewer's or no one's, kept only for where it put the pointer.
        bool own;
    };
    enum class reading { steps, positions };
    struct device {
        input_device info;            // as listed
        input_device::kind type;      // as learnt from its events
        std::optional<double> last_x, last_y;  // positions: its last values
        std::deque<event> kept;                 // oldest first
        // Where the pointer was before the kept events not yet explained,
        // and how many kept events came before that.
        std::optional<place> kept_from;
        size_t explained = 0;
        // Where the pointer was before the first kept event.
        std::optional<place> started_from;
        // XTest: how the other client's motions last told were read, and
        // when the newest of them came.
        std::optional<reading> decided;
        uint32_t decided_ms = 0;
    };
    // The joined path of every device's steps, in pixels, and where the
    // server has the pointer as far as the events tell: all that counting
    // a motion changes besides its device.
    struct trail {
        std::optional<place> pointer;
        // Started again after a rest longer than the window, so it stays
        // small.
        double x = 0, y = 0;
        std::optional<uint32_t> last_step_ms;
        mouse_activity window;
    };

    device* find(int32_t id);
    const device* find(int32_t id) const;
    enum class whose { viewer, no_one, other };
    whose xtest_motion(const std::optional<double>& x, const std::optional<double>& y);
    void pass_over(const question& q);
    void pop_sent();
    void end_lost_by_time(uint32_t now_ms);
    // Some XTest device can be asked where it is.
    bool can_ask() const;
    void keep(device& d, const event& e);
    void count_kept(device& d, reading r, size_t upto, const place& at, uint32_t now_ms);
    // Counts the kept events on d and t as read r; the server had the
    // pointer at `at` after the first `upto`.
    void count_all(device& d, trail& t, reading r, const std::deque<event>& kept, size_t upto, const place& at,
                   uint32_t now_ms) const;
    void forget_front(device& d) const;
    void drop_stale(device& d, uint32_t newest_ms);
    void expire(uint32_t newest_ms);
    // Whether the kept events make a sweep whichever way they are read.
    bool sweeps_either_way(const device& d, size_t upto, const place& at, uint32_t now_ms) const;
    void count(device& d, trail& t, reading r, const event& e, uint32_t now_ms) const;
    void step(trail& t, double dx, double dy, uint32_t motion_ms, uint32_t now_ms) const;
    double to_pixels_x(const input_device& d, double v) const;
    double to_pixels_y(const input_device& d, double v) const;
    double clamp_x(double v) const;
    double clamp_y(double v) const;

    std::vector<device> devices_;
    int32_t width_ = 0, height_ = 0;
    trail trail_;
    struct sent_place {
        int32_t x, y;
        uint64_t number;  // of all places sent, from 0
    };
    // The places waiting, oldest first: a ring of max_sent, allocated once.
    std::vector<sent_place> sent_ = std::vector<sent_place>(max_sent);
    size_t first_ = 0, waiting_ = 0;
    const sent_place& front() const { return sent_[first_]; }
    // The latest place sent at each pixel: one waits there when it is
    // numbered from the front on.
    latest_places sent_at_{2 * max_sent};
    bool waits_at(int32_t x, int32_t y) const;
    // An XTest motion came at a waiting place out of its turn since the
    // last answer that passed places over: the next answer should.
    bool out_of_turn_ = false;
    uint64_t sent_count_ = 0;
    // Places numbered below this were processed by the server.
    uint64_t processed_ = 0;
    // Count lost: since when (tick), and how many places had been sent.
    bool lost_ = false;
    uint32_t lost_since_ = 0;
    uint64_t lost_sent_ = 0;
    // Some XTest device keeps motions a check could not tell.
    bool undecided_ = false;
    // An answer to a question asked once this many places were processed
    // is awaited before the next place.
    bool awaiting_ = false;
    uint64_t awaited_ = 0;
    // The driver's wait for an answer gave up, and none came since.
    bool answer_late_ = false;
};

} // namespace kavu_linux
