#pragma once
// One open descriptor, closed with its owner.

#include <unistd.h>
#include <utility>

namespace daemon_impl {

class fd_holder {
public:
    fd_holder() = default;
    explicit fd_holder(int fd) : fd_(fd) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    fd_holder(fd_holder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    fd_holder& operator=(fd_holder&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~fd_holder() { reset(-1); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ != -1; }
    // Hands the descriptor over; the holder is empty afterwards.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace daemon_impl
