#pragma once
// A handle on one node of the host's state tree with typed reads and writes.
// Every operation on an empty handle throws the null-object failure.

#include "pelk/abi/state_node.h"
#include "pelk/fut.h"
#include "pelk/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace plugin {

// Counts references on a host object through its first two operations.
template <typename T>
class host_ref {
public:
    host_ref() = default;
    // Adds a reference of our own (nodes the host returns are borrowed).
    explicit host_ref(T* p) : p_(p) {
        if (p_) p_->add_ref();
    }
    host_ref(const host_ref& o) : host_ref(o.p_) {}
    host_ref(host_ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    host_ref& operator=(host_ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~host_ref() { reset(); }
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->release();
    }
    // Throws the null-object failure when empty.
    T* operator->() const;
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

[[noreturn]] void throw_null_host_object();

template <typename T>
T* host_ref<T>::operator->() const {
    if (!p_) throw_null_host_object();
    return p_;
}

using node_ref = host_ref<plugin_abi::state_node>;

// The string members of an object (others skipped); false, with out
// unchanged, for any other kind.
bool element_to_string_map(const veskjson::element& value, std::map<std::string, std::string>& out);
// An object with one string member per entry.
veskjson::element string_map_to_element(const std::map<std::string, std::string>& map);

class state {
public:
    state() = default;
    explicit state(plugin_abi::state_node* node) : node_(node) {}
    explicit state(node_ref node) : node_(std::move(node)) {}

    plugin_abi::state_node* node() const noexcept { return node_.get(); }
    const node_ref& node_handle() const noexcept { return node_; }
    explicit operator bool() const noexcept { return static_cast<bool>(node_); }

    // Borrowed from the host; null when it has none.
    plugin_abi::state_node* child(const std::string& name) const;
    // True when found; out holds the host's value.
    bool get(const std::string& key, veskjson::element& out) const;
    // The text of a string value; false for a missing key or another kind.
    bool get_string(const std::string& key, std::string& out) const;
    // True when stored.
    bool set(const std::string& key, const veskjson::element& value, uint8_t flag) const;
    bool set_text(const std::string& key, const std::string& value, uint8_t flag) const;
    bool set_int(const std::string& key, int64_t value, uint8_t flag) const;
    // Stored as the integer 1 or 0.
    bool set_bool(const std::string& key, bool value, uint8_t flag) const;
    // Removes the key: a null value.
    bool remove(const std::string& key) const;
    // A value with the level the host keeps beside it; false (level -1)
    // when the key is missing.
    bool get_with_level(const std::string& key, veskjson::element& out, int32_t& level) const;
    // Writes a setting with its level; the host's answer is not looked at.
    void set_setting(const std::string& key, const veskjson::element& value, int32_t level) const;
    void watch(const std::string& key, plugin_abi::state_notify_ifc* observer, uint8_t flag_a, uint8_t flag_b) const;
    // The value as text; "" when the host wrote nothing.
    std::string get_text(const std::string& key) const;
    // The string members of an object value (others skipped); false, with out
    // unchanged, when the key is missing or holds no object.
    bool get_map(const std::string& key, std::map<std::string, std::string>& out) const;
    // Writes the map as an object of strings.
    bool set_map(const std::string& key, const std::map<std::string, std::string>& map, uint8_t flag) const;
    // Calls the host's named callback; the host's answer completes the future.
    pelk::fut<veskjson::element> call(const std::string& name, const veskjson::element& argument, uint8_t flag) const;
    void attach() const;

private:
    node_ref node_;
};

} // namespace plugin
