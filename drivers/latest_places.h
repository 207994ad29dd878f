#pragma once
// The number of the latest place the driver sent at each pixel. The places
// waiting are those numbered from the record's front on, so a pixel has a
// place waiting when its latest number is at or after the front's: taking
// a place off the front changes nothing here, and an honest place costs
// one entry, with no allocation. Open addressing with linear probing in
// slots allocated once; entries are never taken out one by one: the caller
// clears the table and enters its waiting places again once `most` pixels
// are entered, which keeps the slots at most half full.
//
// The viewer picks the pixels: each is placed by a mix of the whole pixel
// with a seed drawn when the table is made, so that no choice of pixels
// makes long runs, whatever the screen's width.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/random.h>

namespace kavu_linux {

class latest_places {
public:
    // A seed of the system's randomness.
    explicit latest_places(size_t most) : latest_places(most, fresh_seed()) {}
    // Tests: a seed of their own, for runs that repeat.
    latest_places(size_t most, uint64_t seed) : most_(most), seed_(seed) {
        size_t n = group;
        while (n < 2 * most) n *= 2;
        lines_.resize(n / group);
        mask_ = n - 1;
        int bits = 0;
        while ((size_t{1} << bits) < n / group) ++bits;
        // A shift by 64 is undefined: a table of one group takes no bits.
        shift_ = bits;
    }

    // (x, y) was sent as place `number`, later than any entered before.
    // Ignored once `most` pixels are entered (full() says so first).
    void enter(int32_t x, int32_t y, uint64_t number) {
        slot& s = at(find(x, y));
        if (s.after == 0) {
            if (used_ >= most_) return;
            s.x = x;
            s.y = y;
            ++used_;
        }
        s.after = number + 1;
    }
    std::optional<uint64_t> latest(int32_t x, int32_t y) const {
        const slot& s = at(find(x, y));
        if (s.after == 0) return std::nullopt;
        return s.after - 1;
    }
    bool full() const { return used_ >= most_; }
    void clear() {
        if (used_ == 0) return;
        for (line& l : lines_)
            for (slot& s : l.slots) s.after = 0;
        used_ = 0;
    }
    // Slots looked at to find (x, y): tests bound the runs with it.
    size_t probes(int32_t x, int32_t y) const {
        size_t n = 1;
        for (size_t i = home_of(x, y); !ends_run(i, x, y); i = (i + 1) & mask_) ++n;
        return n;
    }

private:
    struct slot {
        int32_t x = 0, y = 0;
        uint64_t after = 0;  // the latest number plus one; 0: empty
    };
    // Pixels side by side in a row share a group of slots, a cache line, so
    // a drag's places share lines; the groups are spread over the table.
    static constexpr size_t group = 4;
    struct alignas(64) line {
        slot slots[group];
    };
    slot& at(size_t i) { return lines_[i / group].slots[i % group]; }
    const slot& at(size_t i) const { return lines_[i / group].slots[i % group]; }
    bool ends_run(size_t i, int32_t x, int32_t y) const {
        const slot& s = at(i);
        return s.after == 0 || (s.x == x && s.y == y);
    }

    static uint64_t fresh_seed() {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
        // No randomness yet (early boot): the clock still differs from run
        // to run.
        return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u;
    }
    size_t home_of(int32_t x, int32_t y) const {
        // The whole group's number, seeded, through a full 64-bit mix; the
        // high bits place it.
        uint64_t k = (uint64_t{static_cast<uint32_t>(y)} << 32 | static_cast<uint32_t>(x) / group) ^ seed_;
        k = (k ^ (k >> 30)) * 0xBF58476D1CE4E5B9u;
        k = (k ^ (k >> 27)) * 0x94D049BB133111EBu;
        k ^= k >> 31;
        const size_t home = shift_ == 0 ? 0 : static_cast<size_t>(k >> (64 - shift_));
        return home * group + static_cast<uint32_t>(x) % group;
    }
    // The slot holding (x, y), or the empty one that ends its run.
    size_t find(int32_t x, int32_t y) const {
        size_t i = home_of(x, y);
        while (!ends_run(i, x, y)) i = (i + 1) & mask_;
        return i;
    }

    const size_t most_;
    const uint64_t seed_;
    std::vector<line> lines_;
    size_t mask_ = 0;
    int shift_ = 0;
    size_t used_ = 0;
};

} // namespace kavu_linux
