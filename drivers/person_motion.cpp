#include "drivers/person_motion.h"

#include <cmath>

namespace kavu_linux {

namespace {
// Far beyond any screen: the path starts again rather than lose precision.
constexpr double path_limit = 1e9;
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

void person_motion::set_devices(const std::vector<input_device>& devices) {
    std::vector<device> next;
    for (const input_device& info : devices) {
        if (next.size() == max_devices) break;
        device d{info, info.type, {}, {}, {}};
        // The same device listed again keeps what its events taught.
        if (device* old = find(info.id); old && old->info.type == info.type) {
            d.type = old->type;
            d.last_x = old->last_x;
            d.last_y = old->last_y;
            d.kept = std::move(old->kept);
        }
        next.push_back(std::move(d));
    }
    devices_ = std::move(next);
}

void person_motion::set_screen(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
}

std::optional<input_device::kind> person_motion::kind_of(int32_t id) const {
    const device* d = find(id);
    if (!d) return std::nullopt;
    return d->type;
}

person_motion::seen person_motion::motion(int32_t id, std::optional<double> x, std::optional<double> y,
                                          unsigned long serial, uint32_t motion_ms, uint32_t now_ms) {
    device* d = find(id);
    if (!d) return seen::unknown;
    if (d->type == input_device::kind::injected || (!x && !y)) return seen::ignored;
    const event e{x, y, serial, motion_ms};
    if (d->type == input_device::kind::unchecked) {
        if (d->kept.size() == max_unchecked) d->kept.pop_front();
        d->kept.push_back(e);
        return seen::check_needed;
    }
    count(*d, e, now_ms);
    return seen::counted;
}

bool person_motion::check(int32_t id, unsigned long before, double x, double y, uint32_t now_ms) {
    device* d = find(id);
    if (!d || d->type != input_device::kind::unchecked) return false;
    const event* last = nullptr;
    for (const event& e : d->kept)
        if (e.serial < before) last = &e;
    if (!last) return false;
    // Where the server put the device is its last values only when they
    // are positions; steps add up to a position far from each step.
    const bool positions = (!last->x || *last->x == x) && (!last->y || *last->y == y);
    d->type = positions ? input_device::kind::positions : input_device::kind::steps;
    for (const event& e : d->kept) count(*d, e, now_ms);
    d->kept.clear();
    return true;
}

std::vector<int32_t> person_motion::unchecked_waiting() const {
    std::vector<int32_t> ids;
    for (const device& d : devices_)
        if (d.type == input_device::kind::unchecked && !d.kept.empty()) ids.push_back(d.info.id);
    return ids;
}

double person_motion::to_pixels_x(const input_device& d, double v) const {
    if (d.min_x >= d.max_x || width_ <= 0) return v;
    return (v - d.min_x) * width_ / (d.max_x - d.min_x);
}

double person_motion::to_pixels_y(const input_device& d, double v) const {
    if (d.min_y >= d.max_y || height_ <= 0) return v;
    return (v - d.min_y) * height_ / (d.max_y - d.min_y);
}

void person_motion::count(device& d, const event& e, uint32_t now_ms) {
    double dx = 0, dy = 0;
    if (d.type == input_device::kind::steps) {
        dx = e.x.value_or(0);
        dy = e.y.value_or(0);
    } else {
        // A device's first position, or its first after a while elsewhere,
        // only says where it is.
        if (e.x) {
            const double px = to_pixels_x(d.info, *e.x);
            if (d.last_x) dx = px - *d.last_x;
            d.last_x = px;
        }
        if (e.y) {
            const double py = to_pixels_y(d.info, *e.y);
            if (d.last_y) dy = py - *d.last_y;
            d.last_y = py;
        }
    }
    // After a rest longer than the window nothing before counts: the path
    // starts again at the origin.
    const bool rested = last_step_ms_ && e.motion_ms - *last_step_ms_ > mouse_activity::window_ms;
    last_step_ms_ = e.motion_ms;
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
    window_.add_step(from, path_point(), e.motion_ms, now_ms);
}

pelk_abi::Point person_motion::path_point() const {
    return {static_cast<int32_t>(std::lround(path_x_)), static_cast<int32_t>(std::lround(path_y_))};
}

} // namespace kavu_linux
