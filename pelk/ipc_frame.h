#pragma once
// The IPC frame: a 32-bit length in host byte order, then that many bytes
// (at most 1,048,576). Identical in both directions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pelk {

constexpr uint32_t ipc_frame_limit = 1048576;

// Reads up to size bytes; 0 at end of stream, negative on error.
using ipc_read_fn = ssize_t (*)(void* context, void* buffer, size_t size);

// False on end of stream or error before the frame is complete, and for a
// length above the limit (checked before anything is allocated). out grows
// as the frame's bytes come, to at most twice what came (or 16 KiB).
bool read_ipc_frame(ipc_read_fn read, void* context, std::string& out);
// On a descriptor; interrupted reads resume, a receive time-out fails.
bool read_ipc_frame(int fd, std::string& out);
// False for data above the limit (nothing written) or a failed write;
// send_flags as for write_pieces.
bool write_ipc_frame(int fd, std::string_view data, int send_flags = 0);

} // namespace pelk
