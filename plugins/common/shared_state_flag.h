#pragma once
// A truth value on a child node that stays 1 while at least one holder of
// its name is attached (for example every stream of a socket).

#include "plugins/common/state.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace plugin {

// The holders of one name share one count.
struct shared_flag_count {
    std::mutex mutex;  // guards count and orders the writes with it
    int32_t count = 0;
};

class shared_state_flag {
public:
    explicit shared_state_flag(shared_flag_count* count) : count_(count) {}
    shared_state_flag(const shared_state_flag&) = delete;
    shared_state_flag& operator=(const shared_state_flag&) = delete;
    ~shared_state_flag();

    // False for an empty name or when already attached. The first holder of
    // the name writes 1 to the child's own value.
    bool attach(plugin_abi::state_node* parent, const std::string& name);
    // The last holder writes 0. The node is kept until destruction.
    void detach();
    bool attached() const { return !name_.empty(); }

private:
    shared_flag_count* count_;
    node_ref node_;
    std::string name_;
};

} // namespace plugin
