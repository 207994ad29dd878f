#pragma once
// The handle classes behind stats_ifc. A handle copies its descriptor and
// keeps a pointer to its data area (int64 sum, int32 total, int32 per
// bucket), in the shared block or in private memory; it writes the area only
// by atomic additions.

#include "metric/ranges.h"
#include "metric/stats_ifc.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pelk::metric {

// Bytes of a data area with n buckets.
constexpr size_t data_area_size(uint32_t n) { return 12 + size_t{4} * n; }

class handle_base : public stats_ifc {
public:
    handle_base(const pelk::metric::descriptor& d, void* data, uint32_t buckets);

    int32_t version() const override { return 2; }
    const pelk::metric::descriptor* descriptor() const override { return &d_; }
    uint32_t totals(int32_t* total, int64_t* sum) const override;
    snapshot* new_snapshot() const override;
    void refresh_snapshot(snapshot* s) const override;

    // Texts and data the handle must keep alive when they are not the block's.
    void keep_strings(std::string name, std::string units);
    void keep_data(std::unique_ptr<int64_t[]> data) { own_data_ = std::move(data); }

    // The manager's list of everything it made (pushed lock-free).
    handle_base* next_owned = nullptr;

protected:
    void record(uint32_t index, int32_t v, int32_t c, bool with_sum);
    uint32_t count_at(uint32_t index) const;

    pelk::metric::descriptor d_;
    unsigned char* data_;
    uint32_t buckets_;

private:
    std::string own_name_, own_units_;
    std::unique_ptr<int64_t[]> own_data_;
};

// Types 1 (linear, max - min + 3 buckets) and 2 (enum, max - min + 2).
template <bool Enum>
class linear_ifc final : public handle_base {
public:
    linear_ifc(const pelk::metric::descriptor& d, void* data) : handle_base(d, data, d.buckets) {}
    void add(int32_t value, int32_t count) override;
    bool bucket(uint32_t index, int32_t* low, int32_t* high, uint32_t* count) const override;
};

template <typename Ranges>
class stats_histogram_ifc_ref final : public handle_base {
public:
    stats_histogram_ifc_ref(const pelk::metric::descriptor& d, void* data, Ranges ranges = {})
        : handle_base(d, data, Ranges::count), ranges_(ranges) {}
    void add(int32_t value, int32_t count) override { record(ranges_.index(value), value, count, true); }
    bool bucket(uint32_t index, int32_t* low, int32_t* high, uint32_t* count) const override {
        if (index >= Ranges::count) return false;
        ranges_.bounds(index, low, high);
        *count = count_at(index);
        return true;
    }

private:
    Ranges ranges_;
};

struct made_handle {
    handle_base* handle = nullptr;
    // "metric.errors" value: 2 for an unknown type, 3 for a bucket count
    // that does not fit the type; 0 for none.
    int32_t error = 0;
    // A linear or enum count off its range: the inert handle, not null.
    bool inert = false;
};
made_handle make_handle(const pelk::metric::descriptor& d, void* data);

} // namespace pelk::metric
