// The shared block: its exact layout, sharing records within and across
// processes, running full, and adopting what other processes wrote.

#include "metric/block.h"
#include "metric/manager.h"
#include "metric/memory_file.h"
#include "tests/metric/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace metric_test;
namespace blk = pm::block;

TEST(metric_block, check_value) {
    // The header check stored at offset 8 of a fresh block must equal this value computed from the
    // format value (offset 12), the block size (offset 20) and the header length 32 (offset 16).
    EXPECT_EQ(blk::check(0xbf1cd3c3, 2097152, 32), 0x02638814u);
    // A string's payload is its 2-byte length, its text and a terminating zero, so 5 characters
    // need 8 bytes; together with the 16-byte record header that rounds up to 32.
    EXPECT_EQ(blk::record_length(5 + 3), 32u);       // string of 5
    EXPECT_EQ(blk::record_length(16), 32u);          // descriptor
    EXPECT_EQ(blk::record_length(28 + 4 * 50), 256u);  // metric of 50 buckets
    // These cases fit rounding payload plus 16 up to a multiple of 16: 28 + 16 = 44 gives (44 +
    // 31) & ~15 = 75 & ~15 = 64.
    EXPECT_EQ(blk::record_length(28 + 4 * 4), (4 * 4 + 59) & ~15u);
}

// A new local manager writes a 32-byte header and then the eight unit strings, one 32-byte record
// each, and leaves the rest of the block zeroed.
TEST(metric_block, fresh_block_layout) {
    log_capture logs;
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.size(), 2097152u);
    EXPECT_EQ(r.get<uint64_t>(0), 0x8f1668807d9ce5bcULL);
    EXPECT_EQ(r.get(8), 0x02638814u);
    EXPECT_EQ(r.get(12), 0xbf1cd3c3u);
    EXPECT_EQ(r.get(16), 32u);
    EXPECT_EQ(r.get(20), 2097152u);
    // Offset 28 is the allocation offset: 32 header bytes plus 8 × 32 string bytes gives 288,
    // where the next record will go.
    EXPECT_EQ(r.get(24), 0u);
    EXPECT_EQ(r.get(28), 288u);
    const char* units[] = {"event", "enum", "linear", "bool", "num", "ms", "us", "count"};
    for (uint32_t i = 0; i < 8; ++i) {
        // String i starts at 32 + 32·i, so "ms" (index 5) is at 192, which metric records
        // reference for their units.
        const uint32_t o = 32 + 32 * i;
        SCOPED_TRACE(units[i]);
        EXPECT_EQ(r.get(o), 32u);
        EXPECT_EQ(r.get(o + 4), blk::check(blk::kind_string, 32, o));
        EXPECT_EQ(r.get(o + 8), 0x9ebeb2a9u);
        EXPECT_EQ(r.get(o + 12), 0x79476318u);
        // The 16-bit length at +16 excludes the terminating zero, and the text follows at +18.
        EXPECT_EQ(r.get<uint16_t>(o + 16), std::strlen(units[i]));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.base() + o + 18)), units[i]);
    }
    // Only the first page is scanned, so any stray write just past the allocation offset is
    // caught.
    for (uint32_t o = 288; o < 4096; ++o) ASSERT_EQ(r.base()[o], 0) << o;
    const auto lines = logs.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "metrics: allocated"), lines.end());
}

