#pragma once
// The transports through which an encoder or decoder carries its stream over
// a desktop socket: stream data framed for the peer's version, and the
// recording variants that hand each packet to the host's recorder.

#include "KAVU/stream_ifc.h"
#include "pelk/abi/host_socket.h"
#include "pelk/mutex.h"
#include "plugins/common/state.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/recording.h"

namespace desktop {

class desktop_socket;
class socket_session;

class kavu_transport : public kavu::transport_rec_i {
public:
    kavu_transport(desktop_socket* socket, int32_t stream_id);
    ~kavu_transport() override;

    // Appends the stream's tag for the peer's version and sends; a refused
    // send (or one after close) throws error_in("send").
    void send(netbuf& bytes) override;
    // Only the first call acts: forgets the socket, takes the stream's runner
    // out of the table and tells the peer.
    void closed() override;
    // The runners show their users' messages themselves.
    void user_message(const std::string&) override {}
    void record(netbuf&) override {}

    int32_t stream_id() const { return stream_id_; }

protected:
    // Called once, by the first close, before the socket is forgotten.
    virtual void on_closed() {}

private:
    plugin::counted<plugin::counter::desktop_kavu_trans> counted_;
    pelk::rec_mutex mutex_;
    pelk::refc_obj<desktop_socket> socket_;                     // guarded by mutex_
    plugin::host_ref<plugin_abi::host_socket> host_socket_;     // guarded by mutex_
    // Keeps the flags below alive.
    pelk::refc_obj<socket_session> session_;
    const std::atomic<bool>* basic_flag_;
    const std::atomic<bool>* rfb_flag_;
    const int32_t stream_id_;
};

// Sharing side: every packet is recorded, then sent.
class kavu_transport_rec_fwd final : public kavu_transport {
public:
    kavu_transport_rec_fwd(desktop_socket* socket, int32_t stream_id);
    void send(netbuf& bytes) override;
    kavu_rec& rec() { return rec_; }

private:
    void on_closed() override { rec_.drop(); }
    kavu_rec rec_;
};

// Viewing side: the decoder hands over what it received for the recorder.
class kavu_transport_rec_rev final : public kavu_transport {
public:
    kavu_transport_rec_rev(desktop_socket* socket, int32_t stream_id);
    void record(netbuf& bytes) override { rec_.record(bytes); }
    kavu_rec& rec() { return rec_; }

private:
    void on_closed() override { rec_.drop(); }
    kavu_rec rec_;
};

} // namespace desktop
