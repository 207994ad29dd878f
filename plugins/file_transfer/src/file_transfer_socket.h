#pragma once
// One file-transfer channel as the host sees it: it builds the channel's
// state, file manager and request handler, announces this side's
// capabilities when connected and dispatches what the peer sends.

#include "pelk/abi/host_session.h"
#include "pelk/abi/host_socket.h"
#include "pelk/abi/session_plugin.h"
#include "pelk/refc.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/file_ops.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <atomic>

namespace ft {

class file_transfer_socket final : public pelk::refc_obj_class, public plugin_abi::socket_sink {
public:
    // The host's "request", "send", "sync" and "select" on the channel's
    // node, answered on the host's thread.
    class options_state_callback final : public plugin::state_callback_proxy {
    public:
        explicit options_state_callback(pelk::refc_obj<transfer_session> session) : session_(std::move(session)) {}
        veskjson::element handle(const std::string& name, const veskjson::element& argument) override;

    private:
        counted<counter::options> counted_;
        pelk::refc_obj<transfer_session> session_;
    };

    // Throws when the channel's state cannot be built; nothing stays registered then.
    file_transfer_socket(plugin_abi::host_session* session, plugin_abi::host_socket* socket);
    // A channel the host never closed is closed here, so that the session,
    // its audit object and its bridge do not keep each other alive.
    ~file_transfer_socket() override;

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    int32_t interface_version() override { return 1; }
    void closed() override;
    void connected() override;
    void reserved_5() override {}
    int32_t data(void* netbuf_handle) override;
    int32_t forwarded(void*) override { return 0; }

    const pelk::refc_obj<transfer_session>& session() const { return session_; }

private:
    void start_up();
    void handle_command(netbuf& packet);
    void close_channel() noexcept;

    counted<counter::socket> counted_;
    bool is_client_ = false;
    pelk::refc_obj<transfer_session> session_;
    pelk::refc_obj<ft_file::file_ops> file_ops_;
    pelk::refc_obj<options_state_callback> options_;
    std::atomic<bool> closed_{false};
};

} // namespace ft
