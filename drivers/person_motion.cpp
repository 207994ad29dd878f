#include "drivers/person_motion.h"

#include <algorithm>
#include <cmath>

namespace kavu_linux {

namespace {
// Far beyond any screen: the path starts again rather than lose precision.
constexpr double path_limit = 1e9;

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
    if (pointer) pointer_ = pointer;
    std::vector<device> next;
    for (const input_device& info : devices) {
        if (next.size() == max_devices) break;
        device d{info, info.type, info.at_x, info.at_y, {}, {}, 0};
        // The same device listed again keeps what its events taught.
        if (device* old = find(info.id); old && old->info.same_as(info)) {
            d.type = old->type;
            d.last_x = old->last_x;
            d.last_y = old->last_y;
            d.kept = std::move(old->kept);
            d.kept_from = old->kept_from;
            d.explained = old->explained;
        }
        next.push_back(std::move(d));
    }
    devices_ = std::move(next);
}

void person_motion::set_screen(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
}

void person_motion::sent(double x, double y) {
    if (sent_.size() == max_sent) {
        sent_.pop_front();
        ++sent_dropped_;
    }
    sent_.emplace_back(x, y);
}

std::optional<input_device::kind> person_motion::kind_of(int32_t id) const {
    const device* d = find(id);
    if (!d) return std::nullopt;
    return d->type;
}

bool person_motion::own_place(const std::optional<double>& x, const std::optional<double>& y) {
    // The driver's motions name both axes.
    if (!x || !y) return false;
    const place p{*x, *y};
    // In their turn; one that never came (its connection broke) is passed
    // over by the next that does. Only the first few are looked through,
    // so a flood of other clients' motion costs little each.
    const auto end = sent_.begin() + static_cast<std::ptrdiff_t>(std::min(sent_.size(), max_passed_over));
    const auto it = std::find(sent_.begin(), end, p);
    if (it != end) {
        sent_.erase(sent_.begin(), it + 1);
        return true;
    }
    if (sent_dropped_ > 0) {
        --sent_dropped_;
        return true;
    }
    return false;
}

void person_motion::keep(device& d, const event& e) {
    if (d.kept.empty()) {
        d.kept_from = pointer_;
        d.explained = 0;
        // Positions are measured from where the pointer was.
        if (d.info.type == input_device::kind::xtest || !d.last_x || !d.last_y) {
            if (pointer_) {
                d.last_x = pointer_->first;
                d.last_y = pointer_->second;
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
        d.kept.pop_front();
        if (d.explained > 0)
            --d.explained;
        else
            d.kept_from.reset();  // where the rest started is lost with it
    }
    d.kept.push_back(e);
}

person_motion::seen person_motion::motion(int32_t id, std::optional<double> x, std::optional<double> y,
                                          unsigned long serial, uint32_t motion_ms, uint32_t now_ms) {
    device* d = find(id);
    if (!d) return seen::unknown;
    if (!x && !y) return seen::ignored;
    switch (d->type) {
    case input_device::kind::xtest:
        if (own_place(x, y)) {
            if (d->kept.empty())
                pointer_ = place{clamp_x(*x), clamp_y(*y)};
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
        count(*d, reading::steps, {x, y, serial, motion_ms, false}, now_ms);
        return seen::counted;
    case input_device::kind::positions:
        count(*d, reading::positions, {x, y, serial, motion_ms, false}, now_ms);
        return seen::counted;
    }
    return seen::ignored;
}

bool person_motion::check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms) {
    device* d = find(id);
    if (!d || (d->type != input_device::kind::unchecked && d->type != input_device::kind::xtest)) return false;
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
    if (!r && d->type == input_device::kind::xtest && sweeps_either_way(*d, now_ms)) {
        // The viewer's place came last, but whatever the other client sent
        // was a person's sweep.
        r = reading::positions;
    }
    if (!r) {
        pointer_ = place{x, y};
        // Both explain it (steps from the corner, or the viewer's place
        // came last): a later motion decides.
        d->kept_from = place{x, y};
        d->explained = upto;
        if (d->type == input_device::kind::xtest) drop_stale(*d);
        return false;
    }
    count_kept(*d, *r, upto, place{x, y}, now_ms);
    if (d->type == input_device::kind::unchecked)
        d->type = *r == reading::steps ? input_device::kind::steps : input_device::kind::positions;
    return true;
}

bool person_motion::sweeps_either_way(device& d, uint32_t now_ms) {
    // Each reading counted on a copy of the path, which is then put back.
    const double path_x = path_x_, path_y = path_y_;
    const std::optional<uint32_t> last_step_ms = last_step_ms_;
    const std::optional<place> pointer = pointer_;
    const std::optional<double> last_x = d.last_x, last_y = d.last_y;
    const mouse_activity window = window_;
    bool every = true;
    for (const reading r : {reading::positions, reading::steps}) {
        const uint64_t before = window_.sweeps();
        window_.set_quiet(true);
        for (const event& e : d.kept) count(d, r, e, now_ms);
        every = every && window_.sweeps() != before;
        path_x_ = path_x;
        path_y_ = path_y;
        last_step_ms_ = last_step_ms;
        pointer_ = pointer;
        d.last_x = last_x;
        d.last_y = last_y;
        window_ = window;
    }
    return every;
}

void person_motion::drop_stale(device& d) {
    // Another client's motions that no check could tell, older than the
    // window before the newest: they can no longer make a sweep with it.
    const uint32_t newest = d.kept.back().motion_ms;
    while (d.explained > 0 && newest - d.kept.front().motion_ms > mouse_activity::window_ms) {
        const event& e = d.kept.front();
        if (e.own) {
            d.last_x = e.x;
            d.last_y = e.y;
        }
        d.kept.pop_front();
        --d.explained;
    }
    if (std::none_of(d.kept.begin(), d.kept.end(), [](const event& e) { return !e.own; })) {
        d.kept.clear();
        d.explained = 0;
        d.kept_from.reset();
    }
}

bool person_motion::in_doubt() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const device& d) {
        return d.type == input_device::kind::xtest &&
               std::any_of(d.kept.begin(), d.kept.end(), [](const event& e) { return !e.own; });
    });
}

