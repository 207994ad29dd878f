// Metric types, range tables, bucket filing and the ways to obtain a handle.

#include "metric/handles.h"
#include "metric/manager.h"
#include "metric/ranges.h"
#include "tests/metric/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace metric_test;

// Collects every bound of the log table for (low, high), from index 0 through pm::log_buckets
// inclusive, so the vector holds one entry more than the table has buckets: bucket i spans
// [bound(i), bound(i+1)). It dereferences the table unchecked, so it is only called with pairs
// that get() knows.
std::vector<int32_t> table(int32_t low, int32_t high) {
    const pm::log_ranges* t = pm::log_ranges::get(low, high);
    std::vector<int32_t> r;
    for (uint32_t i = 0; i <= pm::log_buckets; ++i) r.push_back(t->bound(i));
    return r;
}

// Both helpers copy the first or last n entries; n must not exceed the vector's size.
std::vector<int32_t> head(const std::vector<int32_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }
std::vector<int32_t> tail(const std::vector<int32_t>& v, size_t n) { return {v.end() - n, v.end()}; }

// For 1..200 the first buckets are one value wide (bounds 0 through 19), then widen to steps of
// two (21, 23, 25) and reach steps of over ten near the top. The last bound is INT_MAX, so every
// value above the high bound still has a bucket.
TEST(metric_ranges, log_tables_match_their_published_bounds) {
    const auto t200 = table(1, 200);
    std::vector<int32_t> start;
    // Bound 0 is 0 and bound 1 is the low value, so bucket 0 takes everything below low.
    for (int32_t i = 0; i <= 19; ++i) start.push_back(i);
    start.insert(start.end(), {21, 23, 25});
    EXPECT_EQ(head(t200, start.size()), start);
    EXPECT_EQ(tail(t200, 6), (std::vector<int32_t>{146, 158, 171, 185, 200, 2147483647}));

    // With a low of 10, the widening starts at once: 10, 12, 15, 18, 22, 27.
    const auto t200k = table(10, 200000);
    EXPECT_EQ(head(t200k, 7), (std::vector<int32_t>{0, 10, 12, 15, 18, 22, 27}));
    EXPECT_EQ(tail(t200k, 6), (std::vector<int32_t>{87391, 107487, 132205, 162607, 200000, 2147483647}));
    EXPECT_EQ(tail(table(2, 20000), 6), (std::vector<int32_t>{9467, 11413, 13760, 16589, 20000, 2147483647}));

    // Every table rises strictly and ends at its high bound.
    for (const auto& [low, high] : std::vector<std::pair<int32_t, int32_t>>{
             {1, 200}, {1, 2000}, {2, 2000}, {2, 20000}, {10, 20000}, {10, 200000}}) {
        const auto t = table(low, high);
        // For each listed pair, bound 1 is low and bound 49 is high, leaving bound 50 as INT_MAX
        // for the overflow bucket.
        EXPECT_EQ(t[1], low);
        EXPECT_EQ(t[49], high);
        // A strictly rising table means every bucket covers at least one value.
        for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << low << "," << high << " at " << i;
    }
    // Only certain (low, high) pairs have a table; others give null.
    EXPECT_EQ(pm::log_ranges::get(3, 7), nullptr);
}

// index(v) must pick the i with bound(i) <= v < bound(i+1); the sweep runs past the high bound of
// 20000 to reach the overflow bucket too.
TEST(metric_ranges, log_index_agrees_with_bounds_everywhere) {
    const pm::log_ranges& t = *pm::log_ranges::get(10, 20000);
    // Negative values and values below low (9 here) file into bucket 0.
    EXPECT_EQ(t.index(-5), 0u);
    EXPECT_EQ(t.index(9), 0u);
    // INT_MAX itself files into bucket 49 although it equals bound(50), so the top value is a case
    // the sweep's strict check does not cover.
    EXPECT_EQ(t.index(2147483647), 49u);
    for (int32_t v = 0; v <= 21000; ++v) {
        const uint32_t i = t.index(v);
        ASSERT_LE(t.bound(i), v);
        ASSERT_LT(v, t.bound(i + 1));
    }
}

