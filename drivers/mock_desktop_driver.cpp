/*
 * Serves a desktop whose monitors exist only as system configuration values: each monitor's width,
 * height and offset_y are read once when the driver is allocated, and its colour text at every
 * grab. usable_monitors filters the configured names, side_by_side gives the survivors x
 * positions, mock_frame lays them out for the opened name and paints them, and
 * mock_desktop_driver_impl hands that one frame out at each grab_frame. open_device must come
 * first: before it, get_info returns false and grab_frame throws. A global flag, read at
 * open_device, picks between two frame layouts, and the same side-by-side placement backs
 * get_mock_monitors.
 */
#include "drivers/mock_desktop_driver.h"

#include "KAVU/desktop_frame.h"
#include "KAVU/region.h"
#include "flag/item.h"
#include "pelk/config.h"
#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/number_ranges.h"
#include "pelk/strings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace kavu_linux {

namespace {

constexpr const char* mock_driver_folder = "Mock KAVU Desktop Driver";

const pelk::logger mock_log("mock_desktop_driver");
flag::item unified_layout_flag("2025-03-20 LIB-1535 unify mock desktop driver behaviour with other drivers", false);

std::string monitor_key(const std::string& monitor, const char* value) {
    return std::string(mock_driver_folder) + "/" + monitor + "/" + value;
}

std::string read_value(const std::string& monitor, const char* value) {
    return pelk::get_config_string_ex(pelk::config_system, monitor_key(monitor, value));
}

// Each monitor starts where the bounding box of those before it ends.
// Monitors that would end beyond the 32-bit desktop coordinates are left
// out, so that a huge configured width cannot wrap a position.
std::vector<kavu::monitor_description> side_by_side(const std::vector<mock_monitor>& monitors) {
    std::vector<kavu::monitor_description> placed;
    // right is 64-bit so that adding a width up to INT32_MAX cannot overflow; widths 1920 and 1280
    // give x 0 and 1920 and leave right at 3200.
    int64_t right = 0;
    for (const mock_monitor& m : monitors) {
        const int64_t end = right + m.width;
        // A skipped monitor does not advance right, so a later, narrower one can still be placed.
        if (end > INT32_MAX) continue;
        // The top edge is the monitor's own offset_y, not tied to its neighbours.
        placed.push_back({m.name, {static_cast<int32_t>(right), m.offset_y, m.width, m.height}});
        right = end;
    }
    return placed;
}

pelk_abi::Rect bounds_of(const std::vector<pelk_abi::Rect>& rects) {
    kavu::Region r;
    for (const auto& rect : rects) r.add_rect(rect);
    return r.bounds();
}

std::vector<mock_monitor> usable_monitors(const std::vector<std::string>& names) {
    std::vector<mock_monitor> usable;
    for (const auto& name : names) {
        mock_monitor m;
        if (read_mock_monitor(name, m)) usable.push_back(std::move(m));
    }
    return usable;
}

// The parsed number becomes one pixel value, truncated to its low 32 bits.
uint32_t colour_value(const std::string& field) {
    uint64_t v = 0;
    pelk::parse_number(field, v);
    return static_cast<uint32_t>(v);
}

// Pixels painted from the configuration alone. The encoder reads it between
// grabs on the same task thread that paints it.
class mock_frame final : public kavu::desktop_frame {
public:
    // name "" shows every monitor.
    mock_frame(const std::vector<mock_monitor>& monitors, const std::string& name, bool unified)
        : unified_(unified) {
        std::vector<kavu::monitor_description> taken;
        // Unified: every monitor keeps its side-by-side place and gets a region, but only the
        // shown ones are flagged 1, and the frame is the bounding box of the shown ones; monitors
        // 1920 and 1280 wide give a 3200-wide frame for name "" and a 1280-wide one for the
        // second's name.
        if (unified_) {
            taken = side_by_side(monitors);
            std::vector<pelk_abi::Rect> selected;
            for (const auto& m : taken) {
                const bool shown = name.empty() || name == m.name;
                regions.regions.push_back({m.rect, static_cast<uint8_t>(shown ? 1 : 0)});
                regions.names.push_back(m.name);
                if (shown) selected.push_back(m.rect);
                // origin_ is set only when a name is given; paint subtracts it to turn desktop
                // positions into frame positions.
                if (name == m.name) origin_ = {m.rect.x, m.rect.y};
            }
            selected_bounds_ = bounds_of(selected);
            regions_changed = true;
            width = selected_bounds_.w;
            height = selected_bounds_.h;
        } else {
            // An empty name places all monitors side by side; a given name keeps only that
            // monitor, moved to 0,0 so its offset_y is dropped, and an unknown name leaves no
            // region.
            if (name.empty()) {
                taken = side_by_side(monitors);
            } else {
                for (const mock_monitor& m : monitors)
                    if (m.name == name) taken.push_back({m.name, {0, 0, m.width, m.height}});
            }
            std::vector<pelk_abi::Rect> rects;
            for (const auto& m : taken) {
                regions.regions.push_back({m.rect, 0});
                regions.names.push_back(m.name);
                rects.push_back(m.rect);
            }
            // The rows above the highest monitor belong to the frame; a
            // usable monitor's bottom edge fits 32 bits.
            const pelk_abi::Rect box = bounds_of(rects);
            width = box.w;
            // Offsets 50 and 100 with heights 1080 give box.y 50 and box.h 1130, so height is
            // 1180, the bottom of the lower monitor.
            height = box.y + box.h;
        }
        // One uint32_t per pixel, zeroed, rows packed one after the other.
        pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
        // One entry per region, empty until that region is first painted, so each region paints at
        // its first grab with parsable colour text.
        last_colours_.resize(regions.regions.size());
    }

