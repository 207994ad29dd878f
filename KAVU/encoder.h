#pragma once
// The sharing side of one screen stream: answers the handshake, parses the
// viewer's messages, grabs the desktop through its driver and writes the
// framebuffer updates. Every public operation posts a task to the encoder's
// own task thread, which alone touches the state below.

#include "KAVU/change_tracker.h"
#include "KAVU/clipboard_waiter.h"
#include "KAVU/color_map.h"
#include "KAVU/desktop_driver.h"
#include "KAVU/encode_context.h"
#include "KAVU/encoder_ifc.h"
#include "KAVU/encoder_settings.h"
#include "KAVU/encoder_stat.h"
#include "KAVU/jpeg.h"
#include "KAVU/lock_state.h"
#include "KAVU/mem_buf.h"
#include "KAVU/pixel_format.h"
#include "KAVU/protocol.h"
#include "KAVU/region.h"
#include "KAVU/running_mean.h"
#include "KAVU/stream.h"
#include "KAVU/translate.h"
#include "KAVU/whiteboard_driver.h"
#include "KAVU/zip_stream.h"
#include "pelk/cpu_time.h"
#include "pelk/executor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kavu {

class encoder : public encoder_ifc, public stream_out_nb {
public:
    explicit encoder(const pelk::refc_obj<encoder_ifc::transport>& transport);
    ~encoder() override;

    // encoder_ifc
    void close() override;
    void received(netbuf& bytes) override;
    void apply_settings(const encoder_settings& settings) override;
    void start() override;
    void refresh_driver() override;
    void whiteboard(int value) override;
    // Runs on the caller's thread.
    void call_proxy_function(netbuf& request) override;

    // Hands what the writers produced to the transport.
    void flush() override;
    // An update found nothing to send: look again in 50 ms.
    virtual void waiting_for_update();
    virtual pelk::refc_obj<desktop_driver> create_desktop_driver();
    // index 0: the drawing board, 1: the pointer board.
    virtual pelk::refc_obj<whiteboard_driver> create_whiteboard_driver(int32_t index);

    // The task thread's scheduler.
    const pelk::scheduler& scheduler() const { return scheduler_; }
    // Series of the statistics; read on the task thread only.
    const encoder_stat& stat(int series) const { return stats_[series]; }

protected:
    // Posts fn to the task thread with a reference to this encoder; with
    // due_tick >= 0 it runs once the tick source reaches that tick.
    void post(std::function<void()> fn, int64_t due_tick = -1);
    // The task thread's CPU shares over the monitor's window; false when no
    // monitor is used.
    virtual bool read_cpu_usage(double& system, double& user);
    // The longest input waits for the viewer's clipboard text, and what the
    // stream's wait budget holds when full.
    virtual std::chrono::steady_clock::duration clipboard_wait_limit() const;

private:
    friend struct encoder_access;

    // Viewer input the sharing side may withdraw, one gate each.
    enum input_kind : size_t { input_keys, input_pointer, input_clipboard, input_kinds };
    using input_epochs = std::array<uint32_t, input_kinds>;
    // Bytes the viewer sent, gathered while they wait for the task thread.
    struct input_batch {
        std::string bytes;       // its capacity is what the bound counts
        int64_t cost = 0;        // counted against the bound
        input_epochs epochs{};   // the gates' epochs when it was opened
        bool taken = false;      // the task thread began it; guarded by queue_mutex_
    };
    // Settings passed and not yet applied. Calls made while one waits are
    // merged into it, keeping what the calls in between did.
    struct settings_change {
        encoder_settings settings;
        std::array<bool, input_kinds> withdrawn{};  // the kind's gate closed meanwhile
        bool notify_restarted = false;              // clipboard notices went off and on again
    };
    // A request of the sharing side: settings, or a call (refresh,
    // whiteboard button).
    struct local_request {
        std::unique_ptr<settings_change> settings;
        std::function<void()> call;
    };
    // A key, pointer event or clipboard text of the viewer's that waits
    // behind its clipboard text, with the gates' epochs it arrived under.
    struct held_input {
        uint8_t type = 0;  // msg_key_event, msg_pointer_event or msg_client_cut_text
        bool down = false;
        int32_t kind = 0;
        uint32_t key = 0;   // the key, or the pointer's button mask
        pelk_abi::Point p;
        std::string text;   // a clipboard text, already read from the wire
        input_epochs epochs{};
        int64_t cost = 0;   // counted against the input bound
    };
    class viewer_gate;