TEST(metric_block, metric_record_layout_and_shared_data) {
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    // Type 6 with range 2..20000 gets a default of 50 buckets (offset +20 below), which makes the
    // metric record 256 bytes.
    pm::descriptor d = make_descriptor("_kavu.enc.frame", 6, 2, 20000);
    pm::stats_ifc* a = m->create(d, false);
    pm::stats_ifc* b = m->create(d, false);
    ASSERT_NE(a->descriptor(), nullptr);
    // Two creates of one descriptor return distinct handles, yet both count into the same block
    // record (sum 30006 below).
    ASSERT_NE(a, b);
    EXPECT_STREQ(a->descriptor()->units, "ms");
    // Name, descriptor and metric records follow the unit strings.
    // The 15-byte name takes a 48-byte record.
    const uint32_t name = 288, desc = 336, metric = 368;
    EXPECT_EQ(r.get(name + 8), blk::kind_string);
    // Descriptor payload: type at +16, bucket count at +20, min at +24, max at +28; 16 bytes fits
    // a 32-byte record.
    EXPECT_EQ(r.get(desc), 32u);
    EXPECT_EQ(r.get(desc + 8), blk::kind_descriptor);
    EXPECT_EQ(r.get<int32_t>(desc + 16), 6);
    EXPECT_EQ(r.get(desc + 20), 50u);
    EXPECT_EQ(r.get<int32_t>(desc + 24), 2);
    EXPECT_EQ(r.get<int32_t>(desc + 28), 20000);
    EXPECT_EQ(r.get(metric), 256u);
    EXPECT_EQ(r.get(metric + 4), blk::check(blk::kind_metric, 256, metric));
    EXPECT_EQ(r.get(metric + 8), blk::kind_metric);
    EXPECT_EQ(r.get(metric + 12), blk::state_complete);
    // A metric record refers to its name, units and descriptor by block offset, never by pointer,
    // so another process with its own mapping can resolve them.
    EXPECT_EQ(r.get(metric + 16), name);
    EXPECT_EQ(r.get(metric + 20), 32u + 32 * 5);  // "ms"
    EXPECT_EQ(r.get(metric + 24), desc);
    EXPECT_EQ(r.get(metric + 28), 0u);
    // Allocation advanced by 48 + 32 + 256 from 288, so the next record starts at 624.
    EXPECT_EQ(r.get(28), metric + 256);
    // The descriptor's texts point into the block.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(a->descriptor()->name), m->block().at(name + 18));

    // add(value, count) adds value·count to the sum and count to the total: 3·2 + 30000·1 = 30006
    // and 2 + 1 = 3.
    a->add(3, 2);
    b->add(30000, 1);
    EXPECT_EQ(r.get<int64_t>(metric + 32), 30006);
    EXPECT_EQ(r.get<int32_t>(metric + 40), 3);
    // 30000 lies above max 20000, so it lands in the last bucket (index 49, at 44 + 4·49).
    EXPECT_EQ(r.get<int32_t>(metric + 44 + 4 * 49), 1);
    int32_t total;
    int64_t sum;
    a->totals(&total, &sum);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(sum, 30006);

    // Another descriptor of the same type reuses the descriptor record.
    m->create(make_descriptor("_kavu.enc.other", 6, 2, 20000), false);
    // The second metric's 48-byte name starts at 624 and its metric record directly follows at
    // 672, with no new descriptor record in between; its descriptor offset at +24 still names 336.
    EXPECT_EQ(r.get(metric + 256 + 48 + 24), desc);
}

// Each bad descriptor yields the shared inert metric, and the unchanged allocation offset proves
// no record was written for it.
TEST(metric_block, refused_descriptors_allocate_nothing) {
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    pm::descriptor empty = make_descriptor("", 4);
    pm::descriptor unnamed = make_descriptor("x", 4);
    unnamed.name = nullptr;
    pm::descriptor small = make_descriptor("x", 4);
    // A size field that does not match the descriptor struct is refused.
    small.size = 48;
    pm::descriptor enum_from_0 = make_descriptor("x", 2, 0, 3);
    pm::descriptor wide = make_descriptor("x", 6, 2, 20000, 51);
    pm::descriptor wide_enum = make_descriptor("x", 2, 1, 1999, 2001);
    pm::descriptor wide_linear = make_descriptor("x", 1, 0, 48);  // 51 buckets
    pm::descriptor unknown = make_descriptor("x", 13);            // no default count
    for (const pm::descriptor& d : {empty, unnamed, small, enum_from_0, wide, wide_enum, wide_linear, unknown}) {
        // Streaming type and buckets names the failing case in the assertion output.
        EXPECT_EQ(m->create(d, true), pm::inert_metric()) << d.type << " " << d.buckets;
        EXPECT_EQ(r.get(28), 288u) << d.type << " " << d.buckets;
    }
    // An enum may have up to 2000 buckets.
    EXPECT_NE(m->create(make_descriptor("big", 2, 1, 1998), false)->descriptor(), nullptr);
}

