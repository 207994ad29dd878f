#pragma once
// The viewing side of one desktop stream: owns the stream's decoder, carries
// its bytes over the socket's transport, draws into the host's image frames
// and publishes what the viewer window shows on the view node
// "view.id_<n>" of the session's "desktop" branch.
//
// Decoder reports and host requests run on the decoder's strand; creation,
// alive, the ioctls and the socket's close run on their caller's thread.

#include "KAVU/decoder.h"
#include "pelk/refc.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/desktop/src/sink.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace desktop {

class desktop_socket;
class kavu_transport_rec_rev;
class socket_session;

class view_runner final : public kavu::decoder::transport, public sink {
public:
    class options_state_callback;
    class debug_options;

    // The "display_desktop" handler's runner: a view with a fresh process-wide id.
    static pelk::refc_obj<sink> create(desktop_socket& socket, const pelk::refc_obj<kavu_transport_rec_rev>& stream);

    ~view_runner() override;

    // kavu::decoder::transport
    void send(netbuf& bytes) override;
    void closed() override;
    void user_message(const std::string& text) override;
    void record(netbuf& bytes) override;
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& size,
                                                            kavu::input_event_ifc* input) override;
    void state_changed(int32_t) override {}
    void focus_area(const pelk_abi::Rect& area) override;
    void region_streams_begin() override { region_streams_ = true; }
    void monitors(const pelk_abi::Size& size, const kavu::desktop_regions& regions) override;
    void black_screen(bool on) override;
    void desktop_driver(int32_t id) override;
    void server_name(const std::string& name) override;
    void keyboard_state(const std::map<uint32_t, bool>& keys) override;
    void keyboard_mode(bool unicode_keys, bool unicode_clipboard, int32_t mode, bool in_use) override;
    void clipboard_enabled(bool on) override;
    void control_view(bool on) override;
    void shortcut_event(const int32_t& code) override;

    // desktop::sink
    void close() override;
    void received(netbuf& bytes) override;
    std::string ioctl(const std::string& name, const std::string& input) override;
    bool alive() override;
    void read_shortcuts(const std::string& name, settings_ifc* source) override;

    // A host request on the view node; failures are dropped, the answer is null.
    void handle(const std::string& name, const veskjson::element& argument);

    int32_t id() const { return id_; }
    const plugin::state& view() const { return view_; }
    // Empty once closed.
    pelk::refc_obj<kavu::decoder> decoder() const;

private:
    view_runner(desktop_socket& socket, const pelk::refc_obj<kavu_transport_rec_rev>& stream);
    void start();

    void update_monitors(const pelk_abi::Size& size, const kavu::desktop_regions& regions);
    void on_shortcut(int32_t id);
    void select_monitor_request(int32_t n);
    void set_quality(std::string name);
    void enable_clipboard(bool enabled, bool notify);
    void select_monitor(int32_t n);
    bool control_allowed() const;
    void send_command(const std::string& name, const int32_t* value);

    pelk::refc_obj<socket_session> session_;
    pelk::refc_obj<kavu_transport_rec_rev> transport_;
    plugin::shared_state_flag active_view_;
    plugin::state view_;
    const int32_t id_;
    std::atomic<int32_t> images_{0};
    int32_t monitor_count_ = 0;  // decoder's strand
    std::shared_ptr<std::array<std::atomic<bool>, 6>> shortcut_marks_;
    // The socket's close and the decoder's report of it may meet.
    mutable std::mutex mutex_;
    pelk::refc_obj<kavu::decoder> decoder_;             // guarded by mutex_
    pelk::refc_obj<options_state_callback> requests_;   // guarded by mutex_
    pelk::refc_obj<debug_options> debug_;               // guarded by mutex_
    pelk_abi::Rect desktop_{0, 0, -1, -1};  // decoder's strand
    bool region_streams_ = false;           // decoder's strand
};

} // namespace desktop