    // encoder.cpp
    void do_start();
    void stop();
    // With gate_mutex_ held: opens or closes each gate as the settings
    // allow; a gate that changes starts a new epoch, so input that arrived
    // before is not injected. Returns the kinds it closed.
    std::array<bool, input_kinds> set_input_gates(bool keys, bool pointer, bool clipboard);
    input_epochs current_epochs() const;
    // Applies settings that waited, first releasing what the viewer holds of
    // a kind withdrawn meanwhile.
    void apply_change(const settings_change& change);
    // At a resume: keys and pointer events sent during the pause stay
    // dropped.
    void next_input_epochs();
    void parse_batch(input_batch& batch);
    // With gate_mutex_ held: queues a request of the sharing side. It runs
    // on the task thread ahead of viewer input queued before it, and in
    // order with the other requests of the sharing side.
    void push_local(local_request request);
    // Task thread: runs the queued requests of the sharing side, in order.
    void run_local_tasks();
    // Parses what arrived; every message completed by these bytes counts as
    // arrived with epochs.
    void received_(netbuf& bytes, const input_epochs& epochs);
    // Ends the stream of a viewer that sent too far ahead.
    void cut_off_viewer();
    void parse_message(stream_in_nb& in);
    void handle_version(int32_t major, int32_t minor);
    void handle_security(uint8_t choice);
    void security_accepted();
    void handle_client_init(uint8_t shared);
    void handle_set_encodings(const std::vector<int32_t>& encodings);
    void handle_set_pixel_format(const PixelFormat& pf);
    void handle_update_request(const pelk_abi::Rect& rect, uint8_t flags);
    void after_update_request();
    // notify_restarted: clipboard notices were off in between, whatever
    // they were before.
    void apply_settings_(const encoder_settings& s, bool notify_restarted = false);
    void check_state(int32_t wanted) const;
    void set_whiteboard_pointer(const std::string& file);
    void log_stats();

    // encoder_update.cpp
    void throttle(int32_t delays);
    void update_task();
    void send_update();
    // False when there was nothing to send.
    bool compose(desktop_frame* frame, bool was_paused, int64_t grab_end);
    bool send_rect(encode_context& ctx, pelk_abi::Rect& rect, int32_t encoding, stream_out& out);
    void send_cursor_rect(const pelk_abi::Rect& rect, stream_out& out);
    void clear_cursor();
    void setup_translators(const desktop_frame& frame);
    void end_update(int64_t composed_from);

    // encoder_input.cpp
    void handle_key(bool down, int32_t kind, uint32_t key);
    void key_event(bool down, int32_t kind, uint32_t key);
    void handle_pointer(uint8_t mask, const pelk_abi::Point& p);
    void handle_cut_text(uint8_t flags, std::string& text);
    // A text already read from the wire (one that waited).
    void take_cut_text(std::string& text);
    void pass_cut_text(std::string& text);
    // Every key, pointer event and clipboard text of the viewer's comes
    // here: handled at once, or held while input waits for its clipboard
    // text.
    void viewer_input(held_input input);
    void handle_input(held_input& input);
    // input would reach the desktop, and so waits for the clipboard text
    // before it.
    bool waits_for_clipboard(const held_input& input);
    // Starts the wait for the viewer's clipboard text on the waiter's
    // thread, unless first would not reach the desktop or the stream's wait
    // budget is spent. True when it started.
    bool start_clipboard_wait(const held_input& first);
    void clipboard_wait_ended(bool cut, std::chrono::steady_clock::time_point ended,
                              std::chrono::steady_clock::time_point deadline);
    // Hands on the held input in order, up to the next that waits, a slice
    // at a time.
    void release_held_input();
    void hold_input(held_input input);
    void drop_held_input();
    // Hands one event of the viewer's to the driver: call(gate) calls the
    // driver, which passes the event through the gate unless that kind's
    // gate closed or changed since the event arrived. on_pass runs as it
    // passes, before the driver queues it. True when it passed.
    template <typename Call, typename OnPass>
    bool inject(input_kind kind, Call&& call, OnPass&& on_pass);
    // The kind's gate is open and unchanged since the input being parsed
    // arrived.
    // With cut: the token a change of this gate stops, for a driver's wait.
    bool gate_passes(input_kind kind, std::stop_token* cut = nullptr);
    // A gate changed or its epoch moved on (withdrawal, grant, close, a
    // resume): the wait for the clipboard ends early, and the input it held
    // is looked at again under the gates as they are now.
    void cut_input_wait();
    // The viewer's filter-key state, once what it holds is released.
    void forget_viewer_keys();
    void check_activity(bool check_app);
    void first_input_check();
    // A run of the viewer's input ended: the driver sends what it held back,
    // and the local pointer is watched while the viewer holds something.
    void end_input_run();
    // Looks for a local user on a timer of its own while the viewer holds
    // a button or key: the viewer's events and the pictures may come too far
    // apart to see a sweep, and what it holds would stay down.
    bool watches_local_user() const;
    void watch_local_user();
    void look_for_local_user();
    // Releases at the driver every key the viewer holds, or the buttons it
    // holds; guarded, a failing driver does not stop the rest.
    void release_keys(desktop_driver& driver, bool guarded);
    void release_buttons(desktop_driver& driver, bool guarded);
    // The viewer's input no longer reaches the driver (control withdrawn, a
    // pause): its own releases will be dropped, so what it holds is released
    // now and forgotten.
    void drop_viewer_keys();
    void drop_viewer_buttons();
    bool prevent_control() const { return user_active_ || !allowed_app_; }
    bool ignore_local_activity() const;
    bool app_check_active() const { return !settings_.filter_apps.children.empty(); }

