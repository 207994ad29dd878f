#pragma once
// One connection of a host session to the peer, as the plug-ins call it.

#include "pelk/refc.h"

#include <cstdint>

namespace plugin_abi {

class host_socket : public pelk_abi::refc_obj_class {
public:
    virtual void reserved_2() = 0;
    // Sends a raw netbuf handle's bytes (the host shares them); 0 when accepted.
    virtual int32_t send(void* netbuf_handle) = 0;  // 3

protected:
    ~host_socket() = default;
};

static_assert(sizeof(host_socket) == sizeof(void*));

} // namespace plugin_abi
