/*
 * Counts the holders of one name through a shared count and writes 1 to the child node on the
 * first attach and 0 on the last detach. Both writes happen under the count's mutex.
 */
#include "plugins/common/shared_state_flag.h"

namespace plugin {

shared_state_flag::~shared_state_flag() {
    // Any failure from detach is swallowed so destruction does not throw.
    try {
        detach();
    } catch (...) {
    }
}

bool shared_state_flag::attach(plugin_abi::state_node* parent, const std::string& name) {
    if (name.empty() || attached()) return false;
    state parent_state(parent);
    node_ = node_ref(parent_state.child(name));
    name_ = name;
    std::lock_guard lock(count_->mutex);
    if (count_->count++ == 0) state(node_).set_int("", 1, 0);
    return true;
}

void shared_state_flag::detach() {
    if (!attached()) return;
    name_.clear();
    std::lock_guard lock(count_->mutex);
    if (--count_->count == 0) state(node_).set_int("", 0, 0);
}

} // namespace plugin
