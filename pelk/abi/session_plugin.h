#pragma once
// What a plug-in hands the host for a session and for each of its sockets.

#include "pelk/refc.h"

#include <cstdint>

namespace plugin_abi {

class host_session;
class host_socket;

// Receives one connection's events; answers 0 from the data entries.
class socket_sink : public pelk_abi::refc_obj_class {
public:
    virtual int32_t interface_version() = 0;           // 2: 1
    virtual void closed() = 0;                         // 3
    virtual void connected() = 0;                      // 4
    virtual void reserved_5() = 0;
    virtual int32_t data(void* netbuf_handle) = 0;     // 6
    virtual int32_t forwarded(void* netbuf_handle) = 0; // 7
    // 8, 9: the host never deletes; the last release does.
    virtual ~socket_sink() = default;
};

class session_plugin_ifc : public pelk_abi::refc_obj_class {
public:
    virtual int32_t interface_version() = 0;                       // 2
    virtual void close() = 0;                                      // 3
    virtual int32_t protocol_version() = 0;                        // 4
    virtual int32_t set_remote_protocol_version(int32_t version) = 0; // 5
    // The host takes the first reference of the result.
    virtual socket_sink* new_socket(host_socket* socket) = 0;      // 6
    virtual void reserved_7() = 0;
    // Frees the session at once, whatever its count; the host then forgets it.
    virtual void destroy() = 0;                                    // 8
    virtual ~session_plugin_ifc() = default;
};

using session_factory_fn = session_plugin_ifc* (*)(host_session* session);
// Stores the block's length and returns its address (valid for the process).
using manifest_fn = const void* (*)(int32_t* length);

} // namespace plugin_abi