// Type numbers map to unit names; 0 and 13 fall outside the named ones and give "na".
TEST(metric_types, units_counts_and_typed_ranges) {
    EXPECT_STREQ(pm::unit_name(1), "linear");
    EXPECT_STREQ(pm::unit_name(3), "event");
    EXPECT_STREQ(pm::unit_name(7), "us");
    EXPECT_STREQ(pm::unit_name(12), "ms");
    EXPECT_STREQ(pm::unit_name(13), "na");
    EXPECT_STREQ(pm::unit_name(0), "na");
    // Linear 10..12 needs 5 buckets: the three values, one below and one above. Enum 1..3 needs 4:
    // the three values and bucket 0 for out of range. Types 4, 5 and 9 have fixed counts of 2, 1
    // and 50; type 13 has none.
    EXPECT_EQ(pm::default_buckets(1, 10, 12), 5u);
    EXPECT_EQ(pm::default_buckets(2, 1, 3), 4u);
    EXPECT_EQ(pm::default_buckets(4, 0, 0), 2u);
    EXPECT_EQ(pm::default_buckets(5, 0, 0), 1u);
    EXPECT_EQ(pm::default_buckets(9, 0, 0), 50u);
    EXPECT_EQ(pm::default_buckets(13, 0, 0), 0u);
    // A range this wide has no count; it must not wrap into a small one.
    EXPECT_EQ(pm::default_buckets(1, -2147483647 - 1, 2147483647), 0u);
    // Type 3 has no fixed range; types 5 and 11 do, with highs of INT_MAX and 200000.
    EXPECT_FALSE(pm::typed_range(3));
    EXPECT_EQ(pm::typed_range(5)->max, 2147483647);
    EXPECT_EQ(pm::typed_range(11)->max, 200000);
}

// Handles over private memory: the filing rules do not depend on the block.
class metric_handles : public ::testing::Test {
protected:
    // Builds a metric named "h" from the fixture's manager; min and max default to 0 for types
    // that ignore them.
    pm::stats_ifc* make(int32_t type, int32_t min = 0, int32_t max = 0) {
        return m.create(make_descriptor("h", type, min, max), false);
    }
    // A fresh manager per test, so names never collide between tests.
    pm::manager_implementation m;
};

// Type 10 files by the 1..200 log table: 0 goes to bucket 0, 1 to bucket 1, and both 200 and 5000
// to bucket 49. The weighted add(20, 3) puts 3 in 20's bucket.
TEST_F(metric_handles, log_type_files_values_by_table) {
    pm::stats_ifc* h = pm::stats_ifc_manager::get_typed(&m, 10, "c200");
    ASSERT_NE(h->descriptor(), nullptr);
    for (int32_t v : {0, 1, 200, 5000}) h->add(v, 1);
    h->add(20, 3);
    auto c = counts_of(h);
    ASSERT_EQ(c.size(), 50u);
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[49], 2);
    EXPECT_EQ(c[pm::log_ranges::get(1, 200)->index(20)], 3);
    int32_t total;
    int64_t sum;
    // totals returns the bucket count; total is 4 single adds plus 3, and the sum weights each
    // value by its count (20 times 3 gives 60).
    EXPECT_EQ(h->totals(&total, &sum), 50u);
    EXPECT_EQ(total, 7);
    EXPECT_EQ(sum, 0 + 1 + 200 + 5000 + 60);
}

// An enum of 3 has buckets 0..3; 0 and 4 are out of range and both land in bucket 0, giving counts
// {2, 0, 1, 0}. The sum stays 0 even for the in-range 2, and bucket 3 spans [3, 4).
TEST_F(metric_handles, enum_out_of_range_goes_to_bucket_zero_without_sum) {
    pm::stats_ifc* h = pm::stats_ifc_manager::get_enum(&m, "e3", 3);
    h->add(2, 1);
    h->add(0, 1);
    h->add(4, 1);
    EXPECT_EQ(counts_of(h), (std::vector<int32_t>{2, 0, 1, 0}));
    int32_t total;
    int64_t sum;
    EXPECT_EQ(h->totals(&total, &sum), 4u);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(sum, 0);
    int32_t low, high;
    uint32_t count;
    ASSERT_TRUE(h->bucket(3, &low, &high, &count));
    EXPECT_EQ(low, 3);
    EXPECT_EQ(high, 4);
}