void person_motion::count_kept(device& d, reading r, size_t upto, const place& at, uint32_t now_ms) {
    std::deque<event> kept = std::move(d.kept);
    d.kept.clear();
    d.explained = 0;
    d.kept_from.reset();
    for (size_t i = 0; i < kept.size(); ++i) {
        // The server's answer says where the pointer was after the first
        // `upto`; the rest move it on from there.
        if (i == upto) pointer_ = at;
        count(d, r, kept[i], now_ms);
    }
    if (upto == kept.size()) pointer_ = at;
}

void person_motion::waiting(std::vector<int32_t>& ids) const {
    ids.clear();
    for (const device& d : devices_)
        if (d.explained < d.kept.size()) ids.push_back(d.info.id);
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

void person_motion::count(device& d, reading r, const event& e, uint32_t now_ms) {
    if (e.own) {
        // The viewer put the pointer there: positions go on from it.
        d.last_x = e.x;
        d.last_y = e.y;
        pointer_ = place{clamp_x(*e.x), clamp_y(*e.y)};
        return;
    }
    double dx = 0, dy = 0;
    if (r == reading::steps) {
        dx = e.x.value_or(0);
        dy = e.y.value_or(0);
        if (pointer_) pointer_ = place{clamp_x(pointer_->first + dx), clamp_y(pointer_->second + dy)};
    } else {
        // Kept in the device's own values, so a new screen size scales
        // both ends alike.
        std::optional<double> px, py;
        if (e.x) {
            px = to_pixels_x(d.info, *e.x);
            if (d.last_x) dx = *px - to_pixels_x(d.info, *d.last_x);
            d.last_x = e.x;
        }
        if (e.y) {
            py = to_pixels_y(d.info, *e.y);
            if (d.last_y) dy = *py - to_pixels_y(d.info, *d.last_y);
            d.last_y = e.y;
        }
        if (pointer_ || (px && py))
            pointer_ = place{clamp_x(px.value_or(pointer_ ? pointer_->first : 0)),
                             clamp_y(py.value_or(pointer_ ? pointer_->second : 0))};
    }
    step(dx, dy, e.motion_ms, now_ms);
}

void person_motion::step(double dx, double dy, uint32_t motion_ms, uint32_t now_ms) {
    // After a rest longer than the window nothing before counts: the path
    // starts again at the origin.
    const bool rested = last_step_ms_ && motion_ms - *last_step_ms_ > mouse_activity::window_ms;
    last_step_ms_ = motion_ms;
    if (rested) path_x_ = path_y_ = 0;
    const pelk_abi::Point from = path_point();
    path_x_ += dx;
    path_y_ += dy;
    if (!std::isfinite(path_x_) || !std::isfinite(path_y_) || std::abs(path_x_) > path_limit ||
        std::abs(path_y_) > path_limit) {
        path_x_ = path_y_ = 0;
        window_.forget();
        return;
    }
    window_.add_step(from, path_point(), motion_ms, now_ms);
}

pelk_abi::Point person_motion::path_point() const {
    return {static_cast<int32_t>(std::lround(path_x_)), static_cast<int32_t>(std::lround(path_y_))};
}

} // namespace kavu_linux
