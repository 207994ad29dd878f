#include "drivers/person_motion.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kavu_linux {

static_assert((person_motion::max_sent & (person_motion::max_sent - 1)) == 0, "the ring's index wraps by a mask");

namespace {
// Far beyond any screen: the path starts again rather than lose precision.
constexpr double path_limit = 1e9;

// Whether motion time `newer` is more than the window after `older`; a
// time before `older` (another device's clock a little behind) is not.
bool beyond_window(uint32_t newer, uint32_t older) {
    return static_cast<int32_t>(newer - older) > static_cast<int32_t>(mouse_activity::window_ms);
}

// Where a reading of the kept events says the server put the device; an
// axis not known could be anywhere.
struct guess {
    std::optional<double> x, y;
    bool explains(double sx, double sy) const { return (!x || *x == sx) && (!y || *y == sy); }
};
} // namespace

person_motion::device* person_motion::find(int32_t id) {
    for (device& d : devices_)
        if (d.info.id == id) return &d;
    return nullptr;
}

const person_motion::device* person_motion::find(int32_t id) const {
    for (const device& d : devices_)
        if (d.info.id == id) return &d;
    return nullptr;
}

void person_motion::set_devices(const std::vector<input_device>& devices, std::optional<place> pointer) {
    if (pointer) trail_.pointer = pointer;
    std::vector<device> next;
    for (const input_device& info : devices) {
        if (next.size() == max_devices) break;
        // A number listed twice: the first entry is the device.
        if (std::any_of(next.begin(), next.end(), [&](const device& n) { return n.info.id == info.id; })) continue;
        device d{info, info.type, info.at_x, info.at_y, {}, {}, 0, {}, {}, 0};
        // The same device listed again keeps what its events taught.
        if (device* old = find(info.id); old && old->info.same_as(info)) {
            d.type = old->type;
            d.last_x = old->last_x;
            d.last_y = old->last_y;
            d.kept = std::move(old->kept);
            d.kept_from = old->kept_from;
            d.explained = old->explained;
            d.started_from = old->started_from;
            d.decided = old->decided;
            d.decided_ms = old->decided_ms;
        }
        next.push_back(std::move(d));
    }
    devices_ = std::move(next);
    // No question can be asked: no answer is awaited.
    if (!can_ask()) awaiting_ = answer_late_ = false;
}

void person_motion::set_screen(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
}

void person_motion::sent(int32_t x, int32_t y, uint32_t now_ms) {
    // The driver waits for room; a move that did not wait is beyond count.
    if (waiting_ == max_sent) lost_count(now_ms);
    if (sent_at_.full()) {
        // Only the waiting places are kept: at most once every max_sent
        // pixels entered.
        sent_at_.clear();
        for (size_t i = 0; i < waiting_; ++i) {
            const sent_place& w = sent_[(first_ + i) & (max_sent - 1)];
            sent_at_.enter(w.x, w.y, w.number);
        }
    }
    sent_[(first_ + waiting_) & (max_sent - 1)] = {x, y, sent_count_};
    ++waiting_;
    sent_at_.enter(x, y, sent_count_++);
}

void person_motion::processed() {
    // Wanted only where an answer passes places over or ends a lost count,
    // which needs a question the XTest pointer can answer.
    if (wants_processed() && !answer_late_ && can_ask()) {
        awaiting_ = true;
        awaited_ = sent_count_;
    }
    processed_ = sent_count_;
}

void person_motion::answer_late() {
    if (!awaiting_) return;
    awaiting_ = false;
    answer_late_ = true;
}

void person_motion::lost_count(uint32_t now_ms) {
    lost_ = true;
    lost_since_ = now_ms;
    lost_sent_ = sent_count_;
    // The places entered in sent_at_ are all numbered before any sent from
    // now on, so none reads as waiting.
    first_ = waiting_ = 0;
    out_of_turn_ = false;
    // The places after are not paced.
    awaiting_ = false;
}

person_motion::question person_motion::asking() const { return {processed_}; }

std::optional<input_device::kind> person_motion::kind_of(int32_t id) const {
    const device* d = find(id);
    if (!d) return std::nullopt;
    return d->type;
}

