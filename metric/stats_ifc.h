#pragma once
// One metric as code that records into it sees it. Slot order is part of the
// host contract.

#include "metric/descriptor.h"

#include <cstdint>

namespace pelk::metric {

// A copy of a handle's counters, from malloc; the caller frees it.
struct snapshot {
    uint64_t buckets;  // below 256
    int32_t total;
    int64_t sum;
    // The bucket counts follow the record.
    int32_t* counts() { return reinterpret_cast<int32_t*>(this + 1); }
    const int32_t* counts() const { return reinterpret_cast<const int32_t*>(this + 1); }
};
static_assert(sizeof(snapshot) == 24);

class stats_ifc {
public:
    virtual ~stats_ifc() = default;
    virtual int32_t version() const = 0;  // 2
    // Null for the inert handle.
    virtual const pelk::metric::descriptor* descriptor() const = 0;
    // Files count occurrences of value; lock-free, callable from any thread.
    virtual void add(int32_t value, int32_t count) = 0;
    // Writes the total count and the sum; returns the bucket count.
    virtual uint32_t totals(int32_t* total, int64_t* sum) const = 0;
    // Bounds are [low, high); false past the last bucket.
    virtual bool bucket(uint32_t index, int32_t* low, int32_t* high, uint32_t* count) const = 0;
    // Null when the handle has 256 buckets or more, or memory runs out.
    virtual snapshot* new_snapshot() const = 0;
    // Refills s when its bucket count is the handle's.
    virtual void refresh_snapshot(snapshot* s) const = 0;

protected:
    stats_ifc() = default;
    stats_ifc(const stats_ifc&) = default;
    stats_ifc& operator=(const stats_ifc&) = default;
};

} // namespace pelk::metric
