#pragma once
// The stand-in for the host application: packed runtime tables of any
// version with recording hooks, a host object with the operations the
// plug-ins call, and loading a built plug-in the way the host does.

#include "flag/flag_api.h"
#include "pelk/abi/host.h"
#include "pelk/abi/host_session.h"
#include "pelk/abi/rpt_api.h"
#include "pelk/abi/uma.h"
#include "pelk/netbuf.h"
#include "tests/support/stand_in_state.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A table of one version. It ends where that version's fields end, right
// before an inaccessible page, so reading a field the version does not give
// crashes the reader.
class runtime_table {
public:
    explicit runtime_table(int32_t version);
    runtime_table(const runtime_table&) = delete;
    runtime_table& operator=(const runtime_table&) = delete;
    ~runtime_table();

    // Bytes of a table of this version.
    static size_t size_for(int32_t version);
    void set(pelk::rpt::field f, const void* value);
    pelk::rpt_api* get() { return reinterpret_cast<pelk::rpt_api*>(start_); }
    int32_t version() const { return version_; }

private:
    int32_t version_;
    unsigned char* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    unsigned char* start_ = nullptr;
};

// What the recording hooks saw, process-wide.
struct host_calls {
    std::atomic<int> lock{0}, unlock{0}, tick{0}, clock{0}, realtime{0}, add_timer{0}, cancel_timer{0},
        add_timer_on{0}, add_timer_out{0}, add_timer_on_out{0}, random{0}, fatal{0}, log_write{0},
        log_flush{0}, scheduler_pool{0}, registry{0}, file_access{0};
    std::mutex mutex;
    std::vector<std::string> log_lines;  // guarded by mutex
    // The same lines by the loaded copy whose table wrote them (0 or 1).
    std::vector<std::string> copy_log_lines[2];  // guarded by mutex
    // A process that never reads the per-copy lists turns them off: a long
    // session logs much.
    bool keep_copy_log_lines = true;  // guarded by mutex
    int32_t thread_errors = 0;
};
host_calls& calls();

// Fills every field the table's version gives with a recording hook
// (the byte-buffer field stays null: the library keeps its own). The log
// hook records for the given copy.
void fill_recording_hooks(runtime_table& table, int copy = 0);
// The host's timer service for a loaded copy: its tick is the given one
// (which should also be this process's own, e.g. the stand-in tick of
// tests/support/fake_tick.h) and its timers run on this process's timers,
// so one tick drives every copy's timers.
void serve_timers(runtime_table& table, int64_t (*tick)());
// The host's pool for a loaded copy: this process's own thread pool, whose
// workers start on demand (the recording hook runs tasks on the posting
// thread, which a task that loops for its copy's life would hold forever).
void serve_pool(runtime_table& table);
// Puts this process's own byte-buffer table into the table, so that netbufs
// cross between the host and every copy that binds it.
void share_netbuf_table(runtime_table& table);
// The registry object the recording 0x10c hook returns.
void* recording_registry();

// "pelk_flag_api": registries by scope.
class flag_module final : public pelk_flag_api::module {
public:
    void reserved_0() override {}
    flag::init_item_api* scoped_api(const char* scope) override;
    std::map<std::string, flag::init_item_api*> scopes;
    std::vector<std::string> asked;
};

// One node's usage-metrics object: records the JSON texts it is sent.
class stand_in_uma final : public plugin_abi::uma_ifc {
public:
    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    void reserved_2() override { unexpected_host_call("uma 2"); }
    void reserved_3() override { unexpected_host_call("uma 3"); }
    int32_t send(const pelk_abi::string_reader* json_table, const void* json) override;
    std::vector<std::string> sent();

    int32_t answer = 0;
    std::atomic<int32_t> refs{0};

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;  // guarded by mutex_
};