// Linear 10..12 traced: 9 goes to bucket 0, 10 to 1, 12 to 3, 13 to the overflow bucket 4, leaving
// 11's bucket 2 empty.
TEST_F(metric_handles, linear_buckets_and_bounds) {
    pm::stats_ifc* h = make(1, 10, 12);
    ASSERT_NE(h->descriptor(), nullptr);
    for (int32_t v : {9, 10, 12, 13}) h->add(v, 1);
    EXPECT_EQ(counts_of(h), (std::vector<int32_t>{1, 1, 0, 1, 1}));
    struct bounds {
        uint32_t index;
        int32_t low, high;
    };
    // Bucket 0 spans [0, 10) and the overflow bucket [13, INT_MAX); index 5 is past the end and is
    // refused.
    for (const bounds& b : {bounds{0, 0, 10}, bounds{1, 10, 11}, bounds{3, 12, 13}, bounds{4, 13, 2147483647}}) {
        int32_t low, high;
        uint32_t count;
        ASSERT_TRUE(h->bucket(b.index, &low, &high, &count));
        EXPECT_EQ(low, b.low) << b.index;
        EXPECT_EQ(high, b.high) << b.index;
    }
    int32_t low, high;
    uint32_t count;
    EXPECT_FALSE(h->bucket(5, &low, &high, &count));
    int32_t total;
    int64_t sum;
    h->totals(&total, &sum);
    // Unlike the enum, out-of-range values (9 and 13) still add to the sum.
    EXPECT_EQ(sum, 9 + 10 + 12 + 13);
}

// Any nonzero value counts as true: add(7, 2) lands in bucket 1, which spans [1, 2).
TEST_F(metric_handles, boolean_and_scalar) {
    pm::stats_ifc* b = pm::stats_ifc_manager::get_typed(&m, 4, "b");
    b->add(0, 1);
    b->add(7, 2);
    EXPECT_EQ(counts_of(b), (std::vector<int32_t>{1, 2}));
    int32_t low, high;
    uint32_t count;
    ASSERT_TRUE(b->bucket(1, &low, &high, &count));
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 2);

    // Type 3 keeps one bucket; the sum of 2 times INT_MAX fits only because it is kept in 64 bits.
    pm::stats_ifc* s = make(3);
    s->add(-4, 2);
    s->add(2147483647, 2);
    int32_t total;
    int64_t sum;
    EXPECT_EQ(s->totals(&total, &sum), 1u);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(sum, -8 + 2 * int64_t{2147483647});  // 64-bit product, no wrap
    ASSERT_TRUE(s->bucket(0, &low, &high, &count));
    EXPECT_EQ(high, 2147483647);
}

// A type 6 snapshot holds 50 buckets with total 2 and sum 3 times 2; refresh_snapshot copies the
// later add in.
TEST_F(metric_handles, snapshots) {
    pm::stats_ifc* t6 = pm::stats_ifc_manager::get_typed(&m, 6, "t6");
    t6->add(3, 2);
    pm::snapshot* s = t6->new_snapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->buckets, 50u);
    EXPECT_EQ(s->total, 2);
    EXPECT_EQ(s->sum, 6);
    t6->add(3, 1);
    t6->refresh_snapshot(s);
    EXPECT_EQ(s->total, 3);
    // A snapshot of another size is left alone.
    pm::stats_ifc* b = pm::stats_ifc_manager::get_typed(&m, 4, "b");
    b->add(1, 5);
    // The boolean's 2 buckets do not match the snapshot's 50, so its total stays 3; a null
    // snapshot is also ignored.
    b->refresh_snapshot(s);
    EXPECT_EQ(s->total, 3);
    b->refresh_snapshot(nullptr);
    // Snapshots are released with std::free.
    std::free(s);

    // An enum of 300 values gets no snapshot at all.
    EXPECT_EQ(pm::stats_ifc_manager::get_enum(&m, "e300", 300)->new_snapshot(), nullptr);
}

