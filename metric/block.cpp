/*
 * Builds and reads the metrics block laid out in the header. format writes a fresh header,
 * allocate carves records off the shared allocation offset, and complete marks a record finished.
 * record_at, string_of and descriptor_of check a record before any of its contents are used, and
 * intern combines walk and allocate to find or add a string record. check hashes three words into
 * the checksums kept in the header and in each record header, so stray or shifted data fails
 * validation.
 */
#include "metric/block.h"

#include "pelk/format.h"
#include "pelk/logger.h"

#include <cstring>

namespace pelk::metric::block {

namespace {
// r is 13 or 15 here, never 0, so neither shift reaches the word width.
uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

const pelk::logger& shared_log() {
    static const pelk::logger lg("shared");
    return lg;
}
} // namespace

void log_internal_error(const char* what, uint32_t ref) {
    shared_log().write(0, pelk::runtime_format("internal error: %1% ref: %2%")
                              .add(what)
                              .add(pelk::to_string_u32(ref))
                              .str());
}

uint32_t check(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = 3;
    for (uint32_t k : {a, b, c}) {
        k *= 0xcc9e2d51;
        k = rotl(k, 15);
        k *= 0x1b873593;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

uint32_t* view::u32(uint32_t offset) const {
    return reinterpret_cast<uint32_t*>(base_ + offset);
}

void view::format() const {
    std::memset(base_, 0, size_);
    std::memcpy(base_, &magic, sizeof magic);
    store(at_format, format_value);
    store(at_size, size_);
    // The header checksum covers format, size and header size, so a block mapped with a different
    // size fails header_valid.
    store(at_check, check(format_value, size_, header_size));
    store(at_header_size, header_size);
    // The allocation offset is published last and starts just after the header, so the first
    // record lands at offset 32.
    std::atomic_ref<uint32_t>(*u32(at_alloc)).exchange(header_size);
}

bool view::header_valid() const {
    if (!base_ || size_ < header_size) return false;
    uint64_t m;
    std::memcpy(&m, base_, sizeof m);
    return m == magic && load(at_format) == format_value && load(at_header_size) == header_size &&
           load(at_size) == size_ &&
           load(at_check) == check(format_value, size_, header_size);
}

uint32_t view::allocate(uint32_t payload, uint32_t kind) const {
    if (!base_ || payload > max_payload) return 0;
    // For example a payload of 5 gives (5 + 31) & ~15 = 32, a 32-byte record.
    const uint32_t length = record_length(payload);
    std::atomic_ref<uint32_t> alloc(*u32(at_alloc));
    uint32_t o = alloc.load(std::memory_order_acquire);
    do {
        // On failure compare_exchange_weak reloads o, so the bounds are checked again against each
        // newer offset; the 64-bit sum keeps o + length from wrapping.
        if (o >= size_ || o < header_size || uint64_t{o} + length > size_) return 0;
    } while (!alloc.compare_exchange_weak(o, o + length, std::memory_order_acq_rel));
    // Another writer may have raced past the offset it read (or not kept to
    // the protocol): never reuse an area that is not free.
    if (o % 16 != 0) return 0;
    for (uint32_t i = 0; i < 16; ++i) {
        if (std::atomic_ref<unsigned char>(base_[o + i]).load(std::memory_order_relaxed) != 0) {
            log_internal_error("block changed during alloc", o);
            return 0;
        }
    }
    // The first 16 bytes are the record header, checked zero above, so only the payload is
    // cleared.
    std::memset(base_ + o + 16, 0, length - 16);
    store(o, length);
    // The checksum includes the offset, so a record header read at any other offset fails
    // record_at.
    store(o + 4, check(kind, length, o), std::memory_order_release);
    // The kind is written last: record_at treats kind 0 as no record and reads the kind with
    // acquire before the length and checksum.
    std::atomic_ref<uint32_t>(*u32(o + 8)).exchange(kind);
    return o;
}

void view::complete(uint32_t offset) const {
    std::atomic_ref<uint32_t>(*u32(offset + 12)).exchange(state_complete);
}

std::optional<record> view::record_at(uint32_t o) const {
    // size_ < 16 is tested first so that size_ - 16 cannot wrap.
    if (!base_ || o % 16 != 0 || o < header_size || size_ < 16 || o > size_ - 16) return std::nullopt;
    const uint32_t kind = load(o + 8, std::memory_order_acquire);
    const uint32_t length = load(o);
    // A kind of 0 marks an area not yet claimed or still being written.
    if (kind == 0 || length < 16 || length > max_record || uint64_t{o} + length > size_) return std::nullopt;
    if (load(o + 4) != check(kind, length, o)) return std::nullopt;
    return record{o, length, kind, load(o + 12, std::memory_order_acquire) == state_complete};
}

std::optional<std::string_view> view::string_of(const record& r) const {
    if (r.kind != kind_string || !r.complete || r.length < 32) return std::nullopt;
    uint16_t n;
    std::memcpy(&n, base_ + r.offset + 16, sizeof n);
    // The length must be exactly record_length(n + 3): two bytes of n, the text and one zero byte.
    // For example n = 5 gives (5 + 34) & ~15 = 32.
    if (n < 1 || n > max_text || r.length != ((n + 34u) & ~15u)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(base_ + r.offset + 18), n);
}

std::optional<view::descriptor_payload> view::descriptor_of(const record& r) const {
    if (r.kind != kind_descriptor || !r.complete || r.length != 32) return std::nullopt;
    descriptor_payload p;
    std::memcpy(&p, base_ + r.offset + 16, sizeof p);
    // Bucket counts outside 1 to 2000 or an inverted range reject the record.
    if (p.buckets < 1 || p.buckets > 2000 || p.max < p.min) return std::nullopt;
    return p;
}

uint32_t view::intern(std::string_view text) const {
    uint32_t found = 0;
    walk([&](const record& r) {
        // An empty optional never equals text, so incomplete or malformed string records are
        // passed over; returning false ends the walk at the first match.
        if (r.kind == kind_string && string_of(r) == text) found = r.offset;
        return found == 0;
    });
    // Empty text is never stored and over-long text never found, so both give 0.
    if (found || text.empty() || text.size() > max_text) return found;
    const auto n = static_cast<uint16_t>(text.size());
    // Another writer may add the same text between the walk and this allocation; both records then
    // exist, and later walks return the earlier one.
    const uint32_t o = allocate(n + 3u, kind_string);
    if (!o) return 0;
    std::memcpy(base_ + o + 16, &n, sizeof n);
    std::memcpy(base_ + o + 18, text.data(), n);
    complete(o);
    return o;
}

} // namespace pelk::metric::block
