#pragma once
// The plug-in's centre for one connection: its channel state, the runners of
// its streams by stream id, the object answering the host's requests on the
// session state, and the recording hooks.

#include "pelk/abi/host_session.h"
#include "pelk/abi/session_plugin.h"
#include "pelk/fut.h"
#include "pelk/refc.h"
#include "pelk/serial_executor.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/sink.h"
#include "plugins/desktop/src/socket_session.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace desktop {

class desktop_socket final : public pelk::refc_obj_class,
                             public plugin_abi::socket_sink,
                             public plugin_abi::callback_ifc {
public:
    // Answers the host's requests on the session's state.
    class options_state_callback final : public plugin::state_callback_proxy {
    public:
        explicit options_state_callback(desktop_socket* socket) : socket_(socket) {}
        veskjson::element handle(const std::string& name, const veskjson::element& argument) override;
        // The two resolution checks are answered here; the rest is posted.
        pelk::fut<veskjson::element> call_async(const std::string& name, const veskjson::element& argument) override;

    private:
        pelk::refc_obj<desktop_socket> socket_;
        plugin::counted<plugin::counter::desktop_socket_options> counted_;
    };

    // Watches the session's "restart_enabled" value.
    class restart_enabled_changed final : public pelk::refc_obj_class, public plugin_abi::state_notify_ifc {
    public:
        restart_enabled_changed(plugin_abi::state_node* node, desktop_socket* socket)
            : node_(node), socket_(socket) {}
        void add_ref() override { pelk::refc_obj_class::add_ref(); }
        void release() override { pelk::refc_obj_class::release(); }
        int32_t notify(const pelk_abi::string_reader* key_table, const void* key) override;
        // The host reads (1, 1) as subscribe and (0, 0) as unsubscribe.
        void subscribe() { node_.watch("restart_enabled", this, 1, 1); }
        void unsubscribe() { node_.watch("restart_enabled", this, 0, 0); }

    private:
        plugin::counted<plugin::counter::restart_enabled_changed> counted_;
        plugin::state node_;
        pelk::refc_obj<desktop_socket> socket_;
    };

    desktop_socket(pelk::refc_obj<socket_session> session, int32_t remote_version);
    ~desktop_socket() override;

    // socket_sink and callback_ifc
    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    int32_t interface_version() override { return 1; }
    void closed() override;
    void connected() override;
    void reserved_5() override {}
    int32_t data(void* netbuf_handle) override;
    int32_t forwarded(void* netbuf_handle) override;
    int32_t call(const pelk_abi::string_reader* name_table, const void* name, void* payload) override;

    // The runner of a stream; with remove also takes it out of the table.
    pelk::refc_obj<sink> find_runner(int32_t id, bool remove);
    pelk::refc_obj<sink> view_runner(bool remove);
    pelk::refc_obj<sink> stream_runner(bool remove);
    // Adds a runner; ids of the current view and stream runner are set by
    // their starters.
    void add_runner(int32_t id, pelk::refc_obj<sink> runner);
    void set_view_runner_id(int32_t id);
    void set_stream_runner_id(int32_t id);
    void set_control_stream_id(int32_t id);
    std::map<std::string, std::string> control_settings();
    // Takes the control settings out when a control stream is set (its id
    // is then cleared); true when that stream was id.
    bool take_control_stream(int32_t id, std::map<std::string, std::string>& settings);
    // Marks the stream runner as the control stream, tells the peer and
    // closes the runner; its settings come back with the peer's answer.
    void restart_signal();

    // Subscribes a new restart observer on the session's own node.
    void watch_restart_enabled();
    // Unsubscribes and drops the restart observer, if any; failures ignored.
    void drop_restart_observer();
    void set_whiteboard_file(const std::string& path);
    void reset_input_settings(const pelk::refc_obj<sink>& runner);
    // Runs the current stream runner's ioctl as a task on the process's
    // pool; the answer and any failure are dropped.
    void post_stream_runner_ioctl(const std::string& name, const std::string& input);

    void send_command(const netbuf& packet);
    void send_flag_command(const std::string& name, const std::string& text, bool flag);
    void send_connection_closed(int32_t value);
    void send_show_desktop(bool control);

    // Once per socket, on its executor: turns the start options into actions.
    void start_connection();
    void post_start_connection();
    void start_streaming(const std::map<std::string, std::string>& options);
    bool restart_allowed() const { return restart_allowed_.load(); }
    void set_restart_allowed(bool allowed) { restart_allowed_.store(allowed); }
    // Restart-and-resume is enabled or on its way (its chain's tasks only).
    bool restart_running() const { return restart_running_.load(); }
    void set_restart_running(bool running) { restart_running_.store(running); }
    int32_t whiteboard_module_version() const { return whiteboard_module_version_.load(); }
    void set_whiteboard_module_version(int32_t v) { whiteboard_module_version_.store(v); }
    // The six shortcut-metric marks every view of this connection shares.
    const std::shared_ptr<std::array<std::atomic<bool>, 6>>& shortcut_marks() const { return shortcut_marks_; }

    socket_session& session();
    const std::string& stream_event_name() const { return stream_event_name_; }
    bool side_flag() const { return side_flag_; }
    pelk::serial_executor& executor() { return executor_; }
    // Set to 0 once the started connection settled; failed with "release" by close.
    pelk::fut<int> start_future() const;

private:
    void route(int32_t stream, netbuf& packet);
    void arm_settle_timer();
    void settle();

    plugin::counted<plugin::counter::desktop_socket> counted_;  // first in, last out
    pelk::refc_obj<socket_session> session_;
    bool started_ = false;                     // guarded by lock_
    bool side_flag_ = false;
    int32_t view_runner_id_ = -1;              // guarded by lock_
    int32_t stream_runner_id_ = -1;            // guarded by lock_
    std::map<int32_t, pelk::refc_obj<sink>> runners_;  // guarded by lock_
    pelk::rec_mutex& lock_;
    pelk::fut<int> start_;
    pelk::refc_obj<options_state_callback> options_;  // dropped by closed
    std::string stream_event_name_;
    pelk::serial_executor executor_;
    std::map<std::string, std::string> control_settings_;  // guarded by lock_
    int32_t control_stream_id_ = -1;                       // guarded by lock_
    pelk::refc_obj<restart_enabled_changed> restart_observer_;
    std::atomic<bool> restart_allowed_{true};
    std::atomic<bool> restart_running_{false};
    std::atomic<int32_t> whiteboard_module_version_{0};
    std::shared_ptr<std::array<std::atomic<bool>, 6>> shortcut_marks_ =
        std::make_shared<std::array<std::atomic<bool>, 6>>();
    int64_t start_timer_ = 0;   // guarded by lock_; the delay after "connected"
    int64_t settle_timer_ = 0;  // guarded by lock_
};

// For every entry in key order: int32 key, int64 b, int64 a, int64 c,
// int64 d; then the uint32 number of entries.
void write_monitor_table(netbuf& out, const std::map<int32_t, std::array<int64_t, 4>>& monitors);

// Sends this side's announcements before the connection starts.
void send_init_data(desktop_socket& socket);

} // namespace desktop
