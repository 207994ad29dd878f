#pragma once
// Reading a frame against one deadline for the whole of it, so that a peer
// trickling bytes cannot stretch the wait.

#include "pelk/ipc_frame.h"

#include <cstdint>
#include <string>

namespace daemon_impl {

// False when the frame is not complete by the deadline (a tick in ms).
bool read_frame_until(int fd, int64_t deadline_ms, std::string& out);

// One read of at most size bytes that has come before the deadline: as
// read(2), and -1 once the deadline has passed.
ssize_t read_some_until(int fd, int64_t deadline_ms, void* buffer, size_t size);

} // namespace daemon_impl