// The child's adds must reach the parent's handle through the shared file, and the parent only
// lists foreign metrics after refresh.
TEST(metric_block, same_descriptor_counts_into_one_record_across_processes) {
    manager_ptr m = local_manager();
    pm::descriptor d = make_descriptor("desktop.shared", 2, 1, 5);
    pm::stats_ifc* h = m->create(d, false);
    h->add(2, 1);
    int32_t fd = 0;
    uint32_t size = 0;
    ASSERT_TRUE(m->share_block(&fd, &size));
    ASSERT_GT(fd, 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A second process: its own mapping of the shared descriptor.
        pm::manager_implementation* child = pm::open_shared_manager(fd, size);
        // A fresh mapping must land at a different address; exit code 10 reports an inherited
        // mapping or a failed open.
        if (!child || child->block().base() == m->block().base()) _exit(10);
        // The enum covers 1..5 in buckets 0..5, so after the parent's add(2, 1) bucket 2 holds 1 +
        // 4 = 5 and bucket 5 holds 1.
        child->create(d, false)->add(2, 4);
        child->create(d, false)->add(5, 1);
        child->create(make_descriptor("child.only", 5), false)->add(9, 3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(counts_of(h), (std::vector<int32_t>{0, 0, 5, 0, 0, 1}));

    log_capture logs;
    m->refresh();
    pm::stats_ifc* adopted = m->get_or_create("child.only", nullptr);
    ASSERT_NE(adopted, nullptr);
    int32_t total;
    int64_t sum;
    adopted->totals(&total, &sum);
    EXPECT_EQ(total, 3);
    // The child added 9 three times: total 3, sum 27.
    EXPECT_EQ(sum, 27);
    EXPECT_STREQ(adopted->descriptor()->units, "num");
    // The parent's own metric made by create was not listed yet either.
    EXPECT_NE(m->get_or_create("desktop.shared", nullptr), nullptr);
    m->refresh();
    EXPECT_EQ(m->get_or_create("child.only", nullptr), adopted);
    // The first refresh finds two metrics, both new to the list; the second finds the same two and
    // adds none.
    EXPECT_EQ(logs.take(), (std::vector<std::string>{"metric: updated: 2 new: 2", "metric: updated: 2 new: 0"}));
}

// Opening is refused when the mapping would exceed the file, is too small for a header, the handle
// is invalid, the format value is wrong, or the size disagrees with the header check.
TEST(metric_block, shared_manager_refuses_what_is_not_a_block) {
    manager_ptr m = local_manager();
    int32_t fd = 0;
    uint32_t size = 0;
    ASSERT_TRUE(m->share_block(&fd, &size));
    EXPECT_EQ(pm::open_shared_manager(fd, size + 16), nullptr);  // larger than the file
    EXPECT_EQ(pm::open_shared_manager(fd, 16), nullptr);
    EXPECT_EQ(pm::open_shared_manager(-1, size), nullptr);
    {
        reader_map r(*m);
        // Zeroing the format value at offset 12 alone must make the block unrecognisable.
        r.put(12, 0u);  // format value
    }
    EXPECT_EQ(pm::open_shared_manager(fd, size), nullptr);
    // A block of another size carries another check.
    {
        reader_map r(*m);
        r.put(12, blk::format_value);
    }
    // With the format restored, a size 16 smaller no longer matches the stored check, since the
    // check is computed from the block size.
    EXPECT_EQ(pm::open_shared_manager(fd, size - 16), nullptr);
    std::unique_ptr<pm::manager_implementation> ok(pm::open_shared_manager(fd, size));
    EXPECT_NE(ok, nullptr);
}

TEST(metric_block, share_block_hands_out_one_descriptor) {
    log_capture logs;
    manager_ptr m = local_manager();
    int32_t fd1 = 0, fd2 = 0;
    uint32_t size = 0;
    ASSERT_TRUE(m->share_block(&fd1, &size));
    ASSERT_TRUE(m->share_block(&fd2, &size));
    EXPECT_GT(fd1, 0);
    EXPECT_EQ(fd1, fd2);
    EXPECT_EQ(size, 2097152u);
    // Inheritable on purpose, unlike the manager's own.
    EXPECT_EQ(::fcntl(fd1, F_GETFD) & FD_CLOEXEC, 0);
    const auto lines = logs.take();
    // Repeated share_block calls return the same descriptor and log the handle only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "shared: handle: " + std::to_string(fd1)), 1);

    // A default-constructed manager has no block; share_block fails and leaves the output
    // untouched.
    pm::manager_implementation none;
    int32_t fd = 7;
    EXPECT_FALSE(none.share_block(&fd, &size));
    EXPECT_EQ(fd, 7);
}

// Big metrics are created until the 2 MiB block is exhausted; later ones must still count in
// private memory.
TEST(metric_block, full_block_falls_back_to_private_memory) {
    log_capture logs;
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    const unsigned char* begin = m->block().base();
    const unsigned char* end = begin + m->block().size();
    auto in_block = [&](const pm::stats_ifc* h) {
        const auto* p = reinterpret_cast<const unsigned char*>(h->descriptor()->name);
        return p >= begin && p < end;
    };
    std::vector<pm::stats_ifc*> handles;
    // Big enums fill the block in a few hundred records.
    for (int i = 0; i < 400; ++i) {
        std::string name = "fill." + std::to_string(i);
        pm::stats_ifc* h = m->create(make_descriptor(name.c_str(), 2, 1, 1998), true);
        ASSERT_NE(h->descriptor(), nullptr);
        handles.push_back(h);
        // Overwriting the caller's text after create proves the stored name was copied, whether
        // into the block or privately.
        name.assign(name.size(), '#');  // the copy must not depend on the caller's text
    }
    EXPECT_TRUE(in_block(handles.front()));
    // in_block tells a block record from a private one by whether its name pointer lies inside the
    // mapping.
    EXPECT_FALSE(in_block(handles.back()));
    EXPECT_LE(r.get(28), 2097152u);
    // The allocation stopped with less than one big record's length left before the end.
    EXPECT_GT(r.get(28), 2097152u - 8048);
    for (pm::stats_ifc* h : handles) h->add(7, 2);
    for (pm::stats_ifc* h : {handles.front(), handles.back()}) {
        EXPECT_EQ(counts_of(h)[7], 2);
        EXPECT_EQ(std::string(h->descriptor()->name).substr(0, 5), "fill.");
    }
    EXPECT_STREQ(handles.back()->descriptor()->name, "fill.399");
    // Small metrics too still count, and the block stays within its size.
    pm::stats_ifc* late = m->create(make_descriptor("late", 4), false);
    late->add(1, 1);
    EXPECT_EQ(counts_of(late), (std::vector<int32_t>{0, 1}));
    EXPECT_LE(r.get(28), 2097152u);
    // Running full is silent.
    for (const std::string& line : logs.take()) EXPECT_EQ(line.find("internal error"), std::string::npos) << line;
}

// Four threads race to create one shared metric and one metric each, add to both, and refresh
// concurrently.
TEST(metric_block, concurrent_creates_and_adds) {
    manager_ptr m = local_manager();
    pm::descriptor d = make_descriptor("race", 10, 1, 200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::string own = "own." + std::to_string(t);
            pm::stats_ifc* h = m->create(d, false);
            pm::stats_ifc* mine = m->create(make_descriptor(own.c_str(), 5), true);
            for (int i = 0; i < 1000; ++i) {
                // i % 300 reaches past max 200, so some values fall into the overflow bucket; the
                // totals still count every add.
                h->add(i % 300, 1);
                mine->add(1, 1);
            }
            m->refresh();
        });
    for (auto& t : threads) t.join();
    // Each racing create found or made a record; all counts landed somewhere
    // complete, and the block still walks cleanly.
    int32_t seen = 0;
    // The walk visits each record in order and stops once the callback returns false, so returning
    // true visits them all.
    m->block().walk([&](const blk::record& r) {
        EXPECT_TRUE(r.complete);
        if (r.kind == blk::kind_metric) seen += m->block().load(r.offset + 40);
        return true;
    });
    // 4 threads × 1000 adds × 2 metrics = 8000, so no add was lost in any record.
    EXPECT_EQ(seen, 8000);
}

// Records another process wrote badly (or with intent): each must be
// refused without reading outside the block, and the walk stops there.
TEST(metric_block, refresh_refuses_malformed_foreign_records) {
    // Each case writes one bad record after a good foreign metric, then a valid metric whose
    // adoption shows whether the walk went past the bad record.
    struct bad_case {
        const char* what;
        void (*write)(const reader_map& r);
    };
    const bad_case cases[] = {
        {"name offset outside the block",
         [](const reader_map& r) { r.append_metric(0xfffffff0u, 32, 320, 1); }},
        {"name offset not a record start",
         [](const reader_map& r) { r.append_metric(40, 32, 320, 1); }},
        {"name offset names a descriptor",
         [](const reader_map& r) { r.append_metric(320, 32, 320, 1); }},
        {"descriptor offset names a string",
         [](const reader_map& r) { r.append_metric(288, 32, 288, 1); }},
        {"descriptor offset ahead of the walk",
         [](const reader_map& r) { r.append_metric(288, 32, r.get(28) + 48, 1); }},
        {"length shorter than the buckets need",
         [](const reader_map& r) {
             // Arguments are type, bucket count, min, max; a 48-byte metric is shorter than the
             // 256 bytes that 50 buckets need.
             const uint32_t d = r.append_descriptor(6, 50, 2, 20000);
             r.append_metric(288, 32 * 6, d, 50, 48);
         }},
        {"length past the block end",
         [](const reader_map& r) {
             // The check is computed correctly here so that only the length, 16 bytes past the
             // block end, is wrong.
             const uint32_t o = r.get(28);
             r.put(o, 2097152u - o + 16);
             r.put(o + 4, blk::check(blk::kind_metric, 2097152u - o + 16, o));
             r.put(o + 8, blk::kind_metric);
             r.put(o + 12, blk::state_complete);
             r.put(28, 2097152u);
         }},
        {"metric shorter than 48 bytes",
         [](const reader_map& r) { r.append_metric(288, 32, 320, 1, 32); }},
        {"string longer than its record",
         [](const reader_map& r) {
             // The length field claims 1000 characters inside a 32-byte record, whose payload
             // holds only 16.
             const uint16_t n = 1000;
             char p[16] = {};
             std::memcpy(p, &n, 2);
             r.append(blk::kind_string, 32, p, sizeof p);
             r.append_metric(288, 32, 320, 1);
         }},
        {"descriptor with bucket count off its type",
         [](const reader_map& r) {
             // Type 6 allows at most 50 buckets, so 2000 is off its type even though enums may
             // have that many.
             const uint32_t d = r.append_descriptor(6, 2000, 2, 20000);
             r.append_metric(288, 32, d, 2000);
         }},
        {"descriptor with max below min",
         [](const reader_map& r) {
             const uint32_t d = r.append_descriptor(1, 3, 5, 4);
             r.append_metric(288, 32, d, 3);
         }},
        {"bad check",
         [](const reader_map& r) {
             const uint32_t o = r.append_metric(288, 32, 320, 1);
             // Flipping one bit of the stored check is enough to reject the record.
             r.put(o + 4, r.get(o + 4) ^ 1);
         }},
        {"unknown kind",
         [](const reader_map& r) {
             char p[16] = {};
             r.append(0x12345678, 32, p, sizeof p);
         }},
        {"allocation offset far past the block",
         [](const reader_map& r) { r.put(28, 0xfffffff0u); }},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        manager_ptr m = local_manager();
        reader_map r(*m);
        ASSERT_TRUE(r);
        // A good foreign metric first: name at 288, descriptor at 320.
        r.append_string("foreign.good");
        ASSERT_EQ(r.append_descriptor(5, 1, 0, 2147483647), 320u);
        r.append_metric(288, 32 + 32 * 4, 320, 1);
        c.write(r);
        r.append_string("foreign.late");
        // "foreign.late" has 12 characters, a 32-byte record, so its name starts 32 bytes before
        // the new allocation offset.
        r.append_metric(r.get(28) - 32, 32 + 32 * 4, 320, 1);
        log_capture logs;
        m->refresh();
        EXPECT_NE(m->get_or_create("foreign.good", nullptr), nullptr);
        EXPECT_EQ(m->get_or_create("foreign.late", nullptr), nullptr);
        // Only index 0 is listed: the walk stopped at the bad record and adopted nothing after it.
        EXPECT_EQ(m->metric_at(1), nullptr);
        EXPECT_EQ(logs.take(), std::vector<std::string>{"metric: updated: 1 new: 1"});
        // Creating still works: in the block when there is room, else privately.
        pm::stats_ifc* h = m->create(make_descriptor("after", 4), false);
        h->add(1, 1);
        EXPECT_EQ(counts_of(h), (std::vector<int32_t>{0, 1}));
    }
}

// An incomplete record is skipped and a refused descriptor is passed over; neither ends the walk,
// unlike a malformed record.
TEST(metric_block, refresh_skips_incomplete_records_and_adopts_once) {
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    const uint32_t name = r.append_string("foreign.b");
    const uint32_t desc = r.append_descriptor(4, 2, 0, 1);
    const uint32_t pending = r.append_metric(name, 32 * 4, desc, 2);
    // Clearing the state at +12 marks the record as not complete.
    r.put(pending + 12, 0u);
    // One the factory refuses (an enum not from 1) does not stop the walk.
    const uint32_t name0 = r.append_string("foreign.e0");
    r.append_metric(name0, 64, r.append_descriptor(2, 4, 0, 2), 4);
    // A second metric record reuses the same name and descriptor records; its total of 6 is what
    // gets adopted.
    const uint32_t done = r.append_metric(name, 32 * 4, desc, 2);
    r.put<int32_t>(done + 40, 6);
    m->refresh();
    pm::stats_ifc* h = m->get_or_create("foreign.b", nullptr);
    ASSERT_NE(h, nullptr);
    int32_t total;
    int64_t sum;
    h->totals(&total, &sum);
    EXPECT_EQ(total, 6);
    EXPECT_EQ(m->get_or_create("foreign.e0", nullptr), nullptr);
    // The same metric again in a later record is not adopted twice.
    r.append_metric(name, 32 * 4, desc, 2);
    m->refresh();
    EXPECT_EQ(m->get_or_create("foreign.b", nullptr), h);
    EXPECT_EQ(m->metric_at(1), nullptr);
}

TEST(metric_block, create_after_a_wrong_length_record_allocates_anew) {
    log_capture logs;
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    // Another writer left a record for this metric with the wrong length.
    const uint32_t name = r.append_string("odd");
    const uint32_t desc = r.append_descriptor(4, 2, 0, 1);
    // The given length 96 differs from the 64 bytes two buckets need ((28 + 8 + 31) & ~15).
    const uint32_t odd = r.append_metric(name, 32 * 4, desc, 2, 96);
    pm::stats_ifc* h = m->create(make_descriptor("odd", 4, 0, 1), false);
    h->add(1, 1);
    // The create found the odd record, failed to update it, logged its offset, and allocated a new
    // record right after it at odd + 96.
    EXPECT_EQ(r.get<int32_t>(odd + 40), 0);
    const auto lines = logs.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shared: internal error: upsert failed ref: " + std::to_string(odd)),
              lines.end());
    EXPECT_EQ(r.get<int32_t>(odd + 96 + 40), 1);
}

