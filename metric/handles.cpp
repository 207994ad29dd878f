/*
 * Implements the handles behind stats_ifc. add turns a value into a bucket index, and record
 * applies relaxed atomic additions to the data area, so counting never locks. Reads load each
 * field on its own, so a total may lag or lead the bucket counts read beside it. make_handle
 * validates a descriptor and either picks a handle class or reports an error code or the inert
 * handle.
 */
#include "metric/handles.h"

#include "metric/manager_ifc.h"

#include <atomic>
#include <cstdlib>

namespace pelk::metric {

namespace {

// The sum sits at byte 0, the total at 8 and the first bucket count at 12, matching
// data_area_size(n) = 12 + 4n.
int64_t* sum_of(unsigned char* data) { return reinterpret_cast<int64_t*>(data); }
int32_t* total_of(unsigned char* data) { return reinterpret_cast<int32_t*>(data + 8); }
int32_t* counts_of(unsigned char* data) { return reinterpret_cast<int32_t*>(data + 12); }

template <typename T>
T load(T* p) {
    return std::atomic_ref<T>(*p).load(std::memory_order_relaxed);
}

snapshot* alloc_snapshot(uint32_t n) {
    // Snapshots are malloc'd with n counts after the header and refused for 256 or more buckets;
    // null also comes back when malloc fails, and refresh_snapshot ignores null.
    if (n >= 256) return nullptr;
    auto* s = static_cast<snapshot*>(std::malloc(sizeof(snapshot) + sizeof(int32_t) * n));
    if (s) s->buckets = n;
    return s;
}

// The inert handle: counts nothing, reads as one empty bucket.
class dummy_ifc_ final : public stats_ifc {
public:
    int32_t version() const override { return 2; }
    const pelk::metric::descriptor* descriptor() const override { return nullptr; }
    void add(int32_t, int32_t) override {}
    uint32_t totals(int32_t* total, int64_t* sum) const override {
        *total = 0;
        *sum = 0;
        return 1;
    }
    bool bucket(uint32_t index, int32_t* low, int32_t* high, uint32_t* count) const override {
        if (index != 0) return false;
        *low = 0;
        *high = 1;
        *count = 0;
        return true;
    }
    snapshot* new_snapshot() const override {
        snapshot* s = alloc_snapshot(1);
        refresh_snapshot(s);
        return s;
    }
    void refresh_snapshot(snapshot* s) const override {
        if (!s || s->buckets != 1) return;
        s->total = 0;
        s->sum = 0;
        s->counts()[0] = 0;
    }
};

} // namespace

stats_ifc* inert_metric() {
    // Never destroyed: threads still winding down at exit may count into it.
    static dummy_ifc_* const inert = new dummy_ifc_;
    return inert;
}

handle_base::handle_base(const pelk::metric::descriptor& d, void* data, uint32_t buckets)
    : d_(d), data_(static_cast<unsigned char*>(data)), buckets_(buckets) {}

void handle_base::keep_strings(std::string name, std::string units) {
    own_name_ = std::move(name);
    own_units_ = std::move(units);
    d_.name = own_name_.c_str();
    d_.units = own_units_.c_str();
}

void handle_base::record(uint32_t index, int32_t v, int32_t c, bool with_sum) {
    // Bucket, total and sum are updated separately, each atomically. The sum widens v before
    // multiplying, so 2000000000 counted 4 times adds 8000000000 without 32-bit overflow.
    std::atomic_ref<int32_t>(counts_of(data_)[index]).fetch_add(c, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(*total_of(data_)).fetch_add(c, std::memory_order_relaxed);
    if (with_sum) std::atomic_ref<int64_t>(*sum_of(data_)).fetch_add(int64_t{v} * c, std::memory_order_relaxed);
}

uint32_t handle_base::count_at(uint32_t index) const {
    return static_cast<uint32_t>(load(counts_of(data_) + index));
}

uint32_t handle_base::totals(int32_t* total, int64_t* sum) const {
    *total = load(total_of(data_));
    *sum = load(sum_of(data_));
    return buckets_;
}

snapshot* handle_base::new_snapshot() const {
    snapshot* s = alloc_snapshot(buckets_);
    refresh_snapshot(s);
    return s;
}

void handle_base::refresh_snapshot(snapshot* s) const {
    if (!s || s->buckets != buckets_) return;
    s->total = load(total_of(data_));
    s->sum = load(sum_of(data_));
    for (uint32_t i = 0; i < buckets_; ++i) s->counts()[i] = load(counts_of(data_) + i);
}

template <bool Enum>
void linear_ifc<Enum>::add(int32_t value, int32_t count) {
    uint32_t index;
    // For linear min 1, max 10 (12 buckets): 0 goes to bucket 0, 1 to 1, 10 to 10 and 11 to 11. An
    // enum 1 to 5 (6 buckets) sends both 0 and 6 to bucket 0. The subtraction is done in 64 bits.
    if (value < d_.min) index = 0;
    else if (value <= d_.max) index = static_cast<uint32_t>(int64_t{value} - d_.min + 1);
    else index = Enum ? 0 : buckets_ - 1;
    // An enum's sum stays put: its values are labels, not amounts.
    record(index, value, count, !Enum);
}

template <bool Enum>
bool linear_ifc<Enum>::bucket(uint32_t index, int32_t* low, int32_t* high, uint32_t* count) const {
    if (index >= buckets_) return false;
    // Bounds are half-open: bucket 0 is [0, min), the linear overflow bucket is [max + 1,
    // int_max), and bucket i is otherwise [min + i - 1, min + i). For an enum the last index
    // covers just the value max.
    if (index == 0) {
        *low = 0;
        *high = d_.min;
    } else if (!Enum && index == buckets_ - 1) {
        *low = d_.max + 1;
        *high = int_max;
    } else {
        *low = static_cast<int32_t>(int64_t{d_.min} + index - 1);
        *high = static_cast<int32_t>(int64_t{d_.min} + index);
    }
    *count = count_at(index);
    return true;
}

template class linear_ifc<false>;
template class linear_ifc<true>;

made_handle make_handle(const pelk::metric::descriptor& d, void* data) {
    // Checks run in order. Missing data, zero buckets or an inverted range give null with no
    // error, and a type above 12 reports 2. Linear and enum counts other than default_buckets give
    // the inert handle, and a one-value linear range or an enum not starting at 1 gives null.
    // Anything left that fits no class reports 3.
    if (!data || d.buckets == 0 || d.max < d.min) return {};
    if (d.type > type_time_ms_short) return {nullptr, 2, false};
    if (d.type == 0) return {};
    if (d.type == type_linear) {
        if (d.buckets != default_buckets(d.type, d.min, d.max)) return {nullptr, 0, true};
        if (d.max == d.min) return {};
        return {new linear_ifc<false>(d, data), 0, false};
    }
    if (d.type == type_enum) {
        if (d.buckets != default_buckets(d.type, d.min, d.max)) return {nullptr, 0, true};
        if (d.min != 1) return {};
        return {new linear_ifc<true>(d, data), 0, false};
    }
    if (d.type == type_bool && d.buckets == 2) return {new stats_histogram_ifc_ref<boolean_ranges>(d, data), 0, false};
    if ((d.type == type_event || d.type == type_num) && d.buckets == 1)
        return {new stats_histogram_ifc_ref<scalar_ranges>(d, data), 0, false};
    if (d.buckets == log_buckets) {
        if (auto pair = log_pair(d.type))
            return {new stats_histogram_ifc_ref<stats_log_ranges_ptr>(
                        d, data, stats_log_ranges_ptr{log_ranges::get(pair->min, pair->max)}),
                    0, false};
    }
    return {nullptr, 3, false};
}

} // namespace pelk::metric
