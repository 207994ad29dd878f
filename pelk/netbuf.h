#pragma once
// The byte buffer that crosses every boundary: a handle to a body of shared,
// reference-counted pieces, reached only through the bound netbuf_api table.
// Copies, sub-ranges and appends share memory; only writes into memory that
// another body also references take new memory. One thread at a time per
// netbuf; bodies sharing chunks may live on different threads.

#include "pelk/netbuf_api.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class netbuf {
public:
    // Sizes are int32; this stands for "up to the end".
    static constexpr int32_t whole = 0x7fffffff;
    // Strings above this are adopted instead of copied by append_string_move.
    static constexpr size_t copy_small_max = 4095;

    struct local_settings {
        uint8_t ignored;
        uint8_t use_pools;
    };

    netbuf() : h_(api().body_new()) {}
    netbuf(const netbuf& src) : h_(api().body_copy_range(src.h_, 0, whole)) {}
    // Shares bytes [offset, offset + length) of src, clipped to its size.
    netbuf(const netbuf& src, int32_t offset, int32_t length)
        : h_(api().body_copy_range(src.h_, offset, length)) {}
    // copy: share the handle's bytes; otherwise adopt the handle.
    netbuf(void* handle, bool copy) : h_(copy ? api().body_copy_range(handle, 0, whole) : handle) {}
    explicit netbuf(const std::string& s) : netbuf() { append_string(s); }
    explicit netbuf(const char* s);
    explicit netbuf(std::string&& s) : netbuf() { append_string_move(s, true); }
    netbuf(netbuf&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    ~netbuf() {
        if (h_) api().body_free(h_);
    }

    netbuf& operator=(const netbuf& other);
    netbuf& operator=(netbuf&& other) noexcept;
    // For handles that stay owned by the host: shares their bytes.
    void assign_handle(void* handle);
    void swap(netbuf& other) noexcept { std::swap(h_, other.h_); }
    void* handle() const noexcept { return h_; }

    int32_t size() const { return api().body_size(h_); }
    bool empty() const { return size() == 0; }

    // other must be a different netbuf (the process stops otherwise).
    void append(const netbuf& other);
    void prepend(const netbuf& other);
    void append_move(netbuf& other);
    void prepend_move(netbuf& other);

    void append_byte(uint8_t b) { *reserve_back(1) = static_cast<char>(b); }
    void append_bytes(const void* data, int32_t len);
    void append_string(const std::string& s);
    // s is empty afterwards; with copy_small, strings of at most 4095 bytes
    // are copied, larger ones lend their memory without copying.
    void append_string_move(std::string& s, bool copy_small);

    char* reserve_front(int32_t n) { return api().body_reserve(h_, n, 0); }
    char* reserve_back(int32_t n) { return api().body_reserve(h_, n, 1); }
    // Room at the end: write up to len bytes, give the rest back with consume_back.
    void reserve_back_room(int32_t want, char*& data, int32_t& len, bool exact) {
        api().body_reserve_room_ex(h_, want, 1, &data, &len, exact);
    }
    void consume_front(int32_t n) { api().body_consume(h_, n, 0); }
    void consume_back(int32_t n) { api().body_consume(h_, n, 1); }
    void clear() { consume_front(size()); }
    // The last n bytes into dst, in their order, and removed.
    void pop_back_bytes(void* dst, int32_t n) { api().body_read(h_, static_cast<char*>(dst), n, 1, 1); }
    // The last n bytes into dst, in their order, left in place.
    void peek_back_bytes(void* dst, int32_t n) const { api().body_read(h_, static_cast<char*>(dst), n, 0, 1); }

    // The last piece's bytes in place, valid until the next change, for
    // reading the end without a copy; false when empty or when the bound
    // table's pieces cannot be read in place (then read a copy).
    bool back_piece(const char*& data, int32_t& len) const;

    // Moves the last n bytes (1 to the size) into out in place of its bytes,
    // sharing their memory without a reference change per piece; false, with
    // nothing changed, when the bodies are not the library's own (then take
    // a sub-range and consume it).
    bool move_back_to(netbuf& out, int32_t n);

    // The whole content as one run; null and 0 when empty.
    void linearize(const char*& data, int32_t& len);
    std::string to_string();
    // Appends the last min(n, size) bytes to out without removing them.
    void append_tail_to(std::string& out, int32_t n) const;

    static void init_local(local_settings settings);

    // Value-stack conventions (the writers live with their senders).
    static void pop_string_vector(netbuf& packet, std::vector<std::string>& out);
    static void pop_string_map(netbuf& packet, std::map<std::string, std::string>& out);

    // Walks the pieces of one body; any change to the body invalidates it.
    class chunk_iterator {
    public:
        explicit chunk_iterator(const netbuf& buf) : it_(api().iterator_new(buf.h_)) {}
        chunk_iterator(const chunk_iterator&) = delete;
        chunk_iterator& operator=(const chunk_iterator&) = delete;
        ~chunk_iterator() {
            if (it_) api().iterator_free(it_);
        }
        bool valid() const { return it_ && api().iterator_valid(it_); }
        void get(const char*& data, int32_t& len) const { api().iterator_get(it_, &data, &len); }
        void next() { api().iterator_next(it_); }

    private:
        void* it_;
    };

private:
    static const netbuf_api& api() { return netbuf_bound_api(); }
    void* h_;  // null only when moved from
};

inline void swap(netbuf& a, netbuf& b) noexcept { a.swap(b); }