TEST(metric_block, allocation_refuses_an_area_already_written) {
    log_capture logs;
    manager_ptr m = local_manager();
    reader_map r(*m);
    ASSERT_TRUE(r);
    // Any nonzero byte in the free area makes the allocation at 288 fail; the metric still counts
    // and the failure is logged with that offset.
    r.put(288 + 8, 0xdeadbeefu);  // in the free area, past the allocation offset
    pm::stats_ifc* h = m->create(make_descriptor("x", 4), false);
    h->add(1, 1);
    EXPECT_EQ(counts_of(h), (std::vector<int32_t>{0, 1}));
    const auto lines = logs.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shared: internal error: block changed during alloc ref: 288"),
              lines.end());
}

// Swaps the memory-file calls for one test.
class memory_calls {
public:
    // Replaces the global call table and keeps the previous one for restoring; copies are deleted
    // so it is restored exactly once.
    explicit memory_calls(pm::detail::memory_file_calls calls) : saved_(pm::detail::memory_file) {
        pm::detail::memory_file = calls;
    }
    memory_calls(const memory_calls&) = delete;
    memory_calls& operator=(const memory_calls&) = delete;
    ~memory_calls() { pm::detail::memory_file = saved_; }

private:
    pm::detail::memory_file_calls saved_;
};