bool person_motion::waits_at(int32_t x, int32_t y) const {
    if (waiting_ == 0) return false;
    const std::optional<uint64_t> n = sent_at_.latest(x, y);
    return n && *n >= front().number;
}

void person_motion::pop_sent() {
    first_ = (first_ + 1) & (max_sent - 1);
    // None waits: none can come out of its turn, and the answer awaited
    // would pass nothing over.
    if (--waiting_ == 0) out_of_turn_ = awaiting_ = false;
}

person_motion::whose person_motion::xtest_motion(const std::optional<double>& x, const std::optional<double>& y) {
    // Count lost: the motions may be any places sent before or after, so
    // none is matched and the places wait as they are for the answer.
    if (lost_) return whose::no_one;
    // The driver's motions name both axes, at whole pixels.
    if (!x || !y || !(*x >= INT32_MIN && *x <= INT32_MAX && *y >= INT32_MIN && *y <= INT32_MAX)) return whose::other;
    const auto px = static_cast<int32_t>(*x), py = static_cast<int32_t>(*y);
    if (px != *x || py != *y) return whose::other;
    // In their turn: one connection keeps them in order.
    if (waiting_ > 0 && front().x == px && front().y == py) {
        pop_sent();
        return whose::viewer;
    }
    // A later place of the viewer's, whose turn it is not: the places
    // before it may never have come, or another client moved there. Passed
    // over by nobody's guess: an answer tells (pass_over).
    if (waits_at(px, py)) {
        out_of_turn_ = true;
        return whose::no_one;
    }
    return whose::other;
}

void person_motion::pass_over(const question& q) {
    answer_late_ = false;
    if (q.processed >= awaited_) awaiting_ = false;
    if (lost_) {
        // Only an answer after every motion of the places sent before the
        // loss tells where the count is; until then the places wait.
        if (q.processed < lost_sent_) return;
        lost_ = false;
    }
    // Processed before the question: their motions came before the answer,
    // or never will. The later ones are matched in their turn.
    if (waiting_ > 0 && front().number < q.processed) {
        while (waiting_ > 0 && front().number < q.processed) pop_sent();
        out_of_turn_ = false;
    }
}

bool person_motion::can_ask() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const device& d) {
        return d.type == input_device::kind::xtest && d.info.at_x && d.info.at_y;
    });
}

void person_motion::end_lost_by_time(uint32_t now_ms) {
    // Time ends it only when no answer can.
    if (lost_ && now_ms - lost_since_ >= lost_count_ms && !can_ask()) lost_ = false;
}

void person_motion::keep(device& d, const event& e) {
    if (d.kept.empty()) {
        d.kept_from = d.started_from = trail_.pointer;
        d.explained = 0;
        // Positions are measured from where the pointer was.
        if (d.info.type == input_device::kind::xtest || !d.last_x || !d.last_y) {
            if (trail_.pointer) {
                d.last_x = trail_.pointer->first;
                d.last_y = trail_.pointer->second;
            }
        }
    }
    // The viewer's places between two of the watch's requests: only the
    // last tells where the pointer went.
    if (e.own && !d.kept.empty() && d.kept.back().own && d.kept.back().serial == e.serial &&
        d.explained < d.kept.size()) {
        d.kept.back() = e;
        return;
    }
    if (d.kept.size() == max_kept) {
        const bool explained = d.explained > 0;
        forget_front(d);
        if (!explained) d.kept_from.reset();  // where the rest started is lost with it
    }
    d.kept.push_back(e);
}

void person_motion::forget_front(device& d) const {
    // The device's last values move on past it, so that the next position
    // is measured from where this one put the device.
    const event e = d.kept.front();
    if (e.x) d.last_x = e.x;
    if (e.y) d.last_y = e.y;
    d.kept.pop_front();
    const bool was_explained = d.explained > 0;
    if (was_explained) --d.explained;
    // Where the pointer went, for reading the rest as steps: the viewer's
    // place, the server's answer after the last event it explained, or
    // this one read as a step.
    if (e.own)
        d.started_from = place{clamp_x(*e.x), clamp_y(*e.y)};
    else if (was_explained && d.explained == 0)
        d.started_from = d.kept_from;
    else if (d.started_from)
        d.started_from = place{clamp_x(d.started_from->first + e.x.value_or(0)),
                               clamp_y(d.started_from->second + e.y.value_or(0))};
}

