#pragma once
// How many of the viewer's waiting places are at each pixel. Open
// addressing with linear probing in slots allocated once, so that counting
// a place costs no allocation; an entry removed moves the entries after it
// back (no tombstones), so a lookup never walks more than the run its key
// hashes into. Holds at most `most` distinct places, in twice as many
// slots.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavu_linux {

class place_counts {
public:
    explicit place_counts(size_t most) {
        size_t n = 2;
        while (n < 2 * most) n *= 2;
        slots_.resize(n);
        mask_ = n - 1;
        while ((size_t{1} << bits_) < n) ++bits_;
    }

    // Adds one at (x, y); a distinct place beyond `most` is not counted.
    void add(int32_t x, int32_t y) {
        slot& s = slots_[find(x, y)];
        if (s.count == 0) {
            if (used_ + 1 >= slots_.size()) return;
            s.x = x;
            s.y = y;
            ++used_;
        }
        ++s.count;
    }
    // Takes one away at (x, y), if any is there.
    void remove(int32_t x, int32_t y) {
        size_t i = find(x, y);
        if (slots_[i].count == 0 || --slots_[i].count > 0) return;
        --used_;
        // Later entries of the run whose home is not between the hole and
        // them move back into it.
        for (size_t j = (i + 1) & mask_; slots_[j].count != 0; j = (j + 1) & mask_) {
            const size_t home = home_of(slots_[j].x, slots_[j].y);
            const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            slots_[j].count = 0;
            i = j;
        }
    }
    uint32_t count(int32_t x, int32_t y) const { return slots_[find(x, y)].count; }
    bool empty() const { return used_ == 0; }
    void clear() {
        if (used_ == 0) return;
        for (slot& s : slots_) s.count = 0;
        used_ = 0;
    }

private:
    // Twelve bytes, so that the table for the record's 4,096 places fits
    // in 96 KB.
    struct slot {
        int32_t x = 0, y = 0;
        uint32_t count = 0;  // 0: empty
    };
    size_t home_of(int32_t x, int32_t y) const {
        // Fibonacci hashing of the pair: neighbouring pixels spread over
        // the table.
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)) & mask_;
    }
    // The slot holding (x, y), or the empty one that ends its run.
    size_t find(int32_t x, int32_t y) const {
        size_t i = home_of(x, y);
        while (slots_[i].count != 0 && (slots_[i].x != x || slots_[i].y != y)) i = (i + 1) & mask_;
        return i;
    }

    std::vector<slot> slots_;
    size_t mask_ = 0;
    int bits_ = 1;
    size_t used_ = 0;
};

} // namespace kavu_linux
