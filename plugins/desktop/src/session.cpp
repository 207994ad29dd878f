/*
 * Provides the host's per-session plug-in object. desktop_session records the peer's protocol
 * version. For each socket the host opens, it builds a socket_session and a desktop_socket with
 * that version and sends the initial data. After close the host session is forgotten and new
 * sockets are refused.
 */
#include "plugins/desktop/src/session.h"

#include "pelk/logger.h"
#include "pelk/refc.h"
#include "plugins/common/state.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/desktop_socket.h"

#include <atomic>

namespace plugin {

namespace {

class desktop_session final : public pelk::refc_obj_class, public plugin_abi::session_plugin_ifc {
public:
    explicit desktop_session(plugin_abi::host_session* session) : host_session_(session) {}

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    int32_t interface_version() override { return 2; }
    void close() override { host_session_.reset(); }
    int32_t protocol_version() override { return 10; }
    // Returns 1 for every version; the stored value is read only when a socket is created, so
    // sockets made earlier keep the version they saw.
    int32_t set_remote_protocol_version(int32_t version) override {
        remote_version_.store(version);
        pelk::logger("desktop").log_int("remote ver: %1%", version);
        return 1;
    }
    plugin_abi::socket_sink* new_socket(plugin_abi::host_socket* socket) override;
    void reserved_7() override {}
    // Deletes outright, regardless of the count kept by add_ref and release.
    void destroy() override { delete this; }

private:
    counted<counter::desktop_session> counted_;
    host_ref<plugin_abi::host_session> host_session_;
    std::atomic<int32_t> remote_version_{0};
};

plugin_abi::socket_sink* desktop_session::new_socket(plugin_abi::host_socket* socket) {
    host_ref<plugin_abi::host_socket> kept(socket);
    // Thrown once close has reset the host session.
    if (!host_session_) pelk::throw_null_object();
    const int32_t version = remote_version_.load();
    auto session = pelk::make_refc<desktop::socket_session>(kept.get(), host_session_.get(), version);
    pelk::refc_obj<desktop::desktop_socket> created(new desktop::desktop_socket(session, version));
    desktop::send_init_data(*created);
    // Its options callback keeps it alive until the host takes its reference.
    return created.get();
}

} // namespace

plugin_abi::session_plugin_ifc* desktop_session_factory(plugin_abi::host_session* session) {
    return new desktop_session(session);
}

} // namespace plugin
