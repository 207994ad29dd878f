// The viewer's keys, pointer and clipboard; local-activity checks.

#include "KAVU/clipboard_wire.h"
#include "KAVU/encoder.h"
#include "KAVU/encoder_log.h"
#include "KAVU/log_mask.h"
#include "flag/item.h"
#include "pelk/clock.h"

#include <algorithm>
#include <chrono>

namespace kavu {

namespace {

flag::item lock_states_flag("2024-11-09 LIB-1509 KAVU track remote keyboard locks", false);

constexpr uint32_t key_alt_l = 0xFFE9;
constexpr uint32_t key_tab = 0xFF09;
constexpr uint32_t key_kp_tab = 0xFF89;
// Keys the viewer may hold at once. A keyboard holds far fewer; every held
// key costs memory here and a release at the end, so a press beyond this is
// dropped.
constexpr size_t max_held_keys = 64;
// Input events of one parser run between two checks of local activity.
constexpr int32_t activity_check_every = 256;
// How long input after the viewer's clipboard text waits for the desktop to
// have the text; past it the input goes on without.
constexpr auto clipboard_wait_longest = std::chrono::seconds(1);
// What the waits last is spent from a budget that grows back by one part in
// this many of the time that passes: input waits at most about that share
// of the time for a desktop that takes texts late or never, after the first
// second.
constexpr int64_t clipboard_wait_regain = 40;
// A wait the desktop ends by taking the text costs nothing up to this share
// (in tenths) of the longest wait: a desktop that takes each text within a
// few hundred milliseconds keeps its budget however often the viewer pastes,
// so its keys never go before their text. Only the rest of a longer wait is
// spent, and all of one that reaches its deadline.
constexpr int64_t clipboard_wait_free_tenths = 3;
// A budget below this is not worth a wait: each wait also costs the input
// the time the threads take to wake, which on a busy machine is several
// milliseconds.
constexpr auto clipboard_wait_least = std::chrono::milliseconds(10);
// While the viewer holds a button or key the local pointer is looked at this
// often at least, so that two looks fall within a sweep's window (250 ms).
constexpr int64_t local_user_look_every = 100;
// Held events handed on per task; the rest follow in a task of their own, so
// that pictures and timers get their turn meanwhile.
constexpr int32_t held_input_slice = 256;

// Both edges inclusive.
bool rect_contains(const pelk_abi::Rect& r, const pelk_abi::Point& p) {
    return p.x >= r.x && p.y >= r.y && p.x <= r.x + r.w && p.y <= r.y + r.h;
}

} // namespace

// One event of the viewer's on its way to the driver. The lock is held only
// while the driver queues the event, never while it waits for the desktop:
// closing the gate takes effect at once, and the event being queued is the
// last that gets through.
class encoder::viewer_gate final : public input_gate {
public:
    viewer_gate(encoder& owner, input_kind kind, std::stop_token cut, void (*on_pass)(void*), void* context)
        : owner_(owner), kind_(kind), cut_(std::move(cut)), on_pass_(on_pass), context_(context) {}

