#include "plugins/file_transfer/src/session.h"

#include "pelk/refc.h"
#include "plugins/common/session_object.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <atomic>

namespace ft {

namespace {

// One channel: it owns the channel's transfer session and detaches it from
// the host when the host closes the channel.
class file_transfer_socket final : public pelk::refc_obj_class, public plugin_abi::socket_sink {
public:
    file_transfer_socket(plugin_abi::host_session* session, plugin_abi::host_socket* socket)
        : session_(new transfer_session(session, socket)) {
        try {
            session_->apply_permissions();
        } catch (...) {
            // The audit object and its bridge hold the session: let go of the host.
            session_->detach();
            throw;
        }
    }

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    int32_t interface_version() override { return 1; }
    void closed() override { session_->detach(); }
    void connected() override {}
    void reserved_5() override {}
    int32_t data(void*) override { return 0; }
    int32_t forwarded(void*) override { return 0; }

private:
    counted<counter::socket> counted_;
    pelk::refc_obj<transfer_session> session_;
};

class file_transfer_session final : public plugin::session_object {
public:
    using session_object::session_object;

    int32_t set_remote_protocol_version(int32_t version) override {
        remote_version_.store(version);
        return 1;
    }
    plugin_abi::socket_sink* new_socket(plugin_abi::host_socket* socket) override {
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
