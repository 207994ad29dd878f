#pragma once
// The host module "state_uma_ifc": usage-metrics objects per state node.

#include "pelk/abi/values.h"
#include "pelk/refc.h"

#include <cstdint>

namespace plugin_abi {

class state_node;

// Takes usage events as JSON texts.
class uma_ifc : public pelk_abi::refc_obj_class {
public:
    virtual void reserved_2() = 0;
    virtual void reserved_3() = 0;
    // 0 when the event was taken.
    virtual int32_t send(const pelk_abi::string_reader* json_table, const void* json) = 0;  // 4

protected:
    ~uma_ifc() = default;
};

class state_uma_module {
public:
    virtual void reserved_0() = 0;
    // Borrowed; null when the node has none.
    virtual uma_ifc* uma_for(state_node* node) = 0;  // 1

protected:
    state_uma_module() = default;
    state_uma_module(const state_uma_module&) = default;
    state_uma_module& operator=(const state_uma_module&) = default;
    ~state_uma_module() = default;
};

static_assert(sizeof(uma_ifc) == sizeof(void*));
static_assert(sizeof(state_uma_module) == sizeof(void*));

} // namespace plugin_abi
