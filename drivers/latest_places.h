#pragma once
// The number of the latest place the driver sent at each pixel. The places
// waiting are those numbered from the record's front on, so a pixel has a
// place waiting when its latest number is at or after the front's: taking
// a place off the front changes nothing here, and an honest place costs
// one entry, with no allocation. Open addressing with linear probing in
// slots allocated once; entries are never taken out one by one: the caller
// clears the table and enters its waiting places again once `most` pixels
// are entered, which keeps the slots at most half full.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kavu_linux {

class latest_places {
public:
    explicit latest_places(size_t most) : most_(most) {
        size_t n = 2;
        while (n < 2 * most) n *= 2;
        slots_.resize(n);
        mask_ = n - 1;
        while ((size_t{1} << bits_) < n) ++bits_;
    }

    // (x, y) was sent as place `number`, later than any entered before.
    // Ignored once `most` pixels are entered (full() says so first).
    void enter(int32_t x, int32_t y, uint64_t number) {
        slot& s = slots_[find(x, y)];
        if (s.after == 0) {
            if (used_ >= most_) return;
            s.x = x;
            s.y = y;
            ++used_;
        }
        s.after = number + 1;
    }
    std::optional<uint64_t> latest(int32_t x, int32_t y) const {
        const slot& s = slots_[find(x, y)];
        if (s.after == 0) return std::nullopt;
        return s.after - 1;
    }
    bool full() const { return used_ >= most_; }
    void clear() {
        if (used_ == 0) return;
        for (slot& s : slots_) s.after = 0;
        used_ = 0;
    }

private:
    struct slot {
        int32_t x = 0, y = 0;
        uint64_t after = 0;  // the latest number plus one; 0: empty
    };
    size_t home_of(int32_t x, int32_t y) const {
        // Rows spread over the table by Fibonacci hashing; the pixels of a
        // row lie side by side, so a path's places share cache lines.
        const uint32_t row = static_cast<uint32_t>(y) * 0x9E3779B1u;
        return static_cast<size_t>(row + static_cast<uint32_t>(x)) & mask_;
    }
    // The slot holding (x, y), or the empty one that ends its run.
    size_t find(int32_t x, int32_t y) const {
        size_t i = home_of(x, y);
        while (slots_[i].after != 0 && (slots_[i].x != x || slots_[i].y != y)) i = (i + 1) & mask_;
        return i;
    }

    const size_t most_;
    std::vector<slot> slots_;
    size_t mask_ = 0;
    int bits_ = 1;
    size_t used_ = 0;
};

} // namespace kavu_linux
