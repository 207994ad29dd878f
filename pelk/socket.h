#pragma once
// Socket creation that lets the host create sockets, or else keeps reserved
// descriptor numbers out of use.

namespace pelk {

using socket_fn = int (*)(int family, int type, int protocol);
using close_fn = int (*)(int fd);

// A socket descriptor or -1. make and close default to the system's.
int create_socket(int family, int type, int protocol, socket_fn make = nullptr, close_fn close = nullptr);
// Creates the (empty) reserved-descriptor registry; without it nothing is reserved.
void init_reserved_fds();

namespace detail {
// The host's socket creation hooks, first to third form; the third present
// wins, then the second, then the first. Null entries are absent.
using socket_hook = int (*)(int family, int type, int protocol, socket_fn make, close_fn close);
void set_socket_hooks(socket_hook first, socket_hook second, socket_hook third);
// Tests: reserve a descriptor number (creates the registry when missing).
void reserve_fd(int fd);
void release_reserved_fd(int fd);
} // namespace detail

} // namespace pelk