    uint8_t* pixels(int32_t& stride) override {
        stride = width * pixel_format.bpp / 8;
        return reinterpret_cast<uint8_t*>(pixels_.data());
    }

    // Paints every monitor whose colour text changed since it was last
    // painted, and reports it as changed.
    void paint() {
        clear();
        for (size_t i = 0; i < regions.regions.size(); ++i) {
            pelk_abi::Rect r = regions.regions[i].rect;
            if (unified_) {
                if (!regions.regions[i].flag) continue;
                r.x -= origin_.x;
                r.y -= origin_.y;
                // Brings the shown monitors up to row 0: with name "" and offsets 50 and 100,
                // selected_bounds_.y is 50 and rows 50 and 100 become 0 and 50; a named monitor is
                // already at row 0 after the origin shift.
                if (r.y > 0) r.y -= selected_bounds_.y;
            }
            const std::string text = read_value(regions.names[i], "color");
            // Unchanged text means the pixels are already right, so nothing is painted or
            // reported.
            if (last_colours_[i] && *last_colours_[i] == text) continue;
            std::vector<std::string> fields;
            pelk::split_all(fields, text, ',');
            if (fields.size() == 1) {
                fill(r, colour_value(fields[0]));
            } else if (fields.size() == 4) {
                const int32_t half_w = r.w / 2, half_h = r.h / 2;
                fill({r.x + half_w, r.y, half_w, half_h}, colour_value(fields[0]));
                fill({r.x, r.y, half_w, half_h}, colour_value(fields[1]));
                fill({r.x, r.y + half_h, half_w, half_h}, colour_value(fields[2]));
                fill({r.x + half_w, r.y + half_h, half_w, half_h}, colour_value(fields[3]));
            } else {
                continue;  // read again at the next grab
            }
            last_colours_[i] = text;
            kavu::Region changed(r);
            // Reported even when fill skipped a rectangle not wholly inside the frame; the clip
            // keeps the report within width and height.
            changed.intersect_rect({0, 0, width, height});
            add_changed(changed);
        }
    }

private:
    bool inside(const pelk_abi::Rect& r) const {
        // 64-bit sums keep x + w from overflowing near INT32_MAX; a rectangle only partly inside
        // fails and is not painted at all.
        return r.x >= 0 && r.y >= 0 && r.w >= 0 && r.h >= 0 && static_cast<int64_t>(r.x) + r.w <= width &&
               static_cast<int64_t>(r.y) + r.h <= height;
    }

