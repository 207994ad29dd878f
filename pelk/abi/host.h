#pragma once
// The host application's object as the plug-ins call it. The host defines
// the object; its operations are known only by their position, so every
// position up to the last one called is declared, the unused ones included.

#include "flag/flag_api.h"
#include "pelk/abi/session_plugin.h"
#include "pelk/abi/values.h"

#include <cstdint>

namespace pelk {
struct rpt_api;
}

namespace plugin_abi {

class state_node;
class callback_ifc;

// Called by translate once with the output argument and the raw netbuf handle
// of the translated text; the callee copies the handle.
using translate_write_fn = void (*)(void* out, void* netbuf_handle);

class host {
public:
    virtual int32_t interface_version() = 0;             // 0: named queries from 9 on
    virtual pelk::rpt_api* runtime_table() = 0;          // 1: null allowed
    virtual void reserved_2() = 0;
    virtual void translate(const char* context, const char* text, int32_t zero, translate_write_fn write,
                           void* out) = 0;                  // 3
    virtual void reserved_4() = 0;
    virtual state_node* root_state() = 0;                  // 5: borrowed, stays valid
    virtual void reserved_6() = 0;
    virtual void reserved_7() = 0;
    virtual int32_t register_session_plugin(const char* name, session_factory_fn factory,
                                            manifest_fn manifest) = 0;  // 8
    // on 1 registers, on 0 removes; the host holds its own reference meanwhile.
    virtual int32_t register_callback(const pelk_abi::string_reader* name_table, const void* name,
                                      callback_ifc* callback, uint8_t on) = 0;  // 9
    // The payload reaches the callback registered under the name.
    virtual int32_t send_event(const pelk_abi::string_reader* name_table, const void* name,
                               void* netbuf_handle) = 0;    // 10
    // The counter stays readable by the host for the life of the process.
    virtual int32_t register_counter(const char* name, int32_t* counter) = 0;  // 11
    virtual void reserved_12() = 0;
    virtual flag::init_item_api* flag_api() = 0;         // 13
    virtual void reserved_14() = 0;
    virtual void* query_interface(const char* name) = 0; // 15: null when not offered

protected:
    host() = default;
    host(const host&) = default;
    host& operator=(const host&) = default;
    ~host() = default;
};

static_assert(sizeof(host) == sizeof(void*));

} // namespace plugin_abi

namespace pelk_flag_api {

// The host module "pelk_flag_api": registries scoped to a module name.
class module {
public:
    virtual void reserved_0() = 0;
    virtual flag::init_item_api* scoped_api(const char* scope) = 0;  // 1: null allowed

protected:
    module() = default;
    module(const module&) = default;
    module& operator=(const module&) = default;
    ~module() = default;
};

} // namespace pelk_flag_api

namespace pelk {

// The host's interface of that name when the host answers named queries
// (interface version 9 or more); null otherwise.
inline void* query_host_interface(plugin_abi::host* host, const char* name) {
    if (!host || host->interface_version() < 9) return nullptr;
    return host->query_interface(name);
}

} // namespace pelk
