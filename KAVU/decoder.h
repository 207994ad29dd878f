#pragma once
// The viewing side of the screen protocol: answers the handshake, asks for
// updates, draws them into the host's image frames and turns the viewer's
// keyboard, mouse, focus and clipboard into client messages.
//
// Every entry point posts to the decoder's serial executor over the shared
// codec pool; the state below is touched only there unless a comment says
// otherwise.

#include "KAVU/clipboard_driver.h"
#include "KAVU/decoder_stats.h"
#include "KAVU/desktop_regions.h"
#include "KAVU/frame_drawing.h"
#include "KAVU/image_frame_ifc.h"
#include "KAVU/input_event_ifc.h"
#include "KAVU/input_proxy.h"
#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/quality_preset.h"
#include "KAVU/stream.h"
#include "KAVU/stream_ifc.h"
#include "KAVU/zip_stream.h"
#include "pelk/fut.h"
#include "pelk/refc.h"
#include "pelk/serial_executor.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavu {

class decoder : public sink_i, public stream_out_nb, public input_proxy {
public:
    // What the session layer gives the decoder. Apart from the constructor's
    // reports every call comes from the decoder's executor.
    class transport : public transport_rec_i {
    public:
        // A frame of the asked size; input is the view's input translator
        // (null for a back buffer).
        virtual pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& size,
                                                                        kavu::input_event_ifc* input) = 0;
        virtual void state_changed(int32_t state) = 0;
        virtual void focus_area(const pelk_abi::Rect& area) = 0;
        virtual void region_streams_begin() {}
        virtual void monitors(const pelk_abi::Size& size, const desktop_regions& regions) = 0;
        virtual void black_screen(bool on) = 0;
        virtual void desktop_driver(int32_t id) = 0;
        virtual void server_name(const std::string& name) = 0;
        virtual void keyboard_state(const std::map<uint32_t, bool>& keys) = 0;
        virtual void keyboard_mode(bool /*unicode_keys*/, bool /*unicode_clipboard*/, int32_t /*mode*/,
                                   bool /*unicode_keys_in_use*/) {}
        virtual void clipboard_enabled(bool on) = 0;
        virtual void control_view(bool on) = 0;
        virtual void shortcut_event(const int32_t& code) = 0;
    };
    using transport_ref = pelk::refc_obj<transport>;

    enum decoder_keyboard_mode : int32_t { keyboard_remote = 0, keyboard_local = 1, keyboard_auto = 2 };
    enum debug_changes : int32_t { debug_off = 0, debug_view = 1, debug_back = 2, debug_both = 3 };

    // Protocol states.
    enum : int32_t {
        state_version = 0,
        state_security = 1,
        state_security_result = 2,  // skipped at 3.7
        state_server_init = 3,
        state_running = 4,
        state_update = 5,
        state_closed = 6,
    };

    explicit decoder(const transport_ref& t);

    void close() override;
    void received(netbuf& bytes) override;
    ~decoder() override;
    // Sends what the output stream holds (executor only).
    void flush() override;
    void pointer(const pelk_abi::Point& position, uint32_t mask) override;
    void key(uint32_t kind, bool down, uint32_t key) override;
    void visible(bool on) override;
    void focus(bool on) override;
    // Any thread: exchanges the flags; a change is reported from the executor.
    void keyboard_flags(uint8_t flags) override;
    // Any thread.
    bool use_unicode_keys() override;
    void shortcut_event(int32_t code) override;
    // The platform clipboard; tests and other hosts supply their own.
    virtual clipboard_driver_ref create_clipboard_driver();

    // The view runner's operations; each posts and returns.
    void select_quality(std::string name);
    void set_direct_keys(std::string text);
    void type_clipboard();
    void set_clipboard_enabled(bool on);
    void set_control_view(bool on);
    void set_focus_rect(pelk_abi::Rect r);
    void set_keyboard_mode(decoder_keyboard_mode mode);
    void set_debug_changes(debug_changes mode);
    void set_send_keyboard_state(bool on);
    void refresh(bool incremental);

    // Any thread: the statistic windows take their own lock.
    static void describe_stats(std::map<std::string, std::string>& out);
    void get_stats(std::map<std::string, int32_t>& out);
    // The quality-usage profile; its operations take their own lock.
    state_profile& profile() { return profile_; }

    // The decoder's strand: its owner runs its own work for the decoder there.
    pelk::scheduler scheduler() { return exec_.get_scheduler(); }

    // Set once every task posted before it has run.
    pelk::fut<int> barrier();

    // "remote" 0, "local" 1, "auto" 2; anything else throws error_in.
    static int32_t keyboard_mode_from_string(const std::string& text);
    static std::string keyboard_mode_to_string(int32_t mode);

    // A presented frame's render time, posted from any thread.
    void post_stat(decoder_stats kind, uint64_t value);

