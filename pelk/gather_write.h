#pragma once
// A gathering write that goes on until every piece is written.

#include <cstddef>
#include <sys/uio.h>

class netbuf;

namespace pelk {

// Writes all bytes of the count pieces at iov to fd, going on after short
// writes and interrupted calls (the pieces are advanced as they go, in rounds
// of at most IOV_MAX). maybe_socket: tried as a socket first (without
// SIGPIPE), then with writev when fd is none; otherwise writev only. False
// on a failed or empty write. send_flags go to each send on a socket (as
// MSG_DONTWAIT: false, part written, once the socket takes no more).
bool write_pieces(int fd, iovec* iov, size_t count, bool maybe_socket, int send_flags = 0);
// Every byte of data to fd (a file or pipe) in order, its chunks gathered
// into as few writes as the kernel takes; true for empty data.
bool write_netbuf_all(int fd, const netbuf& data);

} // namespace pelk