// The inert handle drops adds and has no descriptor, yet still answers: totals overwrites the 9s
// with 0, its one bucket reports an upper bound of 1 and a count of 0, and its snapshot has one
// bucket.
TEST_F(metric_handles, inert_handle_is_harmless) {
    pm::stats_ifc* h = pm::inert_metric();
    h->add(5, 5);
    EXPECT_EQ(h->descriptor(), nullptr);
    int32_t total = 9;
    int64_t sum = 9;
    EXPECT_EQ(h->totals(&total, &sum), 1u);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(sum, 0);
    int32_t low, high;
    uint32_t count = 9;
    ASSERT_TRUE(h->bucket(0, &low, &high, &count));
    EXPECT_EQ(high, 1);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(h->bucket(1, &low, &high, &count));
    pm::snapshot* s = h->new_snapshot();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->buckets, 1u);
    std::free(s);
}

TEST_F(metric_handles, typed_refuses_types_without_a_fixed_range) {
    // get_typed gives the inert handle for types without a fixed range, for a null name, and
    // get_checked for a null manager.
    for (int32_t type : {0, 1, 2, 3, 13, -1}) EXPECT_EQ(pm::stats_ifc_manager::get_typed(&m, type, "x"), pm::inert_metric()) << type;
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&m, 5, nullptr), pm::inert_metric());
    EXPECT_EQ(pm::stats_ifc_manager::get_checked(nullptr, make_descriptor("x", 4)), pm::inert_metric());
}

// A manager that answers with a metric it already holds, whatever was asked.
class stale_manager final : public pm::stats_ifc_manager_2 {
public:
    // descriptor_key goes to the real manager so keys compare as usual, while create and
    // get_or_create always hand back held_ whatever was asked, exposing what the caller's checks
    // accept.
    explicit stale_manager(pm::manager_implementation& real, pm::stats_ifc* held) : real_(real), held_(held) {}
    int32_t version() const override { return 2; }
    uint64_t descriptor_key(const pm::descriptor* d) const override { return real_.descriptor_key(d); }
    pm::stats_ifc* create(const pm::descriptor&, bool) override { return held_; }
    pm::stats_ifc* get_or_create(const char*, pm::metric_factory) override { return held_; }
    pm::stats_ifc* metric_at(uint32_t) override { return nullptr; }
    bool share_block(int32_t*, uint32_t*) override { return false; }
    void refresh() override {}

private:
    pm::manager_implementation& real_;
    pm::stats_ifc* held_;
};

// get_typed and get_checked compare the returned metric against the request; a mismatch in type
// (12), name or range (2..20001), or a null or inert answer, yields the inert handle.
TEST_F(metric_handles, checked_refuses_a_metric_of_another_type_name_or_range) {
    pm::stats_ifc* held = pm::stats_ifc_manager::get_typed(&m, 6, "held");
    stale_manager stale(m, held);
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&stale, 6, "held"), held);
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&stale, 12, "held"), pm::inert_metric());  // type
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&stale, 6, "other"), pm::inert_metric());  // name
    pm::descriptor range = make_descriptor("held", 6, 2, 20001);
    EXPECT_EQ(pm::stats_ifc_manager::get_checked(&stale, range), pm::inert_metric());     // range
    stale_manager empty(m, nullptr);
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&empty, 6, "held"), pm::inert_metric());
    stale_manager inert(m, pm::inert_metric());
    EXPECT_EQ(pm::stats_ifc_manager::get_typed(&inert, 6, "held"), pm::inert_metric());
}

// The key changes with type, min, max and name length.
TEST(metric_keys, key_covers_name_type_and_range) {
    pm::manager_implementation m;
    pm::descriptor d = make_descriptor("_kavu.enc.time", 7, 10, 20000);
    const uint64_t k = m.descriptor_key(&d);
    EXPECT_NE(k, 0u);
    for (auto change : std::vector<void (*)(pm::descriptor&)>{
             [](pm::descriptor& x) { x.type = 11; }, [](pm::descriptor& x) { x.min = 11; },
             [](pm::descriptor& x) { x.max = 20001; }, [](pm::descriptor& x) { x.name_length = 5; }}) {
        pm::descriptor e = d;
        change(e);
        EXPECT_NE(m.descriptor_key(&e), k);
    }
    // Units do not enter the key.
    pm::descriptor units = d;
    units.units = "other";
    units.units_length = 5;
    EXPECT_EQ(m.descriptor_key(&units), k);
    // A null descriptor, one whose size field is 55 or one without a name gets key 0.
    EXPECT_EQ(m.descriptor_key(nullptr), 0u);
    pm::descriptor small = d;
    small.size = 55;
    EXPECT_EQ(m.descriptor_key(&small), 0u);
    pm::descriptor unnamed = d;
    unnamed.name_length = 0;
    EXPECT_EQ(m.descriptor_key(&unnamed), 0u);
}

