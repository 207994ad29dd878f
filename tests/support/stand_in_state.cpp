#include "tests/support/stand_in_state.h"

#include "tests/support/callback_table.h"

#include "plugins/common/host_values.h"

#include <cstdio>
#include <cstdlib>

namespace test_support {

using plugin::string_from_host;
using veskjson::element;

void unexpected_host_call(const char* operation) {
    // Prints the operation and aborts, so any host entry a test did not plan for fails at once
    // instead of returning an invented value.
    std::fprintf(stderr, "stand-in host: unexpected call of %s\n", operation);
    std::abort();
}

state_tree_node::~state_tree_node() {
    // Drops the reference held for each registered callback and watcher. Child nodes are freed
    // through their unique_ptrs.
    for (auto& [name, cb] : callbacks_) cb->release();
    for (auto& [key, w] : watchers_) w->release();
}

// Reserved slots of the node table abort if the plug-in ever calls them.
void state_tree_node::reserved_2() { unexpected_host_call("state_node 2"); }
void state_tree_node::reserved_4() { unexpected_host_call("state_node 4"); }
void state_tree_node::reserved_7() { unexpected_host_call("state_node 7"); }
void state_tree_node::reserved_8() { unexpected_host_call("state_node 8"); }
void state_tree_node::reserved_10() { unexpected_host_call("state_node 10"); }
void state_tree_node::reserved_11() { unexpected_host_call("state_node 11"); }
void state_tree_node::reserved_15() { unexpected_host_call("state_node 15"); }
void state_tree_node::reserved_18() { unexpected_host_call("state_node 18"); }

state_tree_node& state_tree_node::child_node(const std::string& name) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty pointer for a new name, so each child is created once. The
    // reference returned stays valid until drop_released_children removes that child or the parent
    // is destroyed.
    auto& c = children_[name];
    if (!c) c = std::make_unique<state_tree_node>(name);
    return *c;
}

bool state_tree_node::has_child(const std::string& name) {
    std::lock_guard lock(mutex_);
    return children_.count(name) != 0;
}

plugin_abi::state_node* state_tree_node::child(const sr* name_table, const void* name) {
    // Never null: a missing child is created on demand.
    return &child_node(string_from_host(name_table, name));
}

state_tree_node& state_tree_node::route(const std::string& key, std::string& rest) {
    const size_t dot = key.find('.');
    // Example: "desktop.view.mode", where desktop exists but has no child "view", descends into
    // desktop with "view.mode", stops there and sets rest to "view.mode". A key with no dot that
    // names a child descends with an empty rest, meaning the child's whole value.
    const std::string head = key.substr(0, dot);
    {
        std::lock_guard lock(mutex_);
        auto it = children_.find(head);
        // The parent's lock is held while descending, so locks along a path are taken from the top
        // down. An empty head, as in "" or ".a", stops at this node.
        if (!head.empty() && it != children_.end())
            return it->second->route(dot == std::string::npos ? std::string() : key.substr(dot + 1), rest);
    }
    rest = key;
    return *this;
}

bool state_tree_node::read(const std::string& key, element& out) {
    std::string rest;
    state_tree_node& node = route(key, rest);
    std::lock_guard lock(node.mutex_);
    // An empty rest means the node's whole value. A null value counts as absent, so after a null
    // write the key reads as missing.
    const element* found = rest.empty() ? &node.value_ : node.value_.find(rest);
    if (!found || found->is_null()) return false;
    out = *found;
    return true;
}

std::string state_tree_node::text(const std::string& key) {
    element value;
    std::string out;
    // Returns an empty string when the key is missing or get_string does not fill out.
    if (read(key, value)) value.get_string(out);
    return out;
}

namespace {

std::mutex write_hook_mutex;
// One hook for all nodes, held as a shared_ptr to const. write copies the pointer under the lock
// and runs it outside, so replacing the hook mid-call does not destroy the one running.
std::shared_ptr<const state_tree_node::write_hook> write_hook_now;  // guarded by write_hook_mutex

} // namespace

void state_tree_node::set_write_hook(write_hook hook) {
    // An empty hook is stored as null, which turns the hook off.
    auto held = hook ? std::make_shared<const write_hook>(std::move(hook)) : nullptr;
    std::lock_guard lock(write_hook_mutex);
    write_hook_now = std::move(held);
}

void state_tree_node::write(const std::string& key, const element& value) {
    std::string rest;
    state_tree_node& node = route(key, rest);
    {
        std::lock_guard lock(node.mutex_);
        if (rest.empty()) {
            node.value_ = value;
        } else if (value.is_null()) {
            // Any exception erase throws is caught and dropped, so a null write always ends
            // normally.
            try {
                node.value_.erase(rest);
            } catch (...) {
            }
        } else {
            node.value_.get_or_create(rest) = value;
        }
    }
    // Watchers are matched against rest, the key relative to the node reached, not the full key
    // the caller gave.
    node.notify(rest);
    std::shared_ptr<const write_hook> hook;
    {
        std::lock_guard lock(write_hook_mutex);
        hook = write_hook_now;
    }
    if (hook) (*hook)(node, rest);
}

