#pragma once
// A set of screen pixels kept as banded, non-overlapping boxes.

#include "pelk/abi_geometry.h"

#include <cstdint>
#include <vector>

namespace kavu {

// Covers x1 <= x < x2 and y1 <= y < y2.
struct Box {
    int64_t x1 = 0;
    int64_t y1 = 0;
    int64_t x2 = 0;
    int64_t y2 = 0;

    friend bool operator==(const Box&, const Box&) = default;
};
static_assert(sizeof(Box) == 32);

// Banded form: boxes sorted by y1 then x1; boxes sharing a y1 form a band with
// one y2; bands never overlap; touching boxes of a band are joined and
// touching bands with equal spans are merged. That keeps wire listings short
// and their order fixed.
class Region {
public:
    Region();
    explicit Region(const pelk_abi::Rect& rect);
    Region(const Region& other);
    Region& operator=(const Region& other);
    // The moved-from region is empty, without a box array until it grows.
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    virtual ~Region();

    void assign(const Region& other);
    void swap(Region& other) noexcept;
    void clear();

    // An invalid rectangle, or one without pixels, is ignored.
    void add_rect(const pelk_abi::Rect& rect);
    void add(const Region& other);
    void subtract(const Region& other);
    void intersect(const Region& other);
    // An invalid rectangle empties the region.
    void intersect_rect(const pelk_abi::Rect& rect);
    void translate(int32_t dx, int32_t dy);
    void translate(const pelk_abi::Point& delta) { translate(delta.x, delta.y); }

    bool not_empty() const { return count_ > 0; }
    bool is_empty() const { return count_ == 0; }
    bool equals(const Region& other) const;
    int64_t box_count() const { return count_; }
    const Box* boxes() const { return boxes_; }
    const Box& extents() const { return extents_; }
    // (0, 0, 0, 0) when empty.
    pelk_abi::Rect bounds() const;
    // Touching edges do not overlap; an invalid rectangle overlaps nothing.
    bool overlaps_rect(const pelk_abi::Rect& rect) const;

    // Lists the region as rectangles; bands top-down when y_ascending, boxes
    // left-to-right when x_ascending (copies list the far side of the move
    // first). A positive max_area cuts boxes into strips of at most that
    // many pixels. Returns true when the list is not empty.
    bool get_rects(std::vector<pelk_abi::Rect>& out, bool x_ascending, bool y_ascending,
                   int32_t max_area) const;

    // Keeps an update's rectangle count small: more than 4 boxes are widened
    // to a 12-pixel grid, then a 16-pixel one, within the bounding rectangle.
    void coarsen();
    // One rectangle per listed rectangle, extended outward to the grid of
    // step g and by one more step on every side (clamped at 0 near 0).
    static Region snap_to_grid(const Region& region, int32_t g);

    // A read-only view of a box list; a rectangle operand is a view of one box
    // on the stack, so it needs no allocation.
    struct view {
        const Box* boxes;
        int64_t count;
        Box extents;
    };

private:
    view as_view() const { return {boxes_, count_, extents_}; }
    static view rect_view(const Box& box) { return {&box, 1, box}; }

    using overlap_fn = void (*)(Region& r, const Box* a, const Box* a_end, const Box* b,
                                const Box* b_end, int64_t top, int64_t bottom);
    using nonoverlap_fn = void (*)(Region& r, const Box* a, const Box* a_end, int64_t top,
                                   int64_t bottom);

    static void unite(Region& r, const view& a, const view& b);
    static void subtract(Region& r, const view& a, const view& b);
    static void intersect(Region& r, const view& a, const view& b);
    static void band_op(Region& r, const view& a, const view& b, overlap_fn overlap,
                        nonoverlap_fn only_a, nonoverlap_fn only_b);
    static void copy_band(Region& r, const Box* a, const Box* a_end, int64_t top, int64_t bottom);
    static void union_band(Region& r, const Box* a, const Box* a_end, const Box* b,
                           const Box* b_end, int64_t top, int64_t bottom);
    static void subtract_band(Region& r, const Box* a, const Box* a_end, const Box* b,
                              const Box* b_end, int64_t top, int64_t bottom);
    static void intersect_band(Region& r, const Box* a, const Box* a_end, const Box* b,
                               const Box* b_end, int64_t top, int64_t bottom);
    int64_t coalesce(int64_t prev_start, int64_t cur_start);
    void set_extents();
    void copy_from(const view& a);
    void append(int64_t x1, int64_t y1, int64_t x2, int64_t y2);
    void reallocate(int64_t capacity);

    int64_t capacity_ = 0;
    int64_t count_ = 0;
    Box* boxes_ = nullptr;  // C allocator; grown by realloc
    Box extents_;
};

// The box of a rectangle: the far edges are summed in wrapping 32-bit
// arithmetic, as on the wire.
Box box_of(const pelk_abi::Rect& rect);

} // namespace kavu
