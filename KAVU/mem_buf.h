#pragma once
// A byte block from the C allocator for scratch pixel data (cursor images,
// save-under). Growing replaces the block without keeping its bytes;
// shrinking keeps the block.

#include <cstddef>

namespace kavu {

class mem_buf {
public:
    mem_buf() = default;
    // Deep copies.
    mem_buf(const mem_buf& other) { assign(other); }
    mem_buf& operator=(const mem_buf& other) {
        assign(other);
        return *this;
    }
    mem_buf(mem_buf&& other) noexcept { swap(other); }
    mem_buf& operator=(mem_buf&& other) noexcept {
        swap(other);
        other.clear();
        return *this;
    }
    virtual ~mem_buf();

    void clear();
    // A larger size frees the block and allocates a new one (throws
    // std::bad_alloc with the buffer left empty when that fails).
    void resize(size_t size);
    void swap(mem_buf& other) noexcept;
    // Resizes to other's size and copies its bytes; returns data().
    char* assign(const mem_buf& other);

    size_t size() const { return size_; }
    char* data() { return data_; }
    const char* data() const { return data_; }

private:
    size_t size_ = 0;
    char* data_ = nullptr;  // C allocator
};

} // namespace kavu