std::string fd_target(int fd) {
    char buf[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not add a terminating zero, so only n bytes are used; any failure yields an
    // empty string.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Each stub sets errno and fails, imitating one system error for the open_memory_file fallback
// chain.
int no_memfd(const char*, unsigned int) {
    errno = ENOSYS;
    return -1;
}
int no_tmpfile(const char*, int, mode_t) {
    errno = EOPNOTSUPP;
    return -1;
}
int tmpfile_denied(const char*, int, mode_t) {
    errno = EACCES;
    return -1;
}
int memfd_full(const char*, unsigned int) {
    errno = EMFILE;
    return -1;
}

// The chain tries memfd, then an unnamed temp file in /dev/shm, then a named temp file; each
// fallback must leave no visible name behind.
TEST(metric_memory_file, fallbacks_leave_no_name_behind) {
    const auto real = pm::detail::memory_file;
    {
        const int fd = pm::detail::open_memory_file();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_target(fd).rfind("/memfd:KAVU_METRICS", 0), 0u) << fd_target(fd);
        ::close(fd);
    }
    {
        // ENOSYS from memfd falls back to the unnamed temp file, which shows as "(deleted)".
        memory_calls calls({&no_memfd, real.open_tmpfile, real.make_temp});
        const int fd = pm::detail::open_memory_file();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_target(fd).rfind("/dev/shm/", 0), 0u) << fd_target(fd);
        EXPECT_NE(fd_target(fd).find("(deleted)"), std::string::npos) << fd_target(fd);
        ::close(fd);
    }
    {
        // With both failing as unsupported, the named temp file is used, already unlinked and
        // marked close-on-exec.
        memory_calls calls({&no_memfd, &no_tmpfile, real.make_temp});
        const int fd = pm::detail::open_memory_file();
        ASSERT_GE(fd, 0);
        const std::string target = fd_target(fd);
        EXPECT_EQ(target.rfind("/dev/shm/kavu-buffer-", 0), 0u) << target;
        EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // The manager works over such a file like over a memfd.
        ::close(fd);
        manager_ptr m = local_manager();
        reader_map r(*m);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.get(28), 288u);
    }
    {
        // EACCES from the temp-file step ends the chain without trying the named file.
        memory_calls calls({&no_memfd, &tmpfile_denied, real.make_temp});
        EXPECT_EQ(pm::detail::open_memory_file(), -1);
    }
}

TEST(metric_memory_file, without_a_file_metrics_live_in_private_memory) {
    log_capture logs;
    const auto real = pm::detail::memory_file;
    // EMFILE from memfd ends the chain at once, although the real temp-file call is left in place.
    memory_calls calls({&memfd_full, real.open_tmpfile, real.make_temp});
    manager_ptr m = local_manager();
    EXPECT_FALSE(m->block());
    // The failure is logged once with the errno value, and the manager runs without a block.
    EXPECT_EQ(logs.take(), std::vector<std::string>{"shared: temp file error: " + std::to_string(EMFILE)});
    int32_t fd = 7;
    uint32_t size = 7;
    EXPECT_FALSE(m->share_block(&fd, &size));
    // Metrics made with no block still count, but this path does not add them to the list.
    pm::stats_ifc* h = pm::stats_ifc_manager::get_typed(m.get(), 12, "private");
    h->add(1, 1);
    EXPECT_EQ(counts_of(h)[1], 1);
    EXPECT_EQ(m->get_or_create("private", nullptr), nullptr);  // create does not list
    // refresh is still called on a manager that has no block.
    m->refresh();
}

} // namespace
