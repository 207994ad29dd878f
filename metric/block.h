#pragma once
// The layout of the metrics block: a 32-byte header, then self-describing
// records, each at a multiple of 16, allocated by compare-and-swap of the
// allocation offset. Other processes map the same memory and may write it,
// so every field read here is checked before it is used.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelk::metric::block {

inline constexpr uint64_t magic = 0x8f1668807d9ce5bcULL;
inline constexpr uint32_t format_value = 0xbf1cd3c3;
inline constexpr uint32_t header_size = 32;
inline constexpr uint32_t default_size = 2097152;
inline constexpr uint32_t kind_string = 0x9ebeb2a9;
inline constexpr uint32_t kind_descriptor = 0xcb893157;
inline constexpr uint32_t kind_metric = 0xadf3f363;
inline constexpr uint32_t state_complete = 0x79476318;
inline constexpr uint32_t max_payload = 131072;
inline constexpr uint32_t max_record = 0x20010;
inline constexpr uint32_t max_text = 1024;

// Header field offsets.
inline constexpr uint32_t at_check = 8, at_format = 12, at_header_size = 16, at_size = 20, at_alloc = 28;

// MurmurHash3 x86-32 steps over three words, seed 3, no length step.
uint32_t check(uint32_t a, uint32_t b, uint32_t c);

// "internal error: %1% ref: %2%" under the logger "shared".
void log_internal_error(const char* what, uint32_t ref);

// Record length for a payload of n bytes: the 16-byte header plus n, rounded up.
constexpr uint32_t record_length(uint32_t n) { return (n + 31) & ~15u; }

struct record {
    uint32_t offset;
    uint32_t length;
    uint32_t kind;
    bool complete;
};

// A view of a mapped block; it owns nothing.
class view {
public:
    view() = default;
    view(unsigned char* base, uint32_t size) : base_(base), size_(size) {}

    explicit operator bool() const { return base_ != nullptr; }
    unsigned char* base() const { return base_; }
    uint32_t size() const { return size_; }
    unsigned char* at(uint32_t offset) const { return base_ + offset; }

    // Zeroes the block and writes a fresh header.
    void format() const;
    // Whether the header is one a fresh block of this size would carry.
    bool header_valid() const;

    // The offset of a new record with its header written and state 0, its
    // payload zeroed; 0 when there is no room or the area was not free.
    uint32_t allocate(uint32_t payload, uint32_t kind) const;
    void complete(uint32_t offset) const;

    // The record at offset when it passes every check; nullopt otherwise.
    std::optional<record> record_at(uint32_t offset) const;

    // Visits each record from the first up to the allocation offset, stopping
    // at the first invalid one or when f returns false.
    template <typename F>
    void walk(F&& f) const {
        if (!base_) return;
        const uint32_t end = std::min(load(at_alloc, std::memory_order_acquire), size_);
        uint32_t o = header_size;
        while (o < end) {
            const auto r = record_at(o);
            if (!r || !f(*r)) return;
            o += r->length;
        }
    }

    // The text of a complete, well-formed string record.
    std::optional<std::string_view> string_of(const record& r) const;
    // The four payload words of a complete descriptor record of 32 bytes
    // (type, buckets, min, max) that is valid for reading.
    struct descriptor_payload {
        int32_t type;
        uint32_t buckets;
        int32_t min;
        int32_t max;
    };
    std::optional<descriptor_payload> descriptor_of(const record& r) const;

    // The offset of a string record holding text, made when missing; 0 on failure.
    uint32_t intern(std::string_view text) const;

    uint32_t load(uint32_t offset, std::memory_order order = std::memory_order_relaxed) const {
        return std::atomic_ref<uint32_t>(*u32(offset)).load(order);
    }
    void store(uint32_t offset, uint32_t v, std::memory_order order = std::memory_order_relaxed) const {
        std::atomic_ref<uint32_t>(*u32(offset)).store(v, order);
    }

private:
    uint32_t* u32(uint32_t offset) const;

    unsigned char* base_ = nullptr;
    uint32_t size_ = 0;
};

} // namespace pelk::metric::block
