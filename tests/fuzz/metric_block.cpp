// Adopts a metrics block another process wrote: the input becomes the block's
// records, the block is opened as a reader opens a shared one, mapped with
// an inaccessible page right after it, and its metrics are adopted, counted
// into and read back; a new metric is then placed among the foreign records.
// Input: an options byte (bit 0: give every record on the chain from the
// first a matching check word, so that the parse goes past the checks; bit
// 1: a block of two pages, else one), the allocation offset (4 bytes, little
// endian), then the bytes from the first record on. Nothing may be read or
// written outside the block.

#include "metric/block.h"
#include "metric/manager.h"
#include "pelk/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace pm = pelk::metric;
namespace blk = pelk::metric::block;

const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// The file the other process shares, written here through its own mapping.
struct shared_file {
    shared_file() {
        fd = ::memfd_create("metric_block", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(2 * page)) != 0) std::abort();
        void* p = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) std::abort();
        base = static_cast<unsigned char*>(p);
        // Lines of malformed records would cost more than the parse.
        pelk::log_level = -1;
    }
    int fd = -1;
    unsigned char* base = nullptr;
};

// Gives every record on the chain from the first a valid check word.
void repair_checks(const blk::view& v) {
    uint32_t o = blk::header_size;
    while (uint64_t{o} + 16 <= v.size()) {
        const uint32_t length = v.load(o);
        const uint32_t kind = v.load(o + 8);
        if (length < 16 || length % 16 != 0) return;
        v.store(o + 4, blk::check(kind, length, o));
        if (uint64_t{o} + length >= v.size()) return;
        o += length;
    }
}

using manager_ptr = std::unique_ptr<pm::manager_implementation>;

// The manager over the file with no mapping after its block: a hole is made
// with a guard page after it for the reader's mapping to land in. Mappings
// that land elsewhere stay in place (so the next one cannot) until the
// call returns.
manager_ptr open_guarded(int fd, uint32_t size, void*& guard) {
    std::vector<manager_ptr> misplaced;
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* hole = ::mmap(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (hole == MAP_FAILED) std::abort();
        ::munmap(hole, size);
        guard = static_cast<unsigned char*>(hole) + size;
        manager_ptr m(pm::open_shared_manager(fd, size));
        if (!m || m->block().base() == hole) return m;
        ::munmap(guard, page);
        misplaced.push_back(std::move(m));
    }
    std::abort();  // the address space is too fragmented to place a guard
}

void use(pm::stats_ifc* h) {
    static const int32_t values[] = {-5, 0, 1, 2, 7, 150, 20000, 2147483647};
    for (int32_t v : values) h->add(v, 1);
    int32_t total = 0;
    int64_t sum = 0;
    const uint32_t buckets = h->totals(&total, &sum);
    int32_t low, high;
    uint32_t count;
    uint32_t seen = 0;
    while (h->bucket(seen, &low, &high, &count)) ++seen;
    if (seen != buckets) std::abort();
    if (pm::snapshot* s = h->new_snapshot()) {
        if (s->buckets != buckets) std::abort();
        h->refresh_snapshot(s);
        std::free(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_file file;
    if (size < 5) return 0;
    const uint8_t options = data[0];
    const auto block_size = static_cast<uint32_t>((options & 2) ? 2 * page : page);
    const blk::view writer(file.base, block_size);
    writer.format();
    uint32_t alloc;
    std::memcpy(&alloc, data + 1, sizeof alloc);
    writer.store(blk::at_alloc, alloc);
    const size_t n = std::min<size_t>(size - 5, block_size - blk::header_size);
    std::memcpy(file.base + blk::header_size, data + 5, n);
    if (options & 1) repair_checks(writer);

    void* guard = nullptr;
    manager_ptr m = open_guarded(file.fd, block_size, guard);
    if (m) {
        m->refresh();
        for (uint32_t i = 0; pm::stats_ifc* h = m->metric_at(i); ++i) use(h);
        m->refresh();
        pm::descriptor d;
        d.name = "fuzz.placed";
        d.name_length = 11;
        d.type = pm::type_count_200;
        d.min = 1;
        d.max = 200;
        use(m->create(d, false));
        if (pm::stats_ifc* errors = m->get_or_create("metric.errors", nullptr)) use(errors);
        m.reset();
    }
    ::munmap(guard, page);
    return 0;
}
