#pragma once
// The stand-in host's session and socket objects: they record what the
// plug-in sends and hand out the session's state nodes.

#include "pelk/abi/audit.h"
#include "pelk/abi/host_session.h"
#include "pelk/abi/host_socket.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "tests/support/stand_in_state.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// The host's audit sink: records what it is told.
class stand_in_audit_sink final : public plugin_abi::audit_ifc {
public:
    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    void report(int32_t kind, const sr* category_table, const void* category, const sr* description_table,
                const void* description, const pelk_abi::string_pair_list* fields_table, const void* fields,
                const pelk_abi::string_writer* result_table, void* result) override;
    void detach_owner() override { detaches.fetch_add(1); }
    uint32_t owner_query() override { return level; }

    struct report_record {
        int32_t kind;
        std::string category, description;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    std::vector<report_record> reports();
    // Forgets the reports so far (a long fuzz run keeps one input's worth).
    void clear_records();

    uint32_t level = 0;
    std::atomic<int32_t> refs{0};
    std::atomic<int> detaches{0};
    // false: every report is read as a host reads it and counted, not kept.
    bool keep = true;
    std::atomic<int64_t> reported{0};

private:
    std::mutex mutex_;
    std::vector<report_record> reports_;  // guarded by mutex_
};

class stand_in_session final : public plugin_abi::host_session {
public:
    stand_in_session() = default;
    stand_in_session(const stand_in_session&) = delete;
    stand_in_session& operator=(const stand_in_session&) = delete;
    ~stand_in_session();

    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    int32_t interface_version() override { return 10; }
    plugin_abi::state_node* state(const sr* name_table, const void* name) override;
    int32_t register_callback(const sr* name_table, const void* name, plugin_abi::callback_ifc* callback,
                              uint8_t on) override;
    int32_t send_data(const sr* name_table, const void* name, void* netbuf_handle) override;
    void reserved_6() override { unexpected_host_call("host_session 6"); }
    void reserved_7() override { unexpected_host_call("host_session 7"); }
    int32_t is_client() override { return client; }
    int32_t is_desk() override { return desk; }
    void reserved_10() override { unexpected_host_call("host_session 10"); }
    int32_t forward(void* netbuf_handle) override;
    // Served by on_create_image; the image stays the host's, the plug-in adds its own reference.
    pelk_abi::image_frame_ifc* create_image(const sr* name_table, const void* name, int32_t width, int32_t height,
                                            kavu::input_event_ifc* input) override;
    void reserved_13() override { unexpected_host_call("host_session 13"); }
    int32_t show_message(const pelk_abi::string_map_reader* map_table, const void* map) override;
    int32_t report_control(int32_t word_0, int32_t control, int32_t word_2) override;
    void data_folder(const sw* writer, void* out) override { writer->assign(out, folder.data(), folder.size()); }
    void reserved_17() override { unexpected_host_call("host_session 17"); }
    void stop_restart() override { stop_restarts.fetch_add(1); }
    void reserved_19() override { unexpected_host_call("host_session 19"); }
    void session_name(const sw* writer, void* out) override { writer->assign(out, name.data(), name.size()); }
    void session_key(const sw* writer, void* out) override { writer->assign(out, session_key_text.data(), session_key_text.size()); }
    // Served by on_agent_args and on_package_path; unset, a call aborts.
    int32_t agent_args(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                       void* out) override;
    int32_t package_path(const sw* writer, void* out) override;
    void reserved_24() override { unexpected_host_call("host_session 24"); }
    plugin_abi::audit_ifc* audit_sink() override { return audit; }
    void set_audit_level(int64_t level) override;

    // The session's own node (""); its child "desktop" is the plug-in's branch.
    state_tree_node root;
    std::string name;
    std::string session_key_text;
    // Handed out by audit_sink; may stay null.
    plugin_abi::audit_ifc* audit = nullptr;
    std::string folder;  // the session's data folder
    // Also handed each forwarded packet's handle, as the host's own route does.
    std::function<void(void* netbuf_handle)> on_forward;
    int32_t forward_result = 0;
    // The image the host makes for a name, size and input handler; unset,
    // a call aborts as for any unused operation.
    std::function<pelk_abi::image_frame_ifc*(const std::string& name, int32_t w, int32_t h,
                                             kavu::input_event_ifc* input)>
        on_create_image;
    // Counts "send_data" calls without keeping their bytes when false (nor
    // those of forwarded packets, nor the messages shown).
    bool keep_data = true;
    std::atomic<int64_t> data_calls{0};
    int32_t client = 0;
    int32_t desk = 0;
    // The host's restart-and-resume answers: the agent arguments for a key
    // (result 0 when it has them) and the daemon package's path.
    std::function<int32_t(const std::string& key, veskjson::element& out)> on_agent_args;
    std::function<int32_t(std::string& out)> on_package_path;
    std::atomic<int> stop_restarts{0};
    std::atomic<int32_t> refs{0};

    struct record {
        std::string name;
        std::string bytes;
    };
    std::vector<record> sent_data();
    std::vector<std::string> forwarded();
    std::vector<std::map<std::string, std::string>> messages();
    std::vector<std::string> callback_names();
    std::vector<int64_t> audit_levels();
    // Forgets the data, forwarded packets, messages and audit levels so far.
    void clear_records();
    // Calls the callback registered under the name, as the host does.
    int32_t call_callback(const std::string& name, netbuf* payload);
    // What the host's forward route hands the peer's forwarded-command
    // entry for bytes the plug-in forwarded: a packet whose last field is
    // the command's name ("fwd_cmd " and the target field taken off, a bare
    // text made a one-field packet).
    static netbuf peer_command(const std::string& forwarded_bytes);

private:
    std::mutex mutex_;
    std::vector<record> sent_;                                  // guarded by mutex_
    std::vector<std::string> forwarded_;                        // guarded by mutex_
    std::vector<std::map<std::string, std::string>> messages_;  // guarded by mutex_
    std::vector<int64_t> audit_levels_;                         // guarded by mutex_
    std::multimap<std::string, plugin_abi::callback_ifc*> callbacks_;  // guarded by mutex_; referenced
};

class stand_in_socket final : public plugin_abi::host_socket {
public:
    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    void reserved_2() override { unexpected_host_call("host_socket 2"); }
    int32_t send(void* netbuf_handle) override;

    std::vector<std::string> sent();
    void clear_records();
    std::atomic<int32_t> refs{0};
    int32_t result = 0;
    // Also handed each sent packet's handle, as the host's link does.
    std::function<void(void* netbuf_handle)> on_send;
    // Counts the packets without keeping their bytes.
    bool keep = true;
    std::atomic<int64_t> sends{0};

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;  // guarded by mutex_
};

} // namespace test_support
