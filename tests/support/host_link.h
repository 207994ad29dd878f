#pragma once
// Length-framed messages over a stream socket, for the stand-in host process:
// its control channel from the test and the link between two hosts. A
// message is a list of byte strings: uint32 frame length, uint32 count, then
// each part as uint32 length and bytes (host byte order: both ends run on one
// machine).

#include "pelk/gather_write.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace test_support::host_link {

using message = std::vector<std::string>;

// Anything larger is a broken peer, not a frame.
inline constexpr uint32_t max_frame = 256u << 20;

inline bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline std::string encode(const message& m) {
    std::string out(8, '\0');
    for (const auto& part : m) {
        const uint32_t n = static_cast<uint32_t>(part.size());
        out.append(reinterpret_cast<const char*>(&n), 4);
        out += part;
    }
    const uint32_t total = static_cast<uint32_t>(out.size() - 4), count = static_cast<uint32_t>(m.size());
    std::memcpy(out.data(), &total, 4);
    std::memcpy(out.data() + 4, &count, 4);
    return out;
}

inline bool send_message(int fd, const message& m) {
    const std::string bytes = encode(m);
    return write_all(fd, bytes.data(), bytes.size());
}

// False on end of stream, an error, or when the deadline passes (when given).
inline bool read_all(int fd, char* data, size_t size,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (size > 0) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The parts of one frame's body (count, then each part with its length);
// empty optional when malformed.
inline std::optional<message> parse_frame(const char* frame, size_t size) {
    if (size < 4) return {};
    uint32_t count = 0;
    std::memcpy(&count, frame, 4);
    size_t at = 4;
    message m;
    // Each part takes at least its 4-byte length: a count past that is malformed anyway.
    m.reserve(std::min<size_t>(count, (size - 4) / 4));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (size - at < 4) return {};
        std::memcpy(&n, frame + at, 4);
        at += 4;
        if (size - at < n) return {};
        m.emplace_back(frame + at, n);
        at += n;
    }
    if (at != size) return {};
    return m;
}

// Empty optional on end of stream, a timeout or a malformed frame.
inline std::optional<message> read_message(int fd,
                                           std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    uint32_t total = 0;
    if (!read_all(fd, reinterpret_cast<char*>(&total), 4, deadline) || total < 4 || total > max_frame) return {};
    std::string frame(total, '\0');
    if (!read_all(fd, frame.data(), total, deadline)) return {};
    return parse_frame(frame.data(), frame.size());
}

// Sends one frame whose parts are given as pieces: part i is the
// concatenation of pieces[i], written with one gathering call per round and
// no copy, for the link's bulk data.
inline bool send_pieces(int fd, const std::vector<std::vector<std::pair<const char*, size_t>>>& parts) {
    std::vector<uint32_t> lengths;
    uint64_t total = 4;
    for (const auto& part : parts) {
        uint64_t n = 0;
        for (const auto& [data, size] : part) n += size;
        lengths.push_back(static_cast<uint32_t>(n));
        total += 4 + n;
    }
    if (total > max_frame) return false;
    const uint32_t head[2] = {static_cast<uint32_t>(total), static_cast<uint32_t>(parts.size())};
    std::vector<iovec> io{{const_cast<uint32_t*>(head), sizeof head}};
    for (size_t i = 0; i < parts.size(); ++i) {
        io.push_back({&lengths[i], 4});
        for (const auto& [data, size] : parts[i])
            if (size > 0) io.push_back({const_cast<char*>(data), size});
    }
    return pelk::write_pieces(fd, io.data(), io.size(), true);
}

// Reads frames through a buffer: one read call brings many small frames, and
// a large one is read into its place at once.
class frame_reader {
public:
    explicit frame_reader(int fd) : fd_(fd) {}

    // Empty optional on end of stream, an error or a malformed frame.
    std::optional<message> next() {
        uint32_t total = 0;
        if (!fill(4)) return {};
        std::memcpy(&total, buffer_.data() + start_, 4);
        if (total < 4 || total > max_frame || !fill(size_t{4} + total)) return {};
        auto m = parse_frame(buffer_.data() + start_ + 4, total);
        start_ += size_t{4} + total;
        return m;
    }

    // Whether next() has a whole frame without reading.
    bool frame_buffered() const {
        uint32_t total = 0;
        if (end_ - start_ < 4) return false;
        std::memcpy(&total, buffer_.data() + start_, 4);
        return end_ - start_ >= size_t{4} + total;
    }

private:
    // Until n bytes from start_ are buffered.
    bool fill(size_t n) {
        if (end_ - start_ >= n) return true;
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() < n) buffer_.resize(std::max(n, buffer_.size() * 2));
        while (end_ < n) {
            const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            end_ += static_cast<size_t>(got);
        }
        return true;
    }

    int fd_;
    std::string buffer_ = std::string(size_t{1} << 20, '\0');
    size_t start_ = 0, end_ = 0;
};

} // namespace test_support::host_link
