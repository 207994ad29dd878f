#include "tests/support/stand_in_session.h"

#include "tests/support/callback_table.h"

#include "pelk/packet.h"
#include "plugins/common/host_values.h"

namespace test_support {

using plugin::string_from_host;

namespace {
// Copies the bytes behind a host buffer handle into a std::string, so a record does not depend on
// the handle after the call returns.
std::string bytes_of(void* handle) { return netbuf(handle, true).to_string(); }
} // namespace

stand_in_session::~stand_in_session() {
    // Releases one reference for each callback still in the table when the session goes away.
    for (auto& [n, cb] : callbacks_) cb->release();
}

plugin_abi::state_node* stand_in_session::state(const sr* name_table, const void* node_name) {
    const std::string n = string_from_host(name_table, node_name);
    // An empty name gives the session's own root node. Any other name gets or creates a direct
    // child of root, so repeated calls with the same name return the same node.
    return n.empty() ? &root : &root.child_node(n);
}

int32_t stand_in_session::register_callback(const sr* name_table, const void* callback_name,
                                            plugin_abi::callback_ifc* callback, uint8_t on) {
    // The name is read from the host before the lock is taken. update_callbacks is the same table
    // logic the state nodes use, with on passed as a bool.
    const std::string n = string_from_host(name_table, callback_name);
    std::lock_guard lock(mutex_);
    return update_callbacks(callbacks_, n, callback, on != 0);
}

int32_t stand_in_session::send_data(const sr* name_table, const void* data_name, void* netbuf_handle) {
    // Counted before the keep_data check, so a run that keeps nothing still sees how many calls
    // arrived. The call returns 0 either way.
    data_calls.fetch_add(1);
    if (!keep_data) return 0;
    record r{string_from_host(name_table, data_name), bytes_of(netbuf_handle)};
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(r));
    return 0;
}

pelk_abi::image_frame_ifc* stand_in_session::create_image(const sr* name_table, const void* image_name, int32_t width,
                                                          int32_t height, kavu::input_event_ifc* input) {
    // Without on_create_image the process aborts rather than handing back a made-up image.
    if (!on_create_image) unexpected_host_call("host_session create_image");
    return on_create_image(plugin::string_from_host(name_table, image_name), width, height, input);
}

int32_t stand_in_session::forward(void* netbuf_handle) {
    if (keep_data) {
        std::string bytes = bytes_of(netbuf_handle);
        std::lock_guard lock(mutex_);
        forwarded_.push_back(std::move(bytes));
    }
    // The handle goes to on_forward whether or not the bytes were kept. forward_result is what the
    // plug-in sees.
    if (on_forward) on_forward(netbuf_handle);
    return forward_result;
}

int32_t stand_in_session::show_message(const pelk_abi::string_map_reader* map_table, const void* map) {
    std::map<std::string, std::string> texts;
    // The host-side map is walked with a capture-less lambda, with the local map passed as the
    // context pointer. A key that comes twice keeps its last value.
    map_table->for_each(
        map,
        [](void* context, const pelk_abi::string_reader* kt, const void* key, const pelk_abi::string_reader* vt,
           const void* value) {
            (*static_cast<std::map<std::string, std::string>*>(context))[string_from_host(kt, key)] =
                string_from_host(vt, value);
        },
        &texts);
    // The map is read in full before this check, so it is read as a host reads it even when
    // nothing is kept.
    if (!keep_data) return 0;
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(texts));
    return 0;
}

int32_t stand_in_session::agent_args(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                                     void* out) {
    if (!on_agent_args) unexpected_host_call("host_session agent_args");
    veskjson::element answer;
    const int32_t result = on_agent_args(string_from_host(key_table, key), answer);
    // out is built only on success. On a nonzero result it is left untouched and the result is
    // passed back.
    if (result == 0) writer->build(out, &plugin::element_reader_table, &answer);
    return result;
}

int32_t stand_in_session::package_path(const sw* writer, void* out) {
    if (!on_package_path) unexpected_host_call("host_session package_path");
    std::string path;
    const int32_t result = on_package_path(path);
    // Unlike agent_args, the path is assigned whatever on_package_path returns.
    writer->assign(out, path.data(), path.size());
    return result;
}