person_motion::seen person_motion::motion(int32_t id, std::optional<double> x, std::optional<double> y,
                                          unsigned long serial, uint32_t motion_ms, uint32_t now_ms) {
    if (undecided_) expire(motion_ms);
    end_lost_by_time(now_ms);
    device* d = find(id);
    if (!d) return seen::unknown;
    if (!x && !y) return seen::ignored;
    switch (d->type) {
    case input_device::kind::xtest:
        if (xtest_motion(x, y) != whose::other) {
            // Where it put the pointer is all it tells.
            if (!x || !y) return seen::ignored;
            if (d->kept.empty())
                trail_.pointer = place{clamp_x(*x), clamp_y(*y)};
            else
                keep(*d, {x, y, serial, motion_ms, true});
            return seen::ignored;
        }
        keep(*d, {x, y, serial, motion_ms, false});
        return seen::check_needed;
    case input_device::kind::unchecked:
        keep(*d, {x, y, serial, motion_ms, false});
        return seen::check_needed;
    case input_device::kind::steps:
        count(*d, trail_, reading::steps, {x, y, serial, motion_ms, false}, now_ms);
        return seen::counted;
    case input_device::kind::positions:
        count(*d, trail_, reading::positions, {x, y, serial, motion_ms, false}, now_ms);
        return seen::counted;
    }
    return seen::ignored;
}

bool person_motion::check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms) {
    return check(id, before, x, y, now_ms, question{});
}

bool person_motion::check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms,
                         const question& q) {
    device* d = find(id);
    if (!d) return false;
    if (d->type == input_device::kind::xtest) pass_over(q);
    if (d->type != input_device::kind::unchecked && d->type != input_device::kind::xtest) return false;
    // The kept events the answer explains: those not explained yet that
    // came before the request.
    size_t upto = d->explained;
    while (upto < d->kept.size() && d->kept[upto].serial < before) ++upto;
    if (upto == d->explained) return false;

    // Where each reading puts the device after them. Steps start where the
    // pointer was; the server keeps the pointer on the screen.
    guess as_positions, as_steps;
    if (d->kept_from) as_steps = {d->kept_from->first, d->kept_from->second};
    for (size_t i = d->explained; i < upto; ++i) {
        const event& e = d->kept[i];
        if (e.x) {
            as_positions.x = clamp_x(*e.x);
            as_steps.x = e.own ? as_positions.x : as_steps.x ? std::optional(clamp_x(*as_steps.x + *e.x)) : std::nullopt;
        }
        if (e.y) {
            as_positions.y = clamp_y(*e.y);
            as_steps.y = e.own ? as_positions.y : as_steps.y ? std::optional(clamp_y(*as_steps.y + *e.y)) : std::nullopt;
        }
    }
    const bool positions = as_positions.explains(x, y), steps = as_steps.explains(x, y);
    std::optional<reading> r;
    if (positions != steps)
        r = positions ? reading::positions : reading::steps;
    else if (!positions && d->type == input_device::kind::unchecked)
        // Something else moved the pointer meanwhile; a device that sent
        // positions would have been put at them.
        r = reading::steps;
    if (!r && d->type == input_device::kind::xtest) {
        const auto other = std::find_if(d->kept.begin(), d->kept.end(), [](const event& e) { return !e.own; });
        if (d->decided && other != d->kept.end() && !beyond_window(other->motion_ms, d->decided_ms))
            // The other client's motions just before were told: these
            // go on as those did.
            r = d->decided;
        else if (sweeps_either_way(*d, upto, place{x, y}, now_ms))
            // The viewer's place came last, but whatever the other client
            // sent was a person's sweep.
            r = reading::positions;
    }
    if (!r) {
        trail_.pointer = place{x, y};
        // Both explain it (steps from the corner, or the viewer's place
        // came last): a later motion decides.
        d->kept_from = place{x, y};
        d->explained = upto;
        if (d->type == input_device::kind::xtest) {
            drop_stale(*d, d->kept.back().motion_ms);
            undecided_ = undecided_ || d->explained > 0;
        }
        return false;
    }
    if (d->type == input_device::kind::xtest) {
        d->decided = r;
        for (const event& e : d->kept)
            if (!e.own) d->decided_ms = e.motion_ms;
    }
    count_kept(*d, *r, upto, place{x, y}, now_ms);
    if (d->type == input_device::kind::unchecked)
        d->type = *r == reading::steps ? input_device::kind::steps : input_device::kind::positions;
    return true;
}

