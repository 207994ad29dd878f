/*
 * Implements the state handle by passing keys and values to the host node through the reader and
 * writer tables, and turns the host's 0 status into true. Each direct node call first copies the
 * node reference into a local, which adds a reference for the call's duration and makes an empty
 * handle throw the null-object failure through operator->. Strings, integers, booleans and maps
 * all travel as veskjson elements; maps become objects of string members. A callback call returns
 * a future that the host completes through a receiver built by new_receiver.
 */
#include "plugins/common/state.h"

#include "pelk/refc.h"
#include "plugins/common/host_values.h"

namespace plugin {

void throw_null_host_object() { pelk::throw_null_object(); }

plugin_abi::state_node* state::child(const std::string& name) const {
    node_ref keep(node_);
    return keep->child(&string_reader_table, &name);
}

bool state::get(const std::string& key, veskjson::element& out) const {
    node_ref keep(node_);
    return keep->get(&string_reader_table, &key, &element_writer_table, &out) == 0;
}

bool state::get_string(const std::string& key, std::string& out) const {
    veskjson::element value;
    return get(key, value) && value.get_string(out);
}

bool state::set(const std::string& key, const veskjson::element& value, uint8_t flag) const {
    node_ref keep(node_);
    return keep->set(&string_reader_table, &key, &element_reader_table, &value, flag) == 0;
}

bool state::set_text(const std::string& key, const std::string& value, uint8_t flag) const {
    veskjson::element e;
    e.set_string() = value;
    return set(key, e, flag);
}

bool state::set_int(const std::string& key, int64_t value, uint8_t flag) const {
    veskjson::element e;
    e.set_int() = value;
    return set(key, e, flag);
}

bool state::set_bool(const std::string& key, bool value, uint8_t flag) const { return set_int(key, value ? 1 : 0, flag); }

// Removal is a set of a default-constructed element with flag 0.
bool state::remove(const std::string& key) const { return set(key, veskjson::element(), 0); }

bool state::get_with_level(const std::string& key, veskjson::element& out, int32_t& level) const {
    node_ref keep(node_);
    // Level starts at -1, and -1 is also passed as the asked level; on failure it is reset so a
    // missing key always reports -1, even if the host wrote something.
    level = -1;
    const int32_t asked = -1;
    if (keep->get_with_level(&string_reader_table, &key, &element_writer_table, &out, &int_reader_table, &asked,
                             &int_writer_table, &level) == 0)
        return true;
    level = -1;
    return false;
}

void state::set_setting(const std::string& key, const veskjson::element& value, int32_t level) const {
    node_ref keep(node_);
    (void)keep->set_setting(&string_reader_table, &key, &element_reader_table, &value, &int_reader_table, &level);
}

void state::watch(const std::string& key, plugin_abi::state_notify_ifc* observer, uint8_t flag_a, uint8_t flag_b) const {
    node_ref keep(node_);
    if (!observer) pelk::throw_null_object();
    keep->watch(&string_reader_table, &key, observer, flag_a, flag_b);
}

std::string state::get_text(const std::string& key) const {
    node_ref keep(node_);
    std::string out;
    int32_t level = -1;
    // The same level variable serves as both input and output; out stays empty when the host
    // writes nothing.
    keep->get_text(&string_reader_table, &key, &string_writer_table, &out, &int_reader_table, &level,
                   &int_writer_table, &level);
    return out;
}

bool element_to_string_map(const veskjson::element& value, std::map<std::string, std::string>& out) {
    const auto* members = value.object_ptr();
    // out is cleared only once the value is known to be an object, so any other kind leaves it
    // untouched; non-string members are dropped, not failed on.
    if (!members) return false;
    out.clear();
    for (const auto& [name, member] : *members) {
        std::string text;
        if (member.get_string(text)) out[name] = std::move(text);
    }
    return true;
}

veskjson::element string_map_to_element(const std::map<std::string, std::string>& map) {
    veskjson::element out;
    auto& members = out.set_object();
    for (const auto& [key, text] : map) members[key].set_string() = text;
    return out;
}

bool state::get_map(const std::string& key, std::map<std::string, std::string>& out) const {
    veskjson::element value;
    return get(key, value) && element_to_string_map(value, out);
}

bool state::set_map(const std::string& key, const std::map<std::string, std::string>& map, uint8_t flag) const {
    return set(key, string_map_to_element(map), flag);
}

pelk::fut<veskjson::element> state::call(const std::string& name, const veskjson::element& argument,
                                         uint8_t flag) const {
    node_ref keep(node_);
    pelk::fut<veskjson::element> answer;
    void* receiver = new_receiver(answer);
    // The receiver made here is released on both the return path and the exception path, so a
    // throwing host call does not leak it.
    try {
        keep->call(&string_reader_table, &name, &element_reader_table, &argument, &value_receiver_table, receiver,
                   flag);
    } catch (...) {
        value_receiver_table.release(receiver);
        throw;
    }
    value_receiver_table.release(receiver);
    return answer;
}

void state::attach() const {
    node_ref keep(node_);
    keep->attach();
}

} // namespace plugin