// Reads bucket `value` of "metric.errors" through a lookup with no factory; 0 while that metric
// does not exist yet. at() throws for a value past its buckets.
int32_t errors_total(pm::manager_implementation& m, uint32_t value) {
    pm::stats_ifc* e = m.get_or_create("metric.errors", nullptr);
    if (!e) return 0;
    return counts_of(e).at(value);
}

TEST(metric_factory, refusals_and_the_errors_they_count) {
    pm::manager_implementation m;
    int64_t data[64] = {};
    struct refusal {
        pm::descriptor d;
        bool null;           // else the inert handle
        uint32_t error;      // "metric.errors" value counted, 0 for none
    };
    // Type 13 is refused and counted at 2; fixed-range types 4, 6 and 5 with a range or count off
    // their own are refused and counted at 3. Linear and enum counts that disagree with their
    // range give the inert handle, not null.
    const refusal cases[] = {
        {make_descriptor("a", 13, 0, 0, 1), true, 2},
        {make_descriptor("a", 0, 0, 0, 1), true, 0},
        {make_descriptor("a", 1, 5, 4, 1), true, 0},     // max < min
        {make_descriptor("a", 1, 0, 2, 4), false, 0},    // linear count off its range
        {make_descriptor("a", 1, 3, 3, 3), true, 0},     // linear of one value
        {make_descriptor("a", 2, 1, 3, 5), false, 0},    // enum count off its range
        {make_descriptor("a", 2, 2, 3, 3), true, 0},     // enum not from 1
        {make_descriptor("a", 4, 0, 1, 3), true, 3},
        {make_descriptor("a", 6, 2, 20000, 10), true, 3},
        {make_descriptor("a", 5, 0, 1, 2), true, 3},
        {make_descriptor("a", 4, 0, 1, 0), true, 0},     // no buckets
    };
    for (const refusal& c : cases) {
        // The count is read before the call so that only the one added by the refusal is checked.
        const int32_t before = c.error ? errors_total(m, c.error) : 0;
        pm::stats_ifc* h = m.make_metric(c.d, data);
        EXPECT_EQ(h, c.null ? nullptr : pm::inert_metric()) << c.d.type << " " << c.d.buckets;
        if (c.error) {
            EXPECT_EQ(errors_total(m, c.error), before + 1) << c.d.type;
        }
    }
    // A null block gives null even for a valid descriptor.
    EXPECT_EQ(m.make_metric(make_descriptor("a", 4, 0, 1, 2), nullptr), nullptr);
    pm::stats_ifc* ok = m.make_metric(make_descriptor("ok", 4, 0, 1, 2), data);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(ok->descriptor(), nullptr);
    EXPECT_STREQ(ok->descriptor()->name, "ok");
    // make_metric leaves the block untouched until the first add.
    EXPECT_EQ(data[0], 0);  // nothing written until add
}

// A factory run under the manager's lock whose descriptor make_metric
// refuses and counts: the count goes through the same manager.
pm::manager_implementation* factory_manager = nullptr;
// Called by get_or_create, this asks the same manager to create a type 13 metric, whose refusal is
// counted into "metric.errors" from inside that call.
pm::stats_ifc* refused_factory(const char* name) {
    return factory_manager->create(make_descriptor(name, 13, 0, 0, 4), false);
}