    // Client capabilities, from SetEncodings.
    bool cap_cursor_pos_ = false;
    bool cap_cursor_ = false;
    bool cap_focus_rect_ = false;
    bool cap_unicode_keys_ = false;
    bool cap_unicode_clipboard_ = false;
    bool cap_zip_clipboard_ = false;
    bool cap_pixel_format_ = false;
    bool cap_update_options_ = false;
    bool compact_ = false;  // negotiated at the handshake
    security_form security_ = security_form::rfb_3_8;  // from the client's version
    bool cap_back_buffer_ = false;
    bool cap_monitor_streams_ = false;
    bool cap_keyboard_state_ = false;
    bool cap_copy_rect_ = false;

    int32_t pause_code_ = -2;
    bool update_pending_ = false;
    std::atomic<int32_t> pending_received_{0};  // changed from the runner's threads
    // What the queued batches cost, their buffers and a fixed share each;
    // the batch still open to appends (queued, not begun).
    std::mutex queue_mutex_;
    int64_t queued_cost_ = 0;                    // guarded by queue_mutex_
    std::shared_ptr<input_batch> open_batch_;    // guarded by queue_mutex_
    std::atomic<bool> input_overrun_{false};  // the viewer went past the bound
    std::atomic<bool> closing_{false};        // close() was called
    // The gates and the sharing side's requests. Held only to change them
    // and while a driver queues an event that passed (never while anything
    // waits for the desktop), so closing a gate takes effect at once.
    std::mutex gate_mutex_;
    std::array<bool, input_kinds> gate_open_{};                   // guarded by gate_mutex_
    std::array<std::atomic<uint32_t>, input_kinds> gate_epochs_{};  // written under gate_mutex_
    // Stopped whenever a gate closes or its epoch changes; guarded by gate_mutex_.
    std::array<std::stop_source, input_kinds> pace_cut_{};
    // Cuts the waiter's wait for the clipboard short; renewed per wait.
    std::mutex wait_mutex_;
    std::stop_source wait_cut_;  // guarded by wait_mutex_
    input_epochs parsing_epochs_{};  // task thread: the epochs of the input being parsed
    // Requests of the sharing side not yet run, in call order. Settings
    // passed while the last one waits are merged into it, so a caller that
    // changes them often queues nothing more.
    std::vector<local_request> local_due_;    // guarded by gate_mutex_
    std::atomic<bool> local_pending_{false};  // set with local_due_; read without the lock
    int32_t cpu_count_ = 1;
    int32_t cpu_bits_ = 1;
    std::unique_ptr<pelk::cpu_usage_monitor> cpu_monitor_;
    int64_t options_ = 0x02;
    std::map<uint32_t, bool> last_keyboard_state_;

    PixelFormat desktop_format_;
    int32_t desktop_w_ = -1, desktop_h_ = -1;
    int32_t init_w_ = 0, init_h_ = 0;  // the size ServerInit announced
    pelk_abi::Rect focus_{0, 0, -1, -1};
    int32_t driver_id_ = 0;
    bool desktop_format_changed_ = false;
    bool desktop_size_changed_ = false;
    bool focus_changed_ = false;

