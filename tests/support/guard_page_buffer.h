#pragma once
// Bytes that end exactly where an inaccessible page begins: any read or
// write past the last byte faults at once, with or without a sanitizer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace test_support {

class guard_page_buffer {
public:
    explicit guard_page_buffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (size + page - 1) / page;
        length_ = (data_pages + 1) * page;
        void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) {
            munmap(base_, length_);
            throw std::runtime_error("mprotect failed");
        }
    }
    guard_page_buffer(const guard_page_buffer&) = delete;
    guard_page_buffer& operator=(const guard_page_buffer&) = delete;
    ~guard_page_buffer() { munmap(base_, length_); }

    // size bytes, the last one just before the guard page.
    uint8_t* data() const { return base_ + (length_ - static_cast<size_t>(sysconf(_SC_PAGESIZE))) - size_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    size_t length_ = 0;
    size_t size_ = 0;
};

} // namespace test_support