void state_tree_node::write_text(const std::string& key, const std::string& value) {
    element e;
    e.set_string() = value;
    write(key, e);
}

void state_tree_node::notify(const std::string& key) {
    std::vector<plugin_abi::state_notify_ifc*> observers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [k, w] : watchers_)
            // A key ending in "." watches every key below it.
            if (k == key || (!k.empty() && k.back() == '.' && key.rfind(k, 0) == 0)) {
                // References are taken under the lock and released after notify returns, so an
                // observer may unwatch itself from inside notify.
                w->add_ref();
                observers.push_back(w);
            }
    }
    for (auto* w : observers) {
        w->notify(&plugin::string_reader_table, &key);
        w->release();
    }
}

int32_t state_tree_node::set(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table,
                             const void* value, uint8_t) {
    element v;
    plugin::element_from_host(value_table, value, v);
    // The trailing flag is ignored, and the call reports 0 whatever was written.
    write(string_from_host(key_table, key), v);
    return 0;
}

int32_t state_tree_node::get(const sr* key_table, const void* key, const pelk_abi::element_writer* writer, void* out) {
    element v;
    // Returns 1 when the key is missing or null, and leaves out untouched.
    if (!read(string_from_host(key_table, key), v)) return 1;
    writer->build(out, &plugin::element_reader_table, &v);
    return 0;
}

int32_t state_tree_node::watch(const sr* key_table, const void* key, plugin_abi::state_notify_ifc* observer,
                               uint8_t flag_a, uint8_t flag_b) {
    std::string rest;
    const std::string k = string_from_host(key_table, key);
    state_tree_node& node = route(k, rest);
    {
        std::lock_guard lock(mutex_);
        // The call is recorded on the node it was made on, under that node's lock, which is
        // released before the routed node is locked.
        if (keep_records) watch_calls_.push_back({k, flag_a, flag_b});
    }
    std::lock_guard lock(node.mutex_);
    // Flags (1,1) add a watcher and take a reference. (0,0) removes the first matching entry and
    // drops its reference. Any other pair is only recorded. Watching twice adds two entries, so
    // each matching write notifies twice.
    if (flag_a == 1 && flag_b == 1) {
        observer->add_ref();
        node.watchers_.emplace_back(rest, observer);
    } else if (flag_a == 0 && flag_b == 0) {
        for (auto it = node.watchers_.begin(); it != node.watchers_.end(); ++it)
            if (it->first == rest && it->second == observer) {
                observer->release();
                node.watchers_.erase(it);
                break;
            }
    }
    return 0;
}

int32_t state_tree_node::register_callback(const sr* name_table, const void* name,
                                           plugin_abi::state_callback_ifc* callback, uint8_t on, uint8_t) {
    const std::string n = string_from_host(name_table, name);
    std::lock_guard lock(mutex_);
    // Names in refused are turned away only when registering, and unregistering them still goes
    // through.
    if (on && refused.count(n)) return 1;
    return update_callbacks(callbacks_, n, callback, on != 0);
}

int32_t state_tree_node::get_text(const sr* key_table, const void* key, const pelk_abi::string_writer* writer,
                                  void* out, const pelk_abi::int_reader*, const int32_t*, const pelk_abi::int_writer*,
                                  int32_t*) {
    element v;
    if (!read(string_from_host(key_table, key), v)) return 1;
    std::string text;
    int64_t number = 0;
    // Strings come back as they are, integers as decimal text (42 gives "42"), and anything else
    // as its JavaScript text.
    if (!v.get_string(text)) text = v.get_int(number) ? std::to_string(number) : v.to_javascript_string();
    writer->assign(out, text.data(), text.size());
    return 0;
}

int32_t state_tree_node::get_with_level(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                                        void* out, const pelk_abi::int_reader*, const int32_t*,
                                        const pelk_abi::int_writer* level_writer, int32_t* level_out) {
    const std::string k = string_from_host(key_table, key);
    const int32_t answer = get(key_table, key, writer, out);
    // The level is looked up by the full key on this node, matching how write_setting stores it. A
    // key without a setting gives 0.
    if (answer == 0 && level_writer && level_out) level_writer->set(level_out, level(k));
    return answer;
}

int32_t state_tree_node::set_setting(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table,
                                     const void* value, const pelk_abi::int_reader* level_reader,
                                     const int32_t* level) {
    element v;
    plugin::element_from_host(value_table, value, v);
    // A missing level reader or pointer stores level 0.
    write_setting(string_from_host(key_table, key), v, level_reader && level ? level_reader->get(level) : 0);
    return 0;
}

