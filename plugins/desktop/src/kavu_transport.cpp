/*
 * Frames outgoing desktop stream bytes for the host socket and tears a stream down once.
 * Construction caches the host socket, the session and pointers to its basic and rfb flags; send
 * copies the socket under the lock and sends outside it, framing by whichever flag is set at that
 * moment. closed() clears the cached socket, so later sends throw. The record-forwarding variant
 * records each buffer before passing it on.
 */
#include "plugins/desktop/src/kavu_transport.h"

#include "pelk/packet.h"
#include "plugins/desktop/src/desktop_socket.h"

namespace desktop {

kavu_transport::kavu_transport(desktop_socket* socket, int32_t stream_id)
    : socket_(socket),
      host_socket_(socket->session().host_socket()),
      session_(&socket->session()),
      basic_flag_(&session_->basic),
      rfb_flag_(&session_->rfb),
      stream_id_(stream_id) {}

kavu_transport::~kavu_transport() = default;

void kavu_transport::send(netbuf& bytes) {
    plugin::host_ref<plugin_abi::host_socket> host_socket;
    {
        pelk::scoped_lock hold(mutex_);
        host_socket = host_socket_;
    }
    // A closed transport has no host socket, so send throws instead of writing.
    if (!host_socket) throw pelk::error_in("send");
    netbuf packet(bytes);
    // Under rfb the stream id and "r" are appended; under basic only "rfb"; with neither set the
    // bytes go out unframed.
    if (*rfb_flag_) {
        pelk::netbuf_push_int32(packet, stream_id_);
        pelk::netbuf_push_string(packet, "r");
    } else if (*basic_flag_) {
        pelk::netbuf_push_string(packet, "rfb");
    }
    if (host_socket->send(packet.handle()) != 0) throw pelk::error_in("send");
}

void kavu_transport::closed() {
    pelk::refc_obj<desktop_socket> socket;
    plugin::host_ref<plugin_abi::host_socket> host_socket;
    {
        pelk::scoped_lock hold(mutex_);
        // The swap empties socket_ under the lock, so only the first call reaches the teardown
        // below and later calls return here.
        if (!socket_) return;
        std::swap(socket, socket_);
        std::swap(host_socket, host_socket_);
    }
    on_closed();
    // The stream's runner is dropped before the peer is told the connection closed.
    socket->find_runner(stream_id_, true).reset();
    socket->send_connection_closed(stream_id_);
}

kavu_transport_rec_fwd::kavu_transport_rec_fwd(desktop_socket* socket, int32_t stream_id)
    : kavu_transport(socket, stream_id) {}

void kavu_transport_rec_fwd::send(netbuf& bytes) {
    // Recording comes first, so bytes are recorded even when the send that follows throws.
    rec_.record(bytes);
    kavu_transport::send(bytes);
}

kavu_transport_rec_rev::kavu_transport_rec_rev(desktop_socket* socket, int32_t stream_id)
    : kavu_transport(socket, stream_id) {}

} // namespace desktop