TEST(metric_factory, counting_an_error_from_inside_get_or_create_does_not_deadlock) {
    pm::manager_implementation m;
    factory_manager = &m;
    // Another thread keeps taking the lock meanwhile.
    std::atomic<bool> stop{false};
    // Keeps contending for the manager's lock while the nested calls run.
    std::thread other([&] {
        while (!stop.load()) m.metric_at(0);
    });
    pm::stats_ifc* h = m.get_or_create("bad.type", &refused_factory);
    pm::stats_ifc* h2 = m.get_or_create("bad.type2", &refused_factory);
    stop = true;
    other.join();
    EXPECT_EQ(h, pm::inert_metric());
    EXPECT_EQ(h2, pm::inert_metric());
    // Both refusals count at value 2.
    EXPECT_EQ(errors_total(m, 2), 2);
    // Only metrics with a descriptor are listed.
    ASSERT_NE(m.metric_at(0), nullptr);
    EXPECT_STREQ(m.metric_at(0)->descriptor()->name, "metric.errors");
    // The refused names are not listed; the errors metric is the only one.
    EXPECT_EQ(m.metric_at(1), nullptr);
}

pm::stats_ifc* typed_count(const char* name) {
    return pm::stats_ifc_manager::get_typed(pm::get_manager(), 8, name);
}

// The process's manager starts as the inert one: every call gives the inert handle or null,
// share_block refuses and leaves fd unchanged.
TEST(metric_process, handles_are_inert_until_a_manager_is_installed) {
    // Every test of this program leaves the process's manager alone; the
    // installing half runs in a child.
    EXPECT_EQ(pm::get_manager(), pm::inert_manager());
    pm::stats_ifc_manager_2* g = pm::get_manager();
    EXPECT_EQ(g->version(), 2);
    EXPECT_EQ(g->get_or_create("x", &typed_count), pm::inert_metric());
    EXPECT_EQ(g->create(make_descriptor("x", 4), true), pm::inert_metric());
    EXPECT_EQ(g->metric_at(0), nullptr);
    int32_t fd = 7;
    uint32_t size = 7;
    EXPECT_FALSE(g->share_block(&fd, &size));
    EXPECT_EQ(fd, 7);
    g->refresh();
    EXPECT_EQ(typed_count("y"), pm::inert_metric());

    // The installing half runs in a forked child so set_manager never reaches this process; exit
    // codes 1 to 3 say which check failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Setting null leaves the inert manager in place.
        pm::set_manager(nullptr);
        if (pm::get_manager() != pm::inert_manager()) _exit(1);
        pm::manager_implementation* m = pm::create_local_manager();
        pm::set_manager(m);
        if (pm::get_manager() != m) _exit(2);
        pm::stats_ifc* h = pm::get_manager()->get_or_create("site", &typed_count);
        // The same name asked twice must give back the same handle.
        if (!h->descriptor() || h != pm::get_manager()->get_or_create("site", &typed_count)) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(metric_process, a_site_keeps_the_handle_the_manager_holds_under_its_name) {
    // The site's factory asks the manager it was reached through, not the
    // process's (still inert) one.
    pm::manager_implementation m;
    // site_handle asks the manager passed in, so the handle is the one m then holds under that
    // name, and a second call returns it again.
    pm::stats_ifc* h = pm::site_handle(&m, "site.times", &pm::typed_factory<6>);
    ASSERT_NE(h->descriptor(), nullptr);
    EXPECT_EQ(h->descriptor()->type, 6);
    EXPECT_EQ(m.get_or_create("site.times", nullptr), h);
    EXPECT_EQ(pm::site_handle(&m, "site.times", &pm::typed_factory<6>), h);
    pm::stats_ifc* e = pm::site_handle(&m, "site.levels", &pm::enum_factory<13>);
    int32_t total = 0;
    int64_t sum = 0;
    EXPECT_EQ(e->totals(&total, &sum), 14u);  // 13 values and the one for out of range
    EXPECT_EQ(m.get_or_create("site.levels", nullptr), e);
    // After the calls, factory_manager() again answers the process's manager.
    EXPECT_EQ(pm::factory_manager(), pm::get_manager());
    // A null manager yields the inert handle.
    EXPECT_EQ(pm::site_handle(nullptr, "site.other", &pm::typed_factory<6>), pm::inert_metric());
}

} // namespace