private:
    template <typename F>
    void post(F&& fn);
    // Runs fn on the executor delay_ms from now; returns the timer id. Called
    // on the executor; close cancels every timer still armed.
    template <typename F>
    int64_t schedule(int64_t delay_ms, F&& fn);
    void cancel_timer(int64_t id);

    // decoder.cpp: lifecycle and parser.
    void set_state(int32_t s);
    void received_(netbuf& bytes);
    void parse_step(stream_in_nb& in);
    void after_failure();
    void read_version(stream_in& in);
    void read_security(stream_in& in);
    void read_security_result(stream_in& in);
    void send_client_init();
    void read_server_init(stream_in& in);
    void read_server_message(stream_in& in);
    void read_rectangle(stream_in& in);
    void update_options(const rect_header& h);
    void unicode_keys_rect(const rect_header& h);
    void end_of_update();
    void close_now();
    void report_keyboard_mode();
    pelk::refc_obj<kavu::input_event_ifc> input_translator();
    void set_quality(const std::string& name);
    void on_stat(decoder_stats kind, uint64_t value);

    // decoder_draw.cpp: rectangles, cursor, layout, focus area, present.
    image_frame_ref make_frame(int32_t w, int32_t h, bool with_input);
    void draw_rect(const rect_header& h, stream_in& in);
    void cursor_rect(const rect_header& h, stream_in& in);
    void monitor_streams(stream_in& in);
    void set_desktop_regions(const desktop_regions& regions);
    void update_palette();
    void report_focus_area();
    void on_focus_rect(pelk_abi::Rect r);
    void set_cursor_hidden(bool hidden);
    void present_frame();
    void bug_check(const char* text);

    // decoder_requests.cpp: request batches and input.
    void write_request_batch(stream_out& out);
    void send_request_batch(bool incremental);
    void request_when_visible();
    void schedule_request(int64_t delay_ms);
    void send_stream(stream_out_nb& out);
    void send_input(stream_out_nb& out);
    void send_held_input();
    void write_clipboard(stream_out& out);
    void on_pointer(pelk_abi::Point p, uint32_t mask);
    void on_key(uint32_t kind, bool down, uint32_t key);
    void on_visible(bool on);
    void on_focus(bool on);
    void on_focus_settled(bool on);
    void on_clipboard_read();
    void on_clipboard_enabled(bool on);
    void on_type_clipboard();
    void set_keyboard_mode_now(int32_t mode);
    void notify_input_method();
    void on_keyboard_flags_changed();

    friend class frame_presented;

    // Written on the executor, read by the host from any thread (own locks).
    state_profile profile_;
    decoder_statistics stats_;
    // The ZRLE decoder's step times into the windows and means.
    struct zrle_stats final : zrle_timing {
        explicit zrle_stats(decoder_statistics& s) : stats(s) {}
        void zrle_steps(int64_t inflate_us, int64_t rle_us, int64_t pixels) override {
            stats.inflate_step(inflate_us, pixels);
            stats.rle_step(rle_us, pixels);
        }
        decoder_statistics& stats;
    } zrle_stats_{stats_};

    int32_t debug_changes_ = 0;
    int64_t focus_timer_ = 0;
    std::vector<int64_t> timers_;  // armed, each holding the decoder
    int64_t focus_generation_ = 0;
    int32_t pending_waits_ = 0;
    netbuf held_input_;
    bool cursor_hidden_sent_ = false;
    bool cursor_hidden_known_ = false;
    bool full_refresh_ = true;
    int64_t update_start_ms_ = 0;
    int64_t frame_end_ms_ = 0;

    transport_ref transport_;
    pelk::refc_obj<kavu::input_event_ifc> translator_;
    bool warn_clipboard_size_ = true;
    bool warn_typed_length_ = true;
    std::string direct_keys_;

    netbuf input_;
    pelk::serial_executor exec_;

    jpeg_decoder jpeg_;
    decompress_handle zip_;

    int32_t state_ = state_version;
    int32_t rects_left_ = 0;
    int32_t rects_announced_ = 0;
    bool compact_negotiated_ = false;
    security_form security_ = security_form::rfb_3_8;  // from the agreed version
    bool compact_update_ = false;
    bool paused_ = false;
    bool update_unchanged_ = false;  // the update's only rectangle repeated the cursor

    pelk_abi::Rect server_focus_{0, 0, -1, -1};
    pelk_abi::Rect local_focus_{0, 0, -1, -1};
    int32_t fb_w_ = -1, fb_h_ = -1;
    desktop_regions regions_;

    PixelFormat server_format_;
    bool pixel_format_received_ = false;
    std::array<uint32_t, 256> palette_{};
    colour_table colours_;
    std::string server_name_;

    int32_t unchanged_count_ = 0;
    int32_t frames_awaiting_ = 0;

    quality_request quality_;
    bool black_screen_ = false;

    drawing_frames frames_;
    wire_cursor scratch_cursor_;
    bool bug_logged_ = false;

    std::atomic<int32_t> pending_pointer_{0};  // any thread
    bool visible_ = true;
    bool focused_ = false;
    bool request_pending_ = false;
    bool zip_clipboard_ = false;
    std::atomic<bool> unicode_clipboard_{false};  // read by use_unicode_keys on any thread
    std::atomic<bool> unicode_keys_{false};
    std::atomic<int32_t> keyboard_mode_{keyboard_local};
    std::atomic<int32_t> keyboard_flags_{1};  // any thread
    bool clipboard_enabled_ = true;
    bool send_keyboard_state_ = true;
    bool view_only_pass_ = false;
    uint32_t last_mask_ = 0xFFFFFFFFu;

    std::string local_text_;
    bool local_text_to_send_ = false;
    std::string server_text_;
    bool server_text_to_apply_ = false;

    bool control_ = true;
    clipboard_driver_ref clipboard_;
};

using decoder_ref = pelk::refc_obj<decoder>;

} // namespace kavu
