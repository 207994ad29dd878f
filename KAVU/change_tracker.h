#pragma once
// The encoder's memory of what on the screen still needs sending: changed
// and copied areas per frame and per encoder, and the areas sent lossy that
// must be re-sent in full quality once they have stayed still.

#include "KAVU/region.h"
#include "pelk/abi_geometry.h"

#include <cstdint>
#include <list>

namespace kavu {

class change_tracker_i {
public:
    virtual ~change_tracker_i() = default;
    virtual void add_changed(const Region& region) = 0;
    // The region's content came from the same area moved back by delta.
    virtual void add_copied(const Region& region, const pelk_abi::Point& delta) = 0;
};

struct tracked_update {
    Region refresh;
    Region changed;
    Region copied;
    pelk_abi::Point delta;
};

// What one update actually sent; completed is filled by the tracker.
struct sent_regions {
    Region copied;
    Region full_quality;
    Region refreshed;
    Region lossy;
    Region completed;
};

class change_tracker : public change_tracker_i {
public:
    static constexpr int64_t history_ms = 1200;
    static constexpr int64_t bucket_ms = 200;
    static constexpr int buckets = 6;

    void add_changed(const Region& region) override;
    void add_copied(const Region& region, const pelk_abi::Point& delta) override;
    // Empties every area and the history; delta and the last time stay.
    void clear();

    // What to send now within clip; out's regions start empty. True when out
    // has anything to send. The history is aged by the millisecond tick.
    bool get_update(tracked_update& out, const Region& clip);
    // The same at the tick time now_ms.
    bool get_update(tracked_update& out, const Region& clip, int64_t now_ms);
    void mark_sent(sent_regions& sent);

    const Region& changed() const { return changed_; }
    const Region& copied() const { return copied_; }
    const pelk_abi::Point& delta() const { return delta_; }
    const Region& pending() const { return pending_; }
    size_t history_size() const { return history_.size(); }

private:
    struct history_entry {
        Region area;       // sent lossy by one update
        Region refreshed;  // the part of area re-sent in full quality since
    };
    static int slot(int64_t t);
    void update_history(sent_regions& sent);

    Region changed_;
    Region copied_;
    pelk_abi::Point delta_;
    Region pending_;
    int64_t last_time_ = 0;
    Region bucket_[buckets];  // changed areas handed out per 200 ms slot
    std::list<history_entry> history_;  // oldest first
};

} // namespace kavu
