/*
 * Implements the plug-in's session object: the factory wraps the host session, and each connection
 * the host reports gets a file_transfer_socket built on that same host session, while the peer's
 * protocol version is kept atomically.
 */
#include "plugins/file_transfer/src/session.h"

#include "pelk/refc.h"
#include "plugins/common/session_object.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/file_transfer_socket.h"

#include <atomic>

namespace ft {

namespace {

class file_transfer_session final : public plugin::session_object {
public:
    using session_object::session_object;

    // Any version is accepted as it stands, and 1 is always returned.
    int32_t set_remote_protocol_version(int32_t version) override {
        remote_version_.store(version);
        return 1;
    }
    plugin_abi::socket_sink* new_socket(plugin_abi::host_socket* socket) override {
        // A session made from a null host session cannot make sockets, so it throws instead.
        if (!host_session_) pelk::throw_null_object();
        // The host takes the first reference.
        return new file_transfer_socket(host_session_.get(), socket);
    }

private:
    counted<counter::session> counted_;
    std::atomic<int32_t> remote_version_{0};
};

} // namespace

plugin_abi::session_plugin_ifc* create_file_transfer_session(plugin_abi::host_session* session) {
    return new file_transfer_session(session);
}

} // namespace ft
