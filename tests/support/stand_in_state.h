#pragma once
// The stand-in host's state tree: every node holds a value and children at
// once. A key is a dotted path: a first component that names a child goes to
// that child, the rest descends into the node's own value ("" is the value
// itself). Writing a null value removes the key. Named callbacks, watches and
// calls are recorded; calls go to the callback registered under the name.

#include "pelk/abi/state_node.h"
#include "pelk/fut.h"
#include "pelk/json.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace test_support {

class state_tree_node final : public plugin_abi::state_node {
public:
    explicit state_tree_node(std::string name = {}) : name_(std::move(name)) {}
    state_tree_node(const state_tree_node&) = delete;
    state_tree_node& operator=(const state_tree_node&) = delete;
    ~state_tree_node();

    // plugin_abi::state_node
    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    void reserved_2() override;
    state_node* child(const sr* name_table, const void* name) override;
    void reserved_4() override;
    int32_t set(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table, const void* value,
                uint8_t flag) override;
    int32_t get(const sr* key_table, const void* key, const pelk_abi::element_writer* writer, void* out) override;
    void reserved_7() override;
    void reserved_8() override;
    int32_t watch(const sr* key_table, const void* key, plugin_abi::state_notify_ifc* observer, uint8_t flag_a,
                  uint8_t flag_b) override;
    void reserved_10() override;
    void reserved_11() override;
    int32_t register_callback(const sr* name_table, const void* name, plugin_abi::state_callback_ifc* callback,
                              uint8_t on, uint8_t zero) override;
    void attach() override { ++attaches; }
    int32_t get_text(const sr* key_table, const void* key, const pelk_abi::string_writer* writer, void* out,
                     const pelk_abi::int_reader* level_reader, const int32_t* level_in,
                     const pelk_abi::int_writer* level_writer, int32_t* level_out) override;
    void reserved_15() override;
    int32_t get_with_level(const sr* key_table, const void* key, const pelk_abi::element_writer* writer, void* out,
                           const pelk_abi::int_reader* level_reader, const int32_t* level_in,
                           const pelk_abi::int_writer* level_writer, int32_t* level_out) override;
    int32_t set_setting(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table,
                        const void* value, const pelk_abi::int_reader* level_reader, const int32_t* level) override;
    void reserved_18() override;
    int32_t call(const sr* name_table, const void* name, const pelk_abi::element_reader* argument_table,
                 const void* argument, const pelk_abi::value_receiver* receiver_table, void* receiver,
                 uint8_t flag) override;
    int32_t broadcast(const sr* name_table, const void* name, const sr* payload_table, const void* payload) override;

    // Host-side access, by the same dotted keys.
    state_tree_node& child_node(const std::string& name);
    bool has_child(const std::string& name);
    bool read(const std::string& key, veskjson::element& out);
    // The text of a string value, else "".
    std::string text(const std::string& key);
    void write(const std::string& key, const veskjson::element& value);
    void write_text(const std::string& key, const std::string& value);
    // Settings keep a level beside the value (0 for values written without
    // one); keyed as written on this node.
    void write_setting(const std::string& key, const veskjson::element& value, int32_t level);
    int32_t level(const std::string& key);
    struct setting_write {
        std::string key, json;
        int32_t level;
    };
    // Every setting written through the node, in order.
    std::vector<setting_write> setting_writes();
    // Asks every callback registered under the name, as the host's user
    // interface does; the future holds the first answer.
    // With via, the request goes to the callback registered under that name
    // (a host asking a name the callback never registered).
    pelk::fut<veskjson::element> request(const std::string& name, const veskjson::element& argument,
                                         const std::string& via = {});
    std::vector<std::string> callback_names();
    size_t callback_count(const std::string& name);
    // Every watch call: key and the two flags.
    struct watch_call {
        std::string key;
        uint8_t a, b;
    };
    std::vector<watch_call> watch_calls();
    struct named_call {
        std::string name;
        veskjson::element argument;
        uint8_t flag;
    };
    std::vector<named_call> calls();
    std::vector<std::pair<std::string, std::string>> broadcasts();
    // Forgets the calls, watch calls, broadcasts and setting writes so far
    // (of this node alone); values, callbacks and watches stay.
    void clear_records();
    // Drops the children nothing holds any more (no reference, callback,
    // watch or child of their own), as the host lets a released node go, so
    // that a long run does not keep every transfer's node. No plug-in thread
    // may ask for one of those children meanwhile.
    void drop_released_children();
    // A call of a name without a registered callback is answered by this, or
    // failed with "no callback" when it is empty.
    std::function<void(const named_call&, const pelk_abi::value_receiver*, void*)> on_call;
    // Names register_callback refuses.
    std::set<std::string> refused;
    // Process-wide; false: calls, watch calls, broadcasts and setting writes
    // are served but not recorded, so that a long run keeps nothing of them.
    static inline std::atomic<bool> keep_records{true};
    // Process-wide: called after every write of a value, with the node and
    // its key there, on the writing thread (as a host's user interface that
    // acts the moment a value appears). Empty: nothing.
    using write_hook = std::function<void(state_tree_node& node, const std::string& key)>;
    static void set_write_hook(write_hook hook);

    std::atomic<int32_t> refs{0};
    std::atomic<int> attaches{0};

private:
    // The node and the rest of the key it serves.
    state_tree_node& route(const std::string& key, std::string& rest);
    void notify(const std::string& key);

    std::string name_;
    std::recursive_mutex mutex_;
    veskjson::element value_;                                               // guarded by mutex_
    std::map<std::string, std::unique_ptr<state_tree_node>> children_;      // guarded by mutex_
    std::multimap<std::string, plugin_abi::state_callback_ifc*> callbacks_;  // guarded by mutex_; referenced
    std::vector<std::pair<std::string, plugin_abi::state_notify_ifc*>> watchers_;  // guarded by mutex_; referenced
    std::vector<watch_call> watch_calls_;                                   // guarded by mutex_
    std::vector<named_call> calls_;                                         // guarded by mutex_
    std::vector<std::pair<std::string, std::string>> broadcasts_;           // guarded by mutex_
    std::map<std::string, int32_t> levels_;                                 // guarded by mutex_
    std::vector<setting_write> settings_;                                   // guarded by mutex_
};

// Aborts with the operation's name: the plug-ins never call these positions.
[[noreturn]] void unexpected_host_call(const char* operation);

} // namespace test_support