    void fill(const pelk_abi::Rect& r, uint32_t value) {
        if (!inside(r)) return;
        for (int32_t y = r.y; y < r.y + r.h; ++y) {
            // Row y starts y * width values in, since pixels_ is packed row by row.
            auto row = pixels_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y) * width + r.x);
            std::fill(row, row + r.w, value);
        }
    }

    const bool unified_;  // the layout LIB-1535 asks for
    std::vector<uint32_t> pixels_;
    std::vector<std::optional<std::string>> last_colours_;  // per region
    pelk_abi::Point origin_;                                 // of the monitor named at the opening
    pelk_abi::Rect selected_bounds_{0, 0, -1, -1};
};

class mock_desktop_driver_impl final : public kavu::desktop_driver {
public:
    explicit mock_desktop_driver_impl(std::vector<mock_monitor> monitors) : monitors_(std::move(monitors)) {}

    void open_device(const std::string& name) override {
        // Each open builds a fresh frame from the monitors read at allocation, so remembered
        // colours are gone and every shown region repaints at the next grab.
        frame_ = pelk::make_refc<mock_frame>(monitors_, name, unified_layout_flag.get());
        mock_log.log(pelk::runtime_format("frame: %1%x%2%")
                         .add(std::to_string(frame_.get()->width))
                         .add(std::to_string(frame_.get()->height))
                         .str());
    }

    // The area always starts at 0,0 and has the frame's size, whichever monitor is selected.
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override {
        if (!frame_) return false;
        if (area) *area = {0, 0, frame_.get()->width, frame_.get()->height};
        if (format) *format = frame_.get()->pixel_format;
        return true;
    }

    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t, const pelk_abi::Rect&) override {
        if (!frame_) throw pelk::exception("get");
        // The same frame object comes back every time; its pixels change in place.
        frame_.get()->paint();
        return pelk::refc_obj<kavu::desktop_frame>(frame_);
    }

    bool local_mouse_activity() override { return false; }
    void clipboard_event(const std::string&) override {}
    void mouse_event(int32_t, const pelk_abi::Point&) override {}
    void key_event(bool, int32_t, uint32_t) override {}

private:
    const std::vector<mock_monitor> monitors_;  // usable ones, in the order asked for
    pelk::refc_obj<mock_frame> frame_;
};

} // namespace

bool mock_monitor_names(std::vector<std::string>& names) {
    names.clear();
    pelk::get_config_subkeys(pelk::config_system, mock_driver_folder, names);
    // Sorting makes the left-to-right order of side_by_side follow the names, so "B" comes before
    // "a".
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    return !names.empty();
}

bool read_mock_monitor(const std::string& name, mock_monitor& out) {
    out.name = name;
    out.width = pelk::string_to_int(read_value(name, "width"));
    out.height = pelk::string_to_int(read_value(name, "height"));
    // The right edge is checked later by side_by_side, against the monitors placed before this
    // one.
    out.offset_y = pelk::string_to_int(read_value(name, "offset_y"));
    // The bottom edge must stay within the 32-bit desktop coordinates.
    return out.width > 0 && out.height > 0 && out.offset_y >= 0 &&
           static_cast<int64_t>(out.offset_y) + out.height <= INT32_MAX;
}

pelk::refc_obj<kavu::desktop_driver> alloc_mock_desktop_driver(const std::vector<std::string>& names) {
    // Geometry is fixed here; only the colours are read again later.
    return pelk::refc_obj<kavu::desktop_driver>(
        pelk::make_refc<mock_desktop_driver_impl>(usable_monitors(names)));
}

} // namespace kavu_linux

namespace kavu {

bool get_mock_monitors(std::vector<monitor_description>& monitors) {
    std::vector<std::string> names;
    kavu_linux::mock_monitor_names(names);
    // Appends without clearing monitors; true when this call added at least one, which may be
    // fewer than the usable ones if side_by_side left some out.
    const auto placed = kavu_linux::side_by_side(kavu_linux::usable_monitors(names));
    monitors.insert(monitors.end(), placed.begin(), placed.end());
    return !placed.empty();
}

} // namespace kavu