void state_tree_node::write_setting(const std::string& key, const veskjson::element& value, int32_t level) {
    {
        std::lock_guard lock(mutex_);
        // The level is stored before the write, so a watcher or hook run by write already sees it.
        // It lives on this node under the full key, even when the value lands in a child.
        levels_[key] = level;
        if (keep_records) settings_.push_back({key, value.to_javascript_string(), level});
    }
    write(key, value);
}

int32_t state_tree_node::level(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = levels_.find(key);
    return it == levels_.end() ? 0 : it->second;
}

std::vector<state_tree_node::setting_write> state_tree_node::setting_writes() {
    std::lock_guard lock(mutex_);
    return settings_;
}

int32_t state_tree_node::call(const sr* name_table, const void* name, const pelk_abi::element_reader* argument_table,
                              const void* argument, const pelk_abi::value_receiver* receiver_table, void* receiver,
                              uint8_t flag) {
    named_call c{string_from_host(name_table, name), {}, flag};
    plugin::element_from_host(argument_table, argument, c.argument);
    plugin_abi::state_callback_ifc* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The call is recorded before dispatch. A registered callback wins, then on_call, and
        // otherwise the receiver is failed with "no callback". The call returns 0 in every case,
        // and the outcome travels through the receiver.
        if (keep_records) calls_.push_back(c);
        auto it = callbacks_.find(c.name);
        if (it != callbacks_.end()) {
            target = it->second;
            target->add_ref();
        }
    }
    if (target) {
        target->on_request(&plugin::string_reader_table, &c.name, &plugin::element_reader_table, &c.argument,
                           receiver_table, receiver);
        target->release();
    } else if (on_call) {
        on_call(c, receiver_table, receiver);
    } else {
        receiver_table->fail(receiver, "no callback");
    }
    return 0;
}

int32_t state_tree_node::broadcast(const sr* name_table, const void* name, const sr* payload_table,
                                   const void* payload) {
    const std::string n = string_from_host(name_table, name);
    std::lock_guard lock(mutex_);
    if (keep_records) broadcasts_.emplace_back(n, string_from_host(payload_table, payload));
    // Callbacks are not invoked. The result is 0 when a callback is registered under the name and
    // 1 otherwise.
    return callbacks_.count(n) ? 0 : 1;
}

pelk::fut<element> state_tree_node::request(const std::string& name, const element& argument,
                                            const std::string& via) {
    pelk::fut<element> answer;
    plugin_abi::state_callback_ifc* target = nullptr;
    {
        std::lock_guard lock(mutex_);
        // A non-empty via picks the callback by that registration name, while name is still what
        // the callback receives.
        auto it = callbacks_.find(via.empty() ? name : via);
        if (it != callbacks_.end()) {
            target = it->second;
            target->add_ref();
        }
    }
    if (!target) {
        // With no callback the future fails at once.
        answer.set_exception(pelk::exception("no callback"));
        return answer;
    }
    void* receiver = plugin::new_receiver(answer);
    target->on_request(&plugin::string_reader_table, &name, &plugin::element_reader_table, &argument,
                       &plugin::value_receiver_table, receiver);
    // The receiver handle made here is released after on_request returns, whether or not the
    // callback has answered yet.
    plugin::value_receiver_table.release(receiver);
    target->release();
    return answer;
}

std::vector<std::string> state_tree_node::callback_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [name, cb] : callbacks_) names.push_back(name);
    return names;
}

size_t state_tree_node::callback_count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return callbacks_.count(name);
}

std::vector<state_tree_node::watch_call> state_tree_node::watch_calls() {
    std::lock_guard lock(mutex_);
    return watch_calls_;
}

std::vector<state_tree_node::named_call> state_tree_node::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::pair<std::string, std::string>> state_tree_node::broadcasts() {
    std::lock_guard lock(mutex_);
    return broadcasts_;
}

void state_tree_node::clear_records() {
    std::lock_guard lock(mutex_);
    watch_calls_.clear();
    calls_.clear();
    broadcasts_.clear();
    settings_.clear();
}

void state_tree_node::drop_released_children() {
    std::vector<std::unique_ptr<state_tree_node>> dropped;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
        state_tree_node& c = *it->second;
        std::lock_guard child_lock(c.mutex_);
        // Only childless children with no references, callbacks or watchers are dropped.
        // Grandchildren are not examined, so a child whose own children are all idle stays until
        // they are dropped first. Each child is checked under its own lock.
        if (c.refs.load() == 0 && c.callbacks_.empty() && c.watchers_.empty() && c.children_.empty()) {
            dropped.push_back(std::move(it->second));
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace test_support
