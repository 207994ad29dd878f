/*
 * Shared helpers for the metric tests: a manager the test owns, a second mapping of the manager's
 * shared block, and small builders for descriptors and bucket counts. A reader_map maps the
 * descriptor that share_block hands out, so tests can read the block's bytes and write records
 * into it beside the manager. The append helpers build each record by hand (header, check and
 * payload) and then move the allocation offset kept at byte 28, so records must be appended one
 * after another on a block the manager has already laid out.
 */
#pragma once
// Helpers shared by the metric tests: log capture, a manager owned by the
// test, and a reader's own mapping of a manager's block.

#include "metric/block.h"
#include "metric/manager.h"
#include "pelk/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace metric_test {

namespace pm = pelk::metric;

using log_capture = test_support::log_capture;

using manager_ptr = std::unique_ptr<pm::manager_implementation>;
// Wraps the raw pointer from create_local_manager so the test owns the manager and frees it when
// done.
inline manager_ptr local_manager() { return manager_ptr(pm::create_local_manager()); }

// The block as an outside reader maps it, from the shared descriptor.
class reader_map {
public:
    explicit reader_map(pm::manager_implementation& m) {
        int32_t fd = -1;
        // A failed share or a descriptor of zero or below leaves base_ null, so operator bool
        // reports false and tests can assert on it before touching memory.
        if (!m.share_block(&fd, &size_) || fd <= 0) return;
        // The mapping is shared and writable, so bytes put here reach the manager's own view of
        // the block.
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) base_ = static_cast<unsigned char*>(p);
    }
    reader_map(const reader_map&) = delete;
    reader_map& operator=(const reader_map&) = delete;
    ~reader_map() {
        if (base_) ::munmap(base_, size_);
    }
    explicit operator bool() const { return base_ != nullptr; }
    uint32_t size() const { return size_; }
    unsigned char* base() const { return base_; }

    template <typename T = uint32_t>
    T get(uint32_t offset) const {
        // memcpy rather than a cast lets offsets be unaligned; nothing checks that offset plus
        // sizeof(T) stays inside size_.
        T v;
        std::memcpy(&v, base_ + offset, sizeof v);
        return v;
    }
    template <typename T>
    void put(uint32_t offset, T v) const {
        std::memcpy(base_ + offset, &v, sizeof v);
    }

    // A record written the way another process would, with a matching check;
    // the allocation offset moves past it.
    uint32_t append(uint32_t kind, uint32_t length, const void* payload, size_t payload_size,
                    bool complete = true) const {
        // Byte 28 of the block holds the next free offset; each record starts there.
        const uint32_t o = get(28);
        // Widening to 64 bits stops o + length from wrapping past 2^32 and passing the size check;
        // 0 doubles as the failure result.
        if (uint64_t{o} + length > size_) return 0;  // no room: the caller's case ends the block
        // Record header layout: length at +0, check at +4, kind at +8, state at +12, payload from
        // +16; payload_size must fit in length minus 16, which is not checked.
        put(o, length);
        put(o + 4, pm::block::check(kind, length, o));
        put(o + 8, kind);
        // Passing complete = false leaves the state word 0, giving a record that looks half
        // written.
        put(o + 12, complete ? pm::block::state_complete : 0u);
        std::memcpy(base_ + o + 16, payload, payload_size);
        // Moving the offset only after the record is filled keeps the record out of reach until
        // its bytes are in place.
        put(28, o + length);
        return o;
    }
    uint32_t append_string(const std::string& text) const {
        // The payload is a 16-bit length, the text, then a NUL; texts over 65535 bytes would store
        // a truncated length.
        const auto n = static_cast<uint16_t>(text.size());
        std::string p(reinterpret_cast<const char*>(&n), 2);
        p += text;
        p += '\0';
        // Length is the 16-byte header plus 2 + size + 1, rounded up to 16: for "abc", 16 + 6 =
        // 22, and (3 + 34) & ~15 gives 32.
        return append(pm::block::kind_string, (static_cast<uint32_t>(text.size()) + 34) & ~15u, p.data(), p.size());
    }
    uint32_t append_descriptor(int32_t type, uint32_t buckets, int32_t min, int32_t max) const {
        const int32_t p[4] = {type, static_cast<int32_t>(buckets), min, max};
        return append(pm::block::kind_descriptor, 32, p, sizeof p);
    }
    uint32_t append_metric(uint32_t name, uint32_t units, uint32_t desc, uint32_t buckets,
                           uint32_t length = 0) const {
        const uint32_t p[4] = {name, units, desc, 0};
        // Without an explicit length, a metric takes 44 bytes plus 4 per bucket, rounded up to 16:
        // 10 buckets give (40 + 59) & ~15 = 96.
        return append(pm::block::kind_metric, length ? length : (4 * buckets + 59) & ~15u, p, sizeof p);
    }

private:
    unsigned char* base_ = nullptr;
    uint32_t size_ = 0;
};

inline pm::descriptor make_descriptor(const char* name, int32_t type, int32_t min = 0, int32_t max = 0,
                                      uint32_t buckets = 0) {
    pm::descriptor d;
    d.name = name;
    d.name_length = static_cast<uint32_t>(std::strlen(name));
    d.type = type;
    d.min = min;
    d.max = max;
    d.buckets = buckets;
    return d;
}

// Collects only the counts, in bucket order, stopping at the first index where bucket returns
// false; an empty histogram gives an empty vector.
inline std::vector<int32_t> counts_of(const pm::stats_ifc* h) {
    std::vector<int32_t> v;
    int32_t low, high;
    uint32_t count;
    for (uint32_t i = 0; h->bucket(i, &low, &high, &count); ++i) v.push_back(static_cast<int32_t>(count));
    return v;
}

} // namespace metric_test
