#pragma once
// Length-framed messages over a stream socket, for the stand-in host process:
// its control channel from the test and the link between two hosts. A
// message is a list of byte strings: uint32 frame length, uint32 count, then
// each part as uint32 length and bytes (host byte order: both ends run on one
// machine).

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

// Empty optional on end of stream, a timeout or a malformed frame.
inline std::optional<message> read_message(int fd,
                                           std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    uint32_t total = 0;
    if (!read_all(fd, reinterpret_cast<char*>(&total), 4, deadline) || total < 4 || total > max_frame) return {};
    std::string frame(total, '\0');
    if (!read_all(fd, frame.data(), total, deadline)) return {};
    uint32_t count = 0;
    std::memcpy(&count, frame.data(), 4);
    size_t at = 4;
    message m;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (frame.size() - at < 4) return {};
        std::memcpy(&n, frame.data() + at, 4);
        at += 4;
        if (frame.size() - at < n) return {};
        m.emplace_back(frame.data() + at, n);
        at += n;
    }
    if (at != frame.size()) return {};
    return m;
}

} // namespace test_support::host_link
