#pragma once
// The service-agent channel's frame on the wire (32-bit length in host
// order, then the packet), and a plain blocking write of it.

#include "pelk/netbuf.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace bench_support {

inline std::string frame_bytes(netbuf p) {
    const std::string body = p.to_string();
    const auto n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

inline void write_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

} // namespace bench_support
