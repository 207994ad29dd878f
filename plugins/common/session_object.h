#pragma once
// What a plug-in's session object answers the host the same way in both
// plug-ins: references, versions, close and destroy. The plug-in adds the
// remote version's use and its sockets.

#include "pelk/abi/host_session.h"
#include "pelk/abi/session_plugin.h"
#include "pelk/refc.h"
#include "plugins/common/state.h"

namespace plugin {

class session_object : public pelk::refc_obj_class, public plugin_abi::session_plugin_ifc {
public:
    // Holds its own reference to the host session (none when null).
    explicit session_object(plugin_abi::host_session* session) : host_session_(session) {}

    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    int32_t interface_version() override { return 2; }
    // Drops the host session; sockets can no longer be made.
    void close() override { host_session_.reset(); }
    int32_t protocol_version() override { return 10; }
    void reserved_7() override {}
    void destroy() override { delete this; }

protected:
    host_ref<plugin_abi::host_session> host_session_;
};

} // namespace plugin
