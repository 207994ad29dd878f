#pragma once
// Byte streams of the screen protocol. Readers parse whole messages out of
// the bytes received so far: a field that is not all there throws
// kavu::incomplete, the message stays uncommitted at the front of the
// receive buffer and is parsed again from its first byte once more bytes
// arrive. Writers append big-endian and compact integers straight into
// netbuf room reserved in 128 KiB steps.

#include "KAVU/pixel_format.h"
#include "pelk/abi_geometry.h"
#include "pelk/netbuf.h"

#include <cstdint>
#include <string>

namespace kavu {

// More bytes are needed; deliberately no std::exception, so that generic
// handlers never mistake it for a failure.
class incomplete {
public:
    int32_t code = 0;
};

struct rect_header {
    pelk_abi::Rect rect;
    int32_t encoding = 0;
};

class stream_in {
public:
    stream_in() = default;
    stream_in(const stream_in&) = delete;
    stream_in& operator=(const stream_in&) = delete;
    virtual ~stream_in();

    // The readable bytes at the position (contiguous), at least n; otherwise
    // throws incomplete without moving.
    virtual int64_t check(int64_t n) = 0;
    virtual bool commit() = 0;

    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    void skip(int64_t n);
    void read_bytes(void* p, int64_t n);
    // A compact field may carry any 32-bit value; callers bound it where it
    // is used.
    uint32_t readCompactU32();
    uint32_t read_u16c();
    // Compact: the zig-zag value; plain: the uint16 unchanged.
    int32_t read_s16c();
    void read_point(pelk_abi::Point& p);
    void read_size(pelk_abi::Point& s);
    // 32-bit values wrap into the int32 fields; a too-large one ends up
    // negative or beyond any framebuffer and fails the caller's bounds check.
    void read_rect(pelk_abi::Rect& r);
    void read_rect_header(rect_header& h);
    void read_pixel_format(PixelFormat& pf);
    // Lengths above max fail with "string too long" before anything is read
    // past the length.
    void read_string(std::string& s, uint32_t max = default_string_max);

    static constexpr uint32_t default_string_max = 2u << 20;

    bool compact() const { return compact_; }
    void set_compact(bool on) { compact_ = on; }
    // The next unread byte; check first.
    const uint8_t* position() const { return pos_; }
    int64_t available() const { return end_ - pos_; }

protected:
    void set_range(const uint8_t* data, int64_t len) {
        pos_ = data;
        end_ = data + len;
        length_ = len;
    }

    const uint8_t* pos_ = nullptr;
    bool compact_ = false;
    int64_t length_ = 0;  // bytes at set-up or at the last commit
    const uint8_t* end_ = nullptr;
};

// Reads a block of memory that the caller keeps alive.
class stream_in_mem : public stream_in {
public:
    stream_in_mem() = default;
    stream_in_mem(const void* data, int64_t len) { reset(data, len); }
    void reset(const void* data, int64_t len) { set_range(static_cast<const uint8_t*>(data), len); }

    int64_t check(int64_t n) override;
    bool commit() override { return true; }
};

// Reads the received bytes of a netbuf (not owned); commit drops what was
// read from its front.
class stream_in_nb : public stream_in_mem {
public:
    stream_in_nb() = default;
    explicit stream_in_nb(netbuf& buf) { attach(buf); }
    void attach(netbuf& buf);

    // True when bytes remain.
    bool commit() override;

protected:
    netbuf* buf_ = nullptr;
};

class stream_out {
public:
    stream_out() = default;
    stream_out(const stream_out&) = delete;
    stream_out& operator=(const stream_out&) = delete;
    virtual ~stream_out();

    // At least n writable bytes at the write position; returns how many.
    virtual int64_t ensure(int64_t n) = 0;
    virtual void flush() = 0;

    void write_u8(uint8_t v);
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);
    void write_bytes(const void* p, int64_t n);
    void write_netbuf(const netbuf& b);
    void write_zeros(int64_t n);
    void writeCompactU32(uint32_t v);
    void write_u16c(uint32_t v);
    void write_s16c(int32_t v);
    void write_rect(const pelk_abi::Rect& r);
    void write_rect_header(const pelk_abi::Rect& r, int32_t encoding);
    void write_point(const pelk_abi::Point& p);
    void write_size(const pelk_abi::Point& s);
    void write_pixel_format(const PixelFormat& pf);
    void write_string(const std::string& s);

    // For producers that fill reserved room themselves: the write position,
    // and the bytes they wrote there (at most what ensure reported).
    uint8_t* write_position() { return pos_; }
    void advance(int64_t n) {
        pos_ += n;
        count_ += static_cast<uint64_t>(n);
    }

    uint64_t byte_count() const { return count_; }
    void reset_byte_count() { count_ = 0; }
    bool compact() const { return compact_; }
    void set_compact(bool on) { compact_ = on; }

protected:
    uint8_t* room(int64_t n);

    uint64_t count_ = 0;
    uint8_t* pos_ = nullptr;
    bool compact_ = false;
    int64_t free_ = 0;
    uint8_t* start_ = nullptr;
};

// Writes into a fixed block of memory; running out of room throws
// "stream_out_mem: buffer full".
class stream_out_mem : public stream_out {
public:
    stream_out_mem() = default;
    stream_out_mem(void* data, int64_t len) { reset(data, len); }
    void reset(void* data, int64_t len);
    int64_t ensure(int64_t n) override;
    void flush() override {}
    int64_t written() const { return pos_ - base_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* limit_ = nullptr;
};

// Writes into an owned netbuf; flush leaves exactly the written bytes in it.
class stream_out_nb : public stream_out_mem {
public:
    stream_out_nb() = default;
    int64_t ensure(int64_t n) override;
    void flush() override;
    netbuf& buffer() { return buf_; }

    // The reservation step: at least n + 1 bytes, in 128 KiB steps.
    static int64_t reservation(int64_t n) { return ((n + 0x20001) / 0x20000) * 0x20000; }

protected:
    netbuf buf_;
};

} // namespace kavu
