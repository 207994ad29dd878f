#pragma once
// The monitors of a shared desktop, and the value-stack forms of the
// geometry records (a pop takes the last value pushed).

#include "pelk/abi_geometry.h"

#include <cstdint>
#include <string>
#include <vector>

class netbuf;

namespace kavu {

struct desktop_region {
    pelk_abi::Rect rect;
    uint8_t flag = 0;  // set: part of the streamed picture
};

struct desktop_regions {
    std::vector<desktop_region> regions;
    std::vector<std::string> names;  // paired with regions by position, when sent

    // Compares the regions only (rectangles and flags, in order).
    bool equals(const desktop_regions& other) const;
    // Bounding rectangle of all regions; (0, 0, 0, 0) when there are none.
    pelk_abi::Rect bounds() const;
    // The same over the flagged regions.
    pelk_abi::Rect flagged_bounds() const;
};

// Pushed y then x; popped x then y.
void push_point(netbuf& p, const pelk_abi::Point& point);
void pop_point(netbuf& p, pelk_abi::Point& point);
// Pushed h, w, y, x; popped x, y, w, h.
void push_rect(netbuf& p, const pelk_abi::Rect& rect);
void pop_rect(netbuf& p, pelk_abi::Rect& rect);
// The flag as a boolean, then the rectangle.
void push_desktop_region(netbuf& p, const desktop_region& region);
void pop_desktop_region(netbuf& p, desktop_region& region);

// The same over std::string packets.
void push_point(std::string& p, const pelk_abi::Point& point);
void pop_point(std::string& p, pelk_abi::Point& point);
void push_rect(std::string& p, const pelk_abi::Rect& rect);
void pop_rect(std::string& p, pelk_abi::Rect& rect);
void push_desktop_region(std::string& p, const desktop_region& region);
void pop_desktop_region(std::string& p, desktop_region& region);

} // namespace kavu
