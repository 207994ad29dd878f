/*
 * Implements netbuf's out-of-line members on top of the bound function table. Every operation
 * forwards its handle to api(), except back_piece and move_back_to, which call netbuf_imp directly
 * when bound_local says the bodies are the library's own. Sizes are checked against whole before
 * narrowing to int32, and adding a body into itself stops the process. Copy assignment and
 * assign_handle take the new copy before freeing the old body, and do nothing when the handles are
 * equal.
 */
#include "pelk/netbuf.h"

#include "pelk/logger.h"
#include "pelk/netbuf_local.h"
#include "pelk/process_control.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Sizes are int32 on every side of the table.
int32_t checked_size(size_t n) {
    // whole is 2147483647, so a string of exactly that length still passes; one more byte throws
    // before the cast could turn the size negative.
    if (n > static_cast<size_t>(netbuf::whole)) throw std::length_error("netbuf: size above 2 GiB");
    return static_cast<int32_t>(n);
}

// A body added into itself would be corrupted; this is a programming error.
void require_other(const netbuf& self, const netbuf& other, const char* operation) {
    // Only identical handles are refused. The log is flushed before fatal_error so that the
    // operation's name reaches the log.
    if (self.handle() != other.handle()) return;
    pelk::logger("netbuf").log_cstr("a netbuf cannot be added to itself: %1%", operation);
    pelk::log_flush();
    pelk::fatal_error();
}

// The release function handed to body_add_external together with the adopted string, which it
// receives as its argument.
void delete_string(void* s) { delete static_cast<std::string*>(s); }

} // namespace

netbuf::netbuf(const char* s) : netbuf() {
    append_bytes(s, checked_size(std::strlen(s)));
}

netbuf& netbuf::operator=(const netbuf& other) {
    // Covers self-assignment and two netbufs holding one handle; sharing the same handle again
    // would change nothing.
    if (h_ == other.h_) return *this;
    void* copy = api().body_copy_range(other.h_, 0, whole);
    if (h_) api().body_free(h_);
    h_ = copy;
    return *this;
}

netbuf& netbuf::operator=(netbuf&& other) noexcept {
    if (this == &other) return *this;
    // other is left with a null handle, which its destructor skips.
    if (h_) api().body_free(h_);
    h_ = std::exchange(other.h_, nullptr);
    return *this;
}

void netbuf::assign_handle(void* handle) {
    if (h_ == handle) return;
    void* copy = api().body_copy_range(handle, 0, whole);
    if (h_) api().body_free(h_);
    h_ = copy;
}

void netbuf::append(const netbuf& other) {
    require_other(*this, other, "append");
    // The last argument picks the end: 1 appends and 0 prepends, as in each body_add_shared and
    // body_move_from call here.
    api().body_add_shared(h_, other.h_, 1);
}

void netbuf::prepend(const netbuf& other) {
    require_other(*this, other, "prepend");
    api().body_add_shared(h_, other.h_, 0);
}

void netbuf::append_move(netbuf& other) {
    require_other(*this, other, "append_move");
    api().body_move_from(h_, other.h_, 1);
}

void netbuf::prepend_move(netbuf& other) {
    require_other(*this, other, "prepend_move");
    api().body_move_from(h_, other.h_, 0);
}

void netbuf::append_bytes(const void* data, int32_t len) {
    // A zero or negative length adds nothing and reserves no room.
    if (len <= 0) return;
    std::memcpy(reserve_back(len), data, static_cast<size_t>(len));
}

void netbuf::append_string(const std::string& s) {
    append_bytes(s.data(), checked_size(s.size()));
}

void netbuf::append_string_move(std::string& s, bool copy_small) {
    // For example, a 100-byte string with copy_small is copied and then cleared. A 5000-byte
    // string, or a string of any size without copy_small, is moved onto the heap and lent to the
    // body.
    if (copy_small && s.size() <= copy_small_max) {
        append_string(s);
        s.clear();
        return;
    }
    const int32_t len = checked_size(s.size());
    // Take the pointer after the move: a short string's bytes move with it.
    auto* held = new std::string(std::move(s));
    // A moved-from string is in an unspecified state, so clear keeps the promise that s ends
    // empty.
    s.clear();
    // held->data() and len describe the piece, and delete_string with held as its argument
    // releases it.
    api().body_add_external(h_, held->data(), len, 1, 0, delete_string, held, copy_small);
}

bool netbuf::back_piece(const char*& data, int32_t& len) const {
    // A netbuf exists only after the table was bound, and bound_local was
    // written before that.
    return netbuf_detail::bound_local && netbuf_imp::back_piece(h_, data, len);
}

bool netbuf::move_back_to(netbuf& out, int32_t n) {
    // Refuses, leaving both bodies untouched, when the table is not local, when either handle is
    // null, when both are the same body, or when n is outside 1..size.
    if (!netbuf_detail::bound_local || !h_ || !out.h_ || h_ == out.h_ || n < 1 || n > size()) return false;
    netbuf_imp::move_back(h_, out.h_, n);
    return true;
}

void netbuf::linearize(const char*& data, int32_t& len) {
    char* d = nullptr;
    // whole as the limit asks for the entire content, and the length is written straight into len.
    api().body_linearize(h_, &d, &len, whole);
    data = d;
}

std::string netbuf::to_string() {
    const char* data = nullptr;
    int32_t len = 0;
    linearize(data, len);
    // An empty body gives null data, so the length check avoids building a string from a null
    // pointer.
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

void netbuf::append_tail_to(std::string& out, int32_t n) const {
    const int32_t total = size();
    // Clamped to 0..size. For example, with size 10, n 25 takes all 10 bytes and n -3 takes none.
    n = std::max(0, std::min(n, total));
    if (n == 0) return;
    out.reserve(out.size() + static_cast<size_t>(n));
    // Walks the pieces from the front, skipping total - n bytes. With pieces of 4 and 6 bytes and
    // n 7, skip is 3: one byte of the first piece is taken, then all 6 of the second.
    int32_t skip = total - n;
    for (chunk_iterator it(*this); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        if (skip >= len) {
            skip -= len;
            continue;
        }
        out.append(data + skip, static_cast<size_t>(len - skip));
        skip = 0;
    }
}

void netbuf::init_local(local_settings settings) {
    // Forwards both fields, ignored included, unchanged to the bound table's init.
    api().init(settings.ignored, settings.use_pools);
}
