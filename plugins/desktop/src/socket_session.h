#pragma once
// The per-connection channel state of a desktop socket: the host's socket
// and session, the framing flags that follow from the peer's plug-in
// protocol version, and the two state branches of the session.

#include "pelk/abi/host_session.h"
#include "pelk/abi/host_socket.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state.h"
#include "plugins/desktop/src/plugin_caps.h"

#include <atomic>
#include <memory>
#include <string>

namespace desktop {

// Its own state handle is the session's "desktop" branch.
class socket_session : public pelk::refc_obj_class, public plugin::state {
public:
    socket_session(plugin_abi::host_socket* socket, plugin_abi::host_session* session, int32_t remote_version);

    // Each takes the lock and adds a reference; empty after detach.
    plugin::host_ref<plugin_abi::host_socket> host_socket();
    plugin::host_ref<plugin_abi::host_session> host_session();
    // Drops both host references (released after the lock).
    void detach();

    // Commands: on the socket once CMD is set and this side sent "ready",
    // else through the host session's forward route.
    void send_text_command(const std::string& text);
    void send_command(const netbuf& packet);
    void send_flag_command(const std::string& name, const std::string& text, bool flag);
    // Negative: playing; 0: paused; above 0: paused with that reason code.
    void send_stream_state(int32_t code);
    // Tells the peer (when announce) and the local user; remembers that the
    // clipboard was shared; a disabled clipboard is emptied locally.
    void set_clipboard(bool from_viewer, bool enabled, bool announce);
    void report_control(bool flag);
    void show_host_message(const std::string& text);
    // Through the session's "message.remote" callback; the answer is not awaited.
    void show_remote_message(const std::string& text);

    const std::string& session_name() const { return session_name_; }
    // The session's own node ("").
    const plugin::state& root() const { return root_; }
    plugin_caps* caps() { return caps_.get(); }

    pelk::rec_mutex lock;  // guards the host references and the clipboard flags
    // Channel flags: written on the host's thread, read by every sender
    // (atomic, so a stream thread reading RFB while "rfb_virtual" arrives is
    // no data race).
    std::atomic<bool> cmd{false};
    std::atomic<bool> rfb{false};
    std::atomic<bool> basic{false};
    std::atomic<bool> init_sent{false};
    bool viewer_clipboard_used = false;  // guarded by lock
    bool sharer_clipboard_used = false;  // guarded by lock
    // The views attached to "active_view".
    plugin::shared_flag_count view_count;
    // Holders of the session's "active_stream" flag (its stream runners).
    plugin::shared_flag_count active_streams;

private:
    std::string session_name_;
    plugin::host_ref<plugin_abi::host_socket> socket_;    // guarded by lock
    plugin::host_ref<plugin_abi::host_session> session_;  // guarded by lock
    std::unique_ptr<plugin_caps> caps_;
    plugin::state root_;
};

} // namespace desktop