bool person_motion::sweeps_either_way(const device& d, size_t upto, const place& at, uint32_t now_ms) const {
    // Each reading counted on copies of the device and the trail.
    for (const reading r : {reading::positions, reading::steps}) {
        device trial_device = d;
        trail trial = trail_;
        trial.window.set_quiet(true);
        const uint64_t before = trial.window.sweeps();
        count_all(trial_device, trial, r, d.kept, upto, at, now_ms);
        if (trial.window.sweeps() == before) return false;
    }
    return true;
}

void person_motion::drop_stale(device& d, uint32_t newest_ms) {
    // Another client's motions that no check could tell, once a motion
    // comes more than the window after the newest of them: no later answer
    // will tell them. Together, as any of them can make a sweep with those
    // after it.
    uint32_t newest_doubt = 0;
    bool doubt = false;
    for (size_t i = 0; i < d.explained; ++i) {
        if (d.kept[i].own) continue;
        newest_doubt = d.kept[i].motion_ms;
        doubt = true;
    }
    if (!doubt || beyond_window(newest_ms, newest_doubt))
        while (d.explained > 0) forget_front(d);
    if (std::none_of(d.kept.begin(), d.kept.end(), [](const event& e) { return !e.own; })) {
        // The viewer's places kept: the pointer went on to the last of them,
        // unless another device stepped since.
        if (!d.kept.empty()) {
            const event& e = d.kept.back();
            if (!trail_.last_step_ms || static_cast<int32_t>(e.motion_ms - *trail_.last_step_ms) >= 0) {
                trail_.pointer = place{clamp_x(*e.x), clamp_y(*e.y)};
                d.last_x = e.x;
                d.last_y = e.y;
            }
        }
        d.kept.clear();
        d.explained = 0;
        d.kept_from.reset();
        d.started_from.reset();
    }
}

void person_motion::expire(uint32_t newest_ms) {
    // At every motion, whatever device it is from: a doubt ends by time.
    undecided_ = false;
    for (device& d : devices_) {
        if (d.type != input_device::kind::xtest || d.explained == 0) continue;
        drop_stale(d, newest_ms);
        undecided_ = undecided_ || d.explained > 0;
    }
}

bool person_motion::in_doubt() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const device& d) {
        return d.type == input_device::kind::xtest &&
               std::any_of(d.kept.begin(), d.kept.end(), [](const event& e) { return !e.own; });
    });
}

void person_motion::count_kept(device& d, reading r, size_t upto, const place& at, uint32_t now_ms) {
    const std::deque<event> kept = std::move(d.kept);
    d.kept.clear();
    count_all(d, trail_, r, kept, upto, at, now_ms);
    d.explained = 0;
    d.kept_from.reset();
    d.started_from.reset();
}

void person_motion::count_all(device& d, trail& t, reading r, const std::deque<event>& kept, size_t upto,
                              const place& at, uint32_t now_ms) const {
    t.pointer = d.started_from;
    for (size_t i = 0; i < kept.size(); ++i) {
        // The server's answer says where the pointer was after the first
        // `upto`; the rest move it on from there.
        if (i == upto) t.pointer = at;
        count(d, t, r, kept[i], now_ms);
    }
    if (upto == kept.size()) t.pointer = at;
}

