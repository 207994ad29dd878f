#pragma once
// The stand-in for the host application: packed runtime tables of any
// version with recording hooks, a host object with the operations the
// plug-ins call, and loading a built plug-in the way the host does.

#include "flag/flag_api.h"
#include "pelk/abi/host.h"
#include "pelk/abi/rpt_api.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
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
    int32_t thread_errors = 0;
};
host_calls& calls();

// Fills every field the table's version gives with a recording hook
// (the byte-buffer field stays null: the library keeps its own).
void fill_recording_hooks(runtime_table& table);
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

class stand_in_host final : public plugin_abi::host {
public:
    stand_in_host(int32_t interface_version, pelk::rpt_api* table, flag::init_item_api* flags)
        : interface_version_(interface_version), table_(table), flags_(flags) {}

    int32_t interface_version() override { return interface_version_; }
    pelk::rpt_api* runtime_table() override { return table_; }
    void reserved_2() override {}
    void reserved_3_translate() override {}
    void reserved_4() override {}
    void reserved_5_root_state() override {}
    void reserved_6() override {}
    void reserved_7() override {}
    void reserved_8_register_session_plugin() override {}
    void reserved_9_register_callback() override {}
    void reserved_10_send_event() override {}
    void reserved_11_register_counter() override {}
    void reserved_12() override {}
    flag::init_item_api* flag_api() override { return flags_; }
    void reserved_14() override {}
    void* query_interface(const char* name) override;

    std::map<std::string, void*> interfaces;
    std::vector<std::string> queried;

private:
    int32_t interface_version_;
    pelk::rpt_api* table_;
    flag::init_item_api* flags_;
};

// dlopen of a built plug-in; the handle stays open (plug-ins are never unloaded).
void* open_plugin(const std::string& path);
// Calls the plug-in's load_plugin_v4.
int load_plugin(void* library, plugin_abi::host* host);

} // namespace test_support