    std::stop_token cut() const override { return cut_; }

protected:
    bool pass_fn(void (*write)(void*), void* context) override {
        std::lock_guard hold(owner_.gate_mutex_);
        if (!owner_.gate_open_[kind_] || owner_.gate_epochs_[kind_].load() != owner_.parsing_epochs_[kind_])
            return false;
        on_pass_(context_);
        write(context);
        return true;
    }

private:
    encoder& owner_;
    const input_kind kind_;
    const std::stop_token cut_;
    void (*const on_pass_)(void*);
    void* const context_;
};

template <typename Call, typename OnPass>
bool encoder::inject(input_kind kind, Call&& call, OnPass&& on_pass) {
    // Input that can no longer pass does not reach the driver, which may
    // ask the desktop before its gate decides.
    std::stop_token cut;
    if (!gate_passes(kind, &cut)) return false;
    bool passed = false;
    auto hook = [&] {
        passed = true;
        on_pass();
    };
    viewer_gate gate(*this, kind, std::move(cut), [](void* h) { (*static_cast<decltype(hook)*>(h))(); }, &hook);
    call(static_cast<input_gate&>(gate));
    return passed;
}

bool encoder::gate_passes(input_kind kind, std::stop_token* cut) {
    std::lock_guard hold(gate_mutex_);
    if (cut) {
        // Taken with the gate's state: any change from here on stops it.
        if (pace_cut_[kind].stop_requested()) pace_cut_[kind] = std::stop_source();
        *cut = pace_cut_[kind].get_token();
    }
    return gate_open_[kind] && gate_epochs_[kind].load() == parsing_epochs_[kind];
}

void encoder::viewer_input(held_input input) {
    input.epochs = parsing_epochs_;
    if (held_input_.empty() && !clipboard_waiting_ &&
        !(clipboard_unsettled_ && waits_for_clipboard(input) && start_clipboard_wait(input))) {
        handle_input(input);
        return;
    }
    hold_input(std::move(input));
}

void encoder::handle_input(held_input& input) {
    parsing_epochs_ = input.epochs;
    switch (input.type) {
    case msg_key_event: handle_key(input.down, input.kind, input.key); return;
    case msg_pointer_event: handle_pointer(static_cast<uint8_t>(input.key), input.p); return;
    default: take_cut_text(input.text); return;
    }
}

bool encoder::waits_for_clipboard(const held_input& input) {
    if (input.type == msg_client_cut_text || pause_code_ != -1 || !driver_) return false;
    const bool key = input.type == msg_key_event;
    if (key ? !settings_.control_keyboard : (!settings_.control_mouse || (input.key & 0x20) != 0)) return false;
    std::lock_guard hold(gate_mutex_);
    const input_kind kind = key ? input_keys : input_pointer;
    return gate_open_[kind] && gate_epochs_[kind].load() == input.epochs[kind];
}

bool encoder::start_clipboard_wait(const held_input& first) {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = clipboard_wait_limit();
    if (wait_budget_at_ == std::chrono::steady_clock::time_point{})
        wait_budget_ = limit;
    else
        wait_budget_ = std::min(limit, wait_budget_ + (now - wait_budget_at_) / clipboard_wait_regain);
    wait_budget_at_ = now;
    if (wait_budget_ < clipboard_wait_least) {
        // Spent on texts the desktop did not take: the input goes on.
        clipboard_unsettled_ = false;
        return false;
    }
    std::stop_token cut;
    {
        std::lock_guard hold(wait_mutex_);
        wait_cut_ = std::stop_source();
        cut = wait_cut_.get_token();
    }
    // Armed first: a gate that changes from here on cuts the wait. Input
    // that will be dropped waits for nothing.
    if (!waits_for_clipboard(first)) return false;
    const auto deadline = now + wait_budget_;
    wait_started_ = now;
    clipboard_waiting_ = true;
    clipboard_waiter_.start(driver_, deadline, cut, [self = pelk::refc_obj<encoder>(this), deadline](bool was_cut) {
        // Timed here: the task thread may come to it later.
        const auto ended = std::chrono::steady_clock::now();
        self->post([e = self.get_raw(), was_cut, ended, deadline] { e->clipboard_wait_ended(was_cut, ended, deadline); });
    });
    return true;
}

std::chrono::steady_clock::duration encoder::clipboard_wait_limit() const { return clipboard_wait_longest; }

void encoder::clipboard_wait_ended(bool cut, std::chrono::steady_clock::time_point ended,
                                   std::chrono::steady_clock::time_point deadline) {
    clipboard_waiting_ = false;
    if (stopped_) return;
    // A text taken is charged only beyond the allowance: a desktop that takes
    // each text just before the deadline would otherwise hold the keys
    // nearly all the time.
    const auto lasted = std::min(ended, deadline) - wait_started_;
    auto spent = lasted;
    if (!cut && ended < deadline)
        spent = std::max(lasted - clipboard_wait_limit() * clipboard_wait_free_tenths / 10,
                         std::chrono::steady_clock::duration::zero());
    wait_budget_ -= std::min(wait_budget_, spent);
    if (!cut) clipboard_unsettled_ = false;
    wait_budget_at_ = ended;
    release_held_input();
}

void encoder::release_held_input() {
    input_checked_ = false;
    try {
        for (int32_t handed = 0; !held_input_.empty(); ++handed) {
            // As the parser does between messages: a close ends the hand-on
            // (its stop drops the rest), and the sharing side's requests go
            // first.
            if (stopped_ || closing_.load(std::memory_order_relaxed)) return;
            run_local_tasks();
            if (stopped_) return;
            if (handed == held_input_slice) {
                // Nothing else starts a hand-on while input is held.
                post([this] { release_held_input(); });
                break;
            }
            if (clipboard_unsettled_ && waits_for_clipboard(held_input_.front()) &&
                start_clipboard_wait(held_input_.front())) {
                end_input_run();
                return;
            }
            held_input input = std::move(held_input_.front());
            held_input_.pop_front();
            {
                std::lock_guard hold(queue_mutex_);
                queued_cost_ -= input.cost;
            }
            handle_input(input);
        }
        if (!stopped_) {
            end_input_run();
            flush();
        }
    } catch (const std::exception& e) {
        enc_log.log(logf("exception; proto_state:%1%; error:%2%", proto_state_, e.what()));
        stop();
    }
}

void encoder::cut_input_wait() {
    std::lock_guard hold(wait_mutex_);
    wait_cut_.request_stop();
}

bool encoder::ignore_local_activity() const {
    return settings_.connected && (settings_.disable_local || !settings_.black_screen.empty());
}

void encoder::first_input_check() {
    // Checked again every so many events: a long run of the viewer's input
    // does not hold off a local user who takes over.
    if (input_checked_ && ++inputs_since_check_ < activity_check_every) return;
    input_checked_ = true;
    inputs_since_check_ = 0;
    check_activity(true);
}

void encoder::end_input_run() {
    // Set by the first event of the run that passed the pause and control
    // checks.
    if (!input_checked_ || !driver_) return;
    driver_->viewer_input_end();
    watch_local_user();
}

bool encoder::watches_local_user() const {
    // Without a button or key held, the viewer's next event looks before it
    // is injected.
    if (stopped_ || !driver_ || ignore_local_activity() || prevent_control()) return false;
    return injected_mask_ != 0 || !held_keys_.empty();
}

void encoder::watch_local_user() {
    if (watching_local_user_ || !watches_local_user()) return;
    watching_local_user_ = true;
    // Due once the last check (this watch's look, or the pictures' or the
    // viewer's input) is a period old: a look that found a check recent must
    // not put the next a whole period after itself.
    post([this] { look_for_local_user(); },
         std::max(activity_check_tick_ + local_user_look_every, pelk::tick_ms() + 1));
}

void encoder::look_for_local_user() {
    watching_local_user_ = false;
    if (!watches_local_user()) return;
    // Not again when the pictures or the viewer's input looked lately.
    if (pelk::tick_ms() - activity_check_tick_ >= local_user_look_every) {
        try {
            check_activity(false);
        } catch (const std::exception& e) {
            enc_log.log_cstr("local activity check failed: %1%", e.what());
            return;
        }
    }
    watch_local_user();
}

void encoder::handle_key(bool down, int32_t kind, uint32_t key) {
    if (kind == 2 && lock_states_flag.get()) {
        if (driver_ && driver_->tracks_keyboard_locks()) {
            lock_state_due_ = true;
            lock_state_.decode(key);
            log_lock_state(lock_state_, enc_log, "got");
        } else {
            enc_log.log("ignore keyboard lock state");
        }
        return;
    }
    if (pause_code_ != -1) {
        enc_log.log("paused - ignore keyboard event");
        return;
    }
    if (!settings_.control_keyboard || !driver_) return;
    first_input_check();

    int32_t raise = 0;
    bool forward = true;
    if (kind == 0 && down) {
        for (const key_filter& f : settings_.filter_keys) {
            if (static_cast<uint32_t>(f.key) != key) continue;
            bool held = true;
            for (int32_t k : f.down) held = held && filter_keys_.count(k) != 0;
            if (!held) continue;
            switch_count_ += f.switch_app ? 1 : 0;
            enc_log.log("key is forbidden");
            return;
        }
        if (filter_keys_.size() >= max_held_keys && filter_keys_.count(static_cast<int32_t>(key)) == 0) {
            if (!key_bound_logged_) enc_log.log_int("too many keys held (%1%) - ignore key", int32_t{max_held_keys});
            key_bound_logged_ = true;
            return;
        }
        filter_keys_.insert(static_cast<int32_t>(key));
    } else if (kind == 0) {
        forward = filter_keys_.erase(static_cast<int32_t>(key)) != 0;
        if (forward) key_bound_logged_ = false;
        if (filter_keys_.empty() && switch_count_ != 0) {
            raise = !user_active_ && app_check_active() ? switch_count_ : 0;
            switch_count_ = 0;
        }
        if (!forward) enc_log.log("key is forbidden");
    }
    if (forward && !prevent_control()) key_event(down, kind, key);
    if (raise != 0) {
        // Raised a little later, without holding up the task thread.
        post(
            [this, raise] {
                if (!driver_) return;
                enc_log.log("raising allowed app");
                driver_->raise_allowed_app(raise);
            },
            pelk::tick_ms() + 150);
    }
}

void encoder::key_event(bool down, int32_t kind, uint32_t key) {
    if (log_on(log_encoder)) enc_log.log("keyboard_event");
    if (lock_states_flag.get() && lock_state_due_ && gate_passes(input_keys)) {
        lock_state_due_ = false;
        driver_->apply_keyboard_locks(&lock_state_);
    }
    const auto k = static_cast<int32_t>(key);
    if (kind == 0 && !down && key == key_alt_l) {
        for (uint32_t tab : {key_tab, key_kp_tab}) {
            const auto t = static_cast<int32_t>(tab);
            if (held_keys_.count(t) == 0) continue;
            if (log_on(log_encoder)) enc_log.log("releasing tab");
            try {
                inject(
                    input_keys, [&](input_gate& gate) { driver_->viewer_key_event(false, 0, tab, gate); },
                    [&] { held_keys_.erase(t); });
            } catch (...) {
            }
        }
    }
    // Kept as the key passes (not after the driver returns), so that a
    // driver failing after it queued the key still has it released later.
    bool was_held = true;
    inject(
        input_keys, [&](input_gate& gate) { driver_->viewer_key_event(down, kind, key, gate); },
        [&] {
            if (kind != 0) return;
            if (down)
                held_keys_.insert(k);
            else
                was_held = held_keys_.erase(k) != 0;
        });
    if (!was_held) enc_log.log_int("not pressed: %1%", k);
}

void encoder::handle_pointer(uint8_t mask, const pelk_abi::Point& p) {
    if (pause_code_ != -1) {
        enc_log.log("paused - ignore mouse event");
        return;
    }
    const pelk_abi::Rect area = focus_.is_valid() ? focus_ : pelk_abi::Rect{0, 0, desktop_w_, desktop_h_};
    if (!rect_contains(area, p)) {
        enc_log.log(logf("cursor outside x:%1% y:%2%", p.x, p.y));
        return;
    }
    client_pointer_tick_ = pelk::tick_ms();
    client_pointer_ = p;

    if ((mask & 0x60) != 0 || settings_.accept_whiteboard) {
        try {
            if (board_[0]) board_[0]->pen(mask, p);
        } catch (...) {
        }
        bool supported = false;
        try {
            supported = board_[0] && board_[1] && board_[0]->is_supported() && board_[1]->is_supported();
        } catch (...) {
        }
        if (!supported && whiteboard_notice_) {
            whiteboard_notice_ = false;
            transport_.get()->user_message("Whiteboard is not supported for this platform.");
        }
    }
    if (!settings_.control_mouse || !driver_) return;
    first_input_check();
    if (mask & 0x20) return;  // a pen stroke only

    const bool pressed = mask != pointer_mask_ && mask != 0;
    if (!prevent_control()) {
        pelk_abi::Point at = p;
        if (!(app_check_active() && !driver_->allowed_app_pointer(&at, &at))) {
            inject(
                input_pointer, [&](input_gate& gate) { driver_->viewer_mouse_event(mask, p, gate); },
                [&] {
                    injected_mask_ = mask;
                    injected_pos_ = p;
                });
        }
        if (pressed) press_pos_ = p;
    } else if (mask == 0 && pointer_mask_ != 0) {
        pelk_abi::Point at = p;
        if (!user_active_ && !allowed_app_ && driver_->allowed_app_pointer(&press_pos_, &at)) {
            bool pressed_fake = false;
            inject(
                input_pointer,
                [&](input_gate& gate) {
                    driver_->viewer_mouse_event(1, p, gate);
                    // The click is one act: a withdrawal after its press
                    // must not leave the button down, so its release goes
                    // as the sharing side's own.
                    if (pressed_fake) driver_->mouse_event(0, p);
                },
                [&] { pressed_fake = true; });
            if (pressed_fake) enc_log.log("faking mouse click on allowed app");
        }
    } else if (pressed) {
        press_pos_ = p;
    }
    pointer_mask_ = mask;
    pointer_pos_ = p;
}

void encoder::handle_cut_text(uint8_t flags, std::string& text) {
    if (!held_input_.empty() || clipboard_waiting_) {
        // Read from the wire now, with the capabilities it was sent under.
        if (!settings_.control_clipboard || !settings_.clipboard_accept || !driver_) return;
        clipboard_text_from_wire(text, cap_unicode_clipboard_, cap_zip_clipboard_ && (flags & 1));
        held_input input;
        input.type = msg_client_cut_text;
        input.text = std::move(text);
        viewer_input(std::move(input));
        return;
    }
    first_input_check();
    if (!settings_.control_clipboard || !settings_.clipboard_accept || prevent_control() || !driver_) return;
    const bool zip = cap_zip_clipboard_ && (flags & 1);
    clipboard_text_from_wire(text, cap_unicode_clipboard_, zip);
    pass_cut_text(text);
}

void encoder::take_cut_text(std::string& text) {
    first_input_check();
    if (!settings_.control_clipboard || !settings_.clipboard_accept || prevent_control() || !driver_) return;
    pass_cut_text(text);
}

void encoder::pass_cut_text(std::string& text) {
    inject(
        input_clipboard, [&](input_gate& gate) { driver_->viewer_clipboard_event(text, gate); },
        [this] { clipboard_unsettled_ = true; });
}

void encoder::check_activity(bool check_app) {
    if (!driver_) return;
    activity_check_tick_ = pelk::tick_ms();
    bool active = false;
    bool allowed = true;
    if (!ignore_local_activity()) active = driver_->local_mouse_activity();
    const bool old_active = user_active_, old_allowed = allowed_app_;
    bool decided = false;
    if (report_activity_) {
        report_activity_ = false;
        if (active) {
            // The transport was told "active" at start.
            allowed = old_allowed;
            decided = true;
        } else {
            transport_.get()->user_active(false);
        }
    } else if (active != old_active) {
        enc_log.log_bool("user_active: %1%", active);
        transport_.get()->user_active(active);
    }
    if (!decided) {
        if (!check_app || active || !app_check_active())
            allowed = old_allowed;
        else
            allowed = driver_->allowed_app_active();
    }
    const bool was_prevented = prevent_control();
    user_active_ = active;
    allowed_app_ = allowed;
    const bool prevented = prevent_control();
    if (prevented == was_prevented) return;
    enc_log.log(logf("prevent control user_active: %1% allowed_app: %2%", active, allowed));
    if (!prevented) return;
    release_keys(*driver_, false);
    forget_viewer_keys();
    release_buttons(*driver_, false);
}

namespace {
template <typename Fn>
void call_guarded(bool guarded, Fn&& fn) {
    if (!guarded) return fn();
    try {
        fn();
    } catch (...) {
    }
}
} // namespace

void encoder::release_keys(desktop_driver& driver, bool guarded) {
    if (held_keys_.empty()) return;
    enc_log.log("releasing keys");
    for (int32_t key : std::exchange(held_keys_, {}))
        call_guarded(guarded, [&] { driver.key_event(false, 0, static_cast<uint32_t>(key)); });
}

void encoder::release_buttons(desktop_driver& driver, bool guarded) {
    if (injected_mask_ == 0) return;
    injected_mask_ = 0;
    enc_log.log("releasing mouse");
    call_guarded(guarded, [&] { driver.mouse_event(0, injected_pos_); });
}

void encoder::forget_viewer_keys() {
    held_keys_.clear();
    filter_keys_.clear();
    switch_count_ = 0;
    key_bound_logged_ = false;
}

void encoder::drop_viewer_keys() {
    if (driver_) release_keys(*driver_, true);
    forget_viewer_keys();
}

void encoder::drop_viewer_buttons() {
    if (driver_) release_buttons(*driver_, true);
    injected_mask_ = 0;
    pointer_mask_ = 0;
}

} // namespace kavu