void person_motion::waiting(std::vector<int32_t>& ids) const {
    ids.clear();
    for (const device& d : devices_)
        if (d.explained < d.kept.size()) ids.push_back(d.info.id);
    // An answer would pass places over that stand in the way (a motion came
    // out of its turn, or the record is full), or end a lost count, or the
    // driver awaits an answer or gave one up: the XTest pointer is asked.
    const bool pass_over_due = waiting_ > 0 && front().number < processed_ && (out_of_turn_ || full());
    if (!pass_over_due && !(lost_ && processed_ >= lost_sent_) && !awaiting_ && !answer_late_)
        return;
    for (const device& d : devices_) {
        if (d.type != input_device::kind::xtest || !d.info.at_x || !d.info.at_y) continue;
        if (std::find(ids.begin(), ids.end(), d.info.id) == ids.end()) ids.push_back(d.info.id);
        return;
    }
}

double person_motion::to_pixels_x(const input_device& d, double v) const {
    if (d.min_x >= d.max_x || width_ <= 0) return v;
    return (v - d.min_x) * width_ / (d.max_x - d.min_x);
}

double person_motion::to_pixels_y(const input_device& d, double v) const {
    if (d.min_y >= d.max_y || height_ <= 0) return v;
    return (v - d.min_y) * height_ / (d.max_y - d.min_y);
}

double person_motion::clamp_x(double v) const { return width_ > 0 ? std::clamp(v, 0.0, width_ - 1.0) : v; }

double person_motion::clamp_y(double v) const { return height_ > 0 ? std::clamp(v, 0.0, height_ - 1.0) : v; }

void person_motion::count(device& d, trail& t, reading r, const event& e, uint32_t now_ms) const {
    if (e.own) {
        // The viewer put the pointer there: positions go on from it.
        d.last_x = e.x;
        d.last_y = e.y;
        t.pointer = place{clamp_x(*e.x), clamp_y(*e.y)};
        return;
    }
    double dx = 0, dy = 0;
    if (r == reading::steps) {
        dx = e.x.value_or(0);
        dy = e.y.value_or(0);
        if (t.pointer) {
            const place to{clamp_x(t.pointer->first + dx), clamp_y(t.pointer->second + dy)};
            // XTest's steps move the pointer as they are, up to the screen's
            // edge: the path is where the server put it. A mouse's are how
            // far the hand moved, before the server's acceleration.
            if (d.info.type == input_device::kind::xtest) {
                dx = to.first - t.pointer->first;
                dy = to.second - t.pointer->second;
            }
            t.pointer = to;
        }
    } else {
        // Kept in the device's own values, so a new screen size scales
        // both ends alike; measured where the server puts the pointer, on
        // the screen.
        std::optional<double> px, py;
        if (e.x) {
            px = clamp_x(to_pixels_x(d.info, *e.x));
            if (d.last_x) dx = *px - clamp_x(to_pixels_x(d.info, *d.last_x));
            d.last_x = e.x;
        }
        if (e.y) {
            py = clamp_y(to_pixels_y(d.info, *e.y));
            if (d.last_y) dy = *py - clamp_y(to_pixels_y(d.info, *d.last_y));
            d.last_y = e.y;
        }
        if (t.pointer || (px && py))
            t.pointer = place{px.value_or(t.pointer ? t.pointer->first : 0), py.value_or(t.pointer ? t.pointer->second : 0)};
    }
    step(t, dx, dy, e.motion_ms, now_ms);
}

void person_motion::step(trail& t, double dx, double dy, uint32_t motion_ms, uint32_t now_ms) const {
    // After a rest longer than the window nothing before counts: the path
    // starts again at the origin.
    const bool rested = t.last_step_ms && motion_ms - *t.last_step_ms > mouse_activity::window_ms;
    t.last_step_ms = motion_ms;
    if (rested) t.x = t.y = 0;
    const auto point = [&t] {
        return pelk_abi::Point{static_cast<int32_t>(std::lround(t.x)), static_cast<int32_t>(std::lround(t.y))};
    };
    const pelk_abi::Point from = point();
    t.x += dx;
    t.y += dy;
    if (!std::isfinite(t.x) || !std::isfinite(t.y) || std::abs(t.x) > path_limit || std::abs(t.y) > path_limit) {
        t.x = t.y = 0;
        t.window.forget();
        return;
    }
    t.window.add_step(from, point(), motion_ms, now_ms);
}

} // namespace kavu_linux