    encoder_settings settings_;
    std::array<encoder_stat, stat_series_count> stats_{};
    // What the rectangle encoders report: series 6 to 11 and the means of
    // microseconds per pixel.
    class cost_meter final : public encode_timing {
    public:
        explicit cost_meter(encoder& owner) : owner_(owner) {}
        void rle_step(int64_t us, int64_t pixels, int64_t tile_bytes) override;
        void zrle_step(int64_t us, int64_t pixels, int64_t compressed_bytes) override;
        void jpeg_step(int64_t us, int64_t pixels) override;

        running_mean jpeg, rle, zrle;

    private:
        encoder& owner_;
    };
    cost_meter costs_{*this};
    // At destruction: the cost means as metrics.
    void send_metric_data();
    int64_t last_stats_report_ = 0;
    int64_t last_activity_ = 0;
    int32_t preferred_encoding_ = 0;

    Region requested_;
    bool lossy_ = false;
    int32_t reduce_ = 0;
    change_tracker tracker_;

    PixelFormat client_format_;
    PixelFormat translate_format_;
    bool send_pixel_format_ = false;
    bool pixel_format_changed_ = true;

    pelk::scheduler scheduler_;
    std::atomic<std::thread::id> task_thread_{};
    netbuf receive_;

    pelk::refc_obj<encoder_ifc::transport> transport_;
    pelk::refc_obj<desktop_driver> driver_;
    pelk::refc_obj<whiteboard_driver> board_[2];

    std::set<int32_t> encodings_;
    int32_t proto_state_ = 0;

    bool send_unicode_keys_ = false;
    bool started_ = false;
    bool full_refresh_ = false;
    bool user_active_ = false;
    bool allowed_app_ = true;
    bool report_activity_ = true;
    bool whiteboard_notice_ = true;
    bool clipboard_notice_ = true;
    bool viewer_focused_ = true;
    bool clipboard_enabled_ = true;
    bool input_checked_ = false;  // this parser run did its activity check
    int32_t inputs_since_check_ = 0;  // input events of this run since that check
    bool stopped_ = false;
    bool throttle_pending_ = false;  // a delayed throttle is scheduled
    std::set<int64_t> timers_;       // scheduled delayed tasks, cancelled at stop

    std::string clipboard_text_;
    bool clipboard_due_ = false;
    // The viewer's clipboard text went to the driver and input after it has
    // not yet waited for it.
    bool clipboard_unsettled_ = false;
    // Input behind a clipboard text the waiter waits for, in arrival order.
    std::deque<held_input> held_input_;
    bool clipboard_waiting_ = false;  // a wait is out on the waiter
    // What input may still wait for clipboard texts: a desktop that takes
    // them late or never holds the viewer's keys a second once, then about
    // a fortieth of the time at most. Texts taken in time cost nothing.
    std::chrono::steady_clock::duration wait_budget_{};
    std::chrono::steady_clock::time_point wait_budget_at_{};
    std::chrono::steady_clock::time_point wait_started_{};

    std::set<int32_t> held_keys_;
    std::set<int32_t> filter_keys_;
    bool key_bound_logged_ = false;  // since the held keys last shrank
    int32_t switch_count_ = 0;
    int64_t activity_check_tick_ = 0;   // check_activity last looked
    bool watching_local_user_ = false;  // a look is scheduled

    std::unique_ptr<jpeg_encoder> jpeg_;
    compress_handle zip_;
    pixel_translator translator_;
    pixel_translator cursor_translator_;

    pelk_abi::Point pointer_pos_;
    int32_t pointer_mask_ = 0;
    pelk_abi::Point press_pos_;
    pelk_abi::Point injected_pos_;
    int32_t injected_mask_ = 0;
    int64_t client_pointer_tick_ = 0;
    pelk_abi::Point client_pointer_;
    int64_t cursor_tick_ = 0;
    pelk_abi::Point cursor_pos_;
    pelk_abi::Point cursor_hot_;
    int32_t cursor_w_ = -1, cursor_h_ = -1;
    mem_buf cursor_pixels_;
    mem_buf cursor_mask_;
    mem_buf save_under_;
    bool cursor_drawn_ = false;
    pelk_abi::Rect cursor_rect_{0, 0, -1, -1};

    int32_t slow_grabs_ = 0;
    int64_t burn_task_ = 0;
    bool lock_state_due_ = false;
    lock_state lock_state_;

    // Last: it ends before the state its waits report to.
    clipboard_waiter clipboard_waiter_;
};

// Packs the name as one string field and calls the encoder's slot.
void call_proxy_function(encoder& e, const std::string& name);

} // namespace kavu
