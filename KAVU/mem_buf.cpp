/*
 * Owns one block from malloc and free. size_ is the logical size: resize allocates only to grow
 * and drops the old bytes, so after a shrink the block can be larger than size_.
 */
#include "KAVU/mem_buf.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kavu {

mem_buf::~mem_buf() { std::free(data_); }

void mem_buf::clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

void mem_buf::resize(size_t size) {
    if (size > size_) {
        clear();
        data_ = static_cast<char*>(std::malloc(size));
        if (!data_) throw std::bad_alloc();
    }
    size_ = size;
}

void mem_buf::swap(mem_buf& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
}

char* mem_buf::assign(const mem_buf& other) {
    // Self-copy returns early, because resize would otherwise free the very block it is about to
    // copy from.
    if (&other == this) return data_;
    resize(other.size_);
    if (size_) std::memcpy(data_, other.data_, size_);
    return data_;
}

} // namespace kavu