int32_t stand_in_session::report_control(int32_t word_0, int32_t control, int32_t word_2) {
    std::lock_guard lock(mutex_);
    // Stored as a one-entry message keyed "report_control", with the three words joined by commas:
    // (1, 5, 0) gives "1,5,0". This happens even when keep_data is false.
    messages_.push_back({{"report_control", std::to_string(word_0) + "," + std::to_string(control) + "," +
                                                std::to_string(word_2)}});
    return 0;
}

void stand_in_session::set_audit_level(int64_t level) {
    std::lock_guard lock(mutex_);
    audit_levels_.push_back(level);
}

std::vector<int64_t> stand_in_session::audit_levels() {
    std::lock_guard lock(mutex_);
    return audit_levels_;
}

void stand_in_audit_sink::report(int32_t kind, const sr* category_table, const void* category,
                                 const sr* description_table, const void* description,
                                 const pelk_abi::string_pair_list* fields_table, const void* fields,
                                 const pelk_abi::string_writer*, void*) {
    report_record r{kind, string_from_host(category_table, category), string_from_host(description_table, description),
                    {}};
    const size_t count = fields_table->count(fields);
    // Each field is read by index up to count, before the keep check, so every report's fields are
    // read and converted.
    for (size_t i = 0; i < count; ++i) {
        const pelk_abi::string_pair p = fields_table->pair(fields, i);
        r.fields.emplace_back(string_from_host(p.key_table, p.key), string_from_host(p.value_table, p.value));
    }
    reported.fetch_add(1);
    if (!keep) return;
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(r));
}

std::vector<stand_in_audit_sink::report_record> stand_in_audit_sink::reports() {
    std::lock_guard lock(mutex_);
    return reports_;
}

void stand_in_audit_sink::clear_records() {
    std::lock_guard lock(mutex_);
    reports_.clear();
}

std::vector<stand_in_session::record> stand_in_session::sent_data() {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Registered callbacks and the data_calls counter are left as they are.
void stand_in_session::clear_records() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    forwarded_.clear();
    messages_.clear();
    audit_levels_.clear();
}

std::vector<std::string> stand_in_session::forwarded() {
    std::lock_guard lock(mutex_);
    return forwarded_;
}

std::vector<std::map<std::string, std::string>> stand_in_session::messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> stand_in_session::callback_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // callbacks_ is a multimap, so a name registered twice appears twice.
    for (auto& [n, cb] : callbacks_) names.push_back(n);
    return names;
}

int32_t stand_in_session::call_callback(const std::string& callback_name, netbuf* payload) {
    plugin_abi::callback_ifc* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The reference is taken under the lock and the call is made after it is released. The
        // callback can then register or unregister through this session, which locks mutex_, and
        // stays alive if it is unregistered meanwhile. A missing name gives -1.
        auto it = callbacks_.find(callback_name);
        if (it == callbacks_.end()) return -1;
        target = it->second;
        target->add_ref();
    }
    // A null payload is passed as a null handle.
    const int32_t r = target->call(&plugin::string_reader_table, &callback_name, payload ? payload->handle() : nullptr);
    target->release();
    return r;
}

netbuf stand_in_session::peer_command(const std::string& forwarded_bytes) {
    static const std::string prefix = "fwd_cmd ";
    // Bytes without the "fwd_cmd " prefix become a new packet holding the whole text as its one
    // string field.
    if (forwarded_bytes.rfind(prefix, 0) != 0) {
        netbuf packet;
        pelk::netbuf_push_string(packet, forwarded_bytes);
        return packet;
    }
    netbuf packet(forwarded_bytes.substr(prefix.size()));
    std::string target;
    // The first string after the prefix is the target and is popped off, leaving the rest of the
    // packet for the peer.
    pelk::netbuf_pop_string(packet, target);
    return packet;
}

int32_t stand_in_socket::send(void* netbuf_handle) {
    // Same pattern as forward: count, keep the bytes if asked, hand the handle to on_send, then
    // return result.
    sends.fetch_add(1);
    if (keep) {
        std::string bytes = bytes_of(netbuf_handle);
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(bytes));
    }
    if (on_send) on_send(netbuf_handle);
    return result;
}

std::vector<std::string> stand_in_socket::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

void stand_in_socket::clear_records() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

} // namespace test_support