// "state_uma_ifc": one usage-metrics object per node listed, none for others.
class uma_module final : public plugin_abi::state_uma_module {
public:
    void reserved_0() override { unexpected_host_call("state_uma_ifc 0"); }
    plugin_abi::uma_ifc* uma_for(plugin_abi::state_node* node) override;
    std::map<plugin_abi::state_node*, stand_in_uma*> objects;
};

// One host object per loaded copy. The operations the plug-ins call are
// recorded or served; every other position aborts.
class stand_in_host final : public plugin_abi::host {
public:
    stand_in_host(int32_t interface_version, pelk::rpt_api* table, flag::init_item_api* flags)
        : interface_version_(interface_version), table_(table), flags_(flags) {}
    stand_in_host(const stand_in_host&) = delete;
    stand_in_host& operator=(const stand_in_host&) = delete;
    ~stand_in_host();

    int32_t interface_version() override { return interface_version_; }
    pelk::rpt_api* runtime_table() override { return table_; }
    void reserved_2() override { unexpected_host_call("host 2"); }
    // The text from translations ("context|text"), else the text itself.
    void translate(const char* context, const char* text, int32_t zero, plugin_abi::translate_write_fn write,
                   void* out) override;
    void reserved_4() override { unexpected_host_call("host 4"); }
    plugin_abi::state_node* root_state() override { return &root; }
    void reserved_6() override { unexpected_host_call("host 6"); }
    void reserved_7() override { unexpected_host_call("host 7"); }
    int32_t register_session_plugin(const char* name, plugin_abi::session_factory_fn factory,
                                    plugin_abi::manifest_fn manifest) override;
    int32_t register_callback(const pelk_abi::string_reader* name_table, const void* name,
                              plugin_abi::callback_ifc* callback, uint8_t on) override;
    // Delivered to the callbacks under the name on the host's event thread.
    int32_t send_event(const pelk_abi::string_reader* name_table, const void* name, void* netbuf_handle) override;
    int32_t register_counter(const char* name, int32_t* counter) override;
    void reserved_12() override { unexpected_host_call("host 12"); }
    flag::init_item_api* flag_api() override { return flags_; }
    void reserved_14() override { unexpected_host_call("host 14"); }
    void* query_interface(const char* name) override;

    std::map<std::string, void*> interfaces;
    std::vector<std::string> queried;  // guarded by queried_mutex_ while the plug-in runs
    std::map<std::string, std::string> translations;
    state_tree_node root;

    struct session_plugin {
        plugin_abi::session_factory_fn factory;
        plugin_abi::manifest_fn manifest;
    };
    std::map<std::string, session_plugin> session_plugins;
    // Counters by name, in registration order.
    std::vector<std::pair<std::string, int32_t*>> counters;
    int32_t counter(const std::string& name) const;
    std::vector<std::string> callback_names();
    // Waits until every event sent so far was delivered.
    void drain_events();
    std::vector<std::pair<std::string, std::string>> translated;  // context, text; guarded by mutex_
    // Forgets the texts translated and the interfaces queried so far.
    void clear_records();
    // false: translations are answered without being listed in translated.
    bool keep_translated = true;

private:
    void event_loop();

    int32_t interface_version_;
    pelk::rpt_api* table_;
    flag::init_item_api* flags_;
    std::mutex queried_mutex_;  // plug-in threads query interfaces concurrently
    std::mutex mutex_;
    std::multimap<std::string, plugin_abi::callback_ifc*> callbacks_;  // guarded by mutex_; referenced
    std::deque<std::pair<std::string, netbuf>> events_;               // guarded by mutex_
    size_t events_done_ = 0, events_sent_ = 0;                         // guarded by mutex_
    bool stopping_ = false;                                            // guarded by mutex_
    std::condition_variable wake_;
    std::thread event_thread_;
};

// dlopen of a built plug-in; the handle stays open (plug-ins are never unloaded).
void* open_plugin(const std::string& path);
// Calls the plug-in's load_plugin_v4.
int load_plugin(void* library, plugin_abi::host* host);

} // namespace test_support
