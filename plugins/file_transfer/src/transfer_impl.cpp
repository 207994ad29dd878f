#include "plugins/file_transfer/src/transfer_impl.h"

#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/ptask.h"
#include "pelk/timer.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/audit_history.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/flow_control.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <algorithm>
#include <utility>

namespace ft_impl {

namespace {

const pelk::logger ft_log("ft");

const char* const request_names[] = {"pause", "cancel", "limit_bps", "destination", "clear", "bps"};

int64_t int_value(const veskjson::element& e) {
    int64_t v = 0;
    if (e.get_int(v)) return v;
    std::string text;
    if (!e.get_string(text) && e.text_payload()) text = *e.text_payload();
    if (text == "true") return 1;
    try {
        return std::stoll(text);
    } catch (...) {
        return 0;
    }
}

} // namespace

int64_t now_ms() {
    try {
        return pelk::relative_time();
    } catch (const pelk::exception&) {
        return 0;
    }
}

void send_ack_abort_packet(ft::transfer_session& session, const std::string& wire_id, int64_t reason,
                           const netbuf* extra) {
    netbuf packet;
    if (extra) packet.append(*extra);
    pelk::netbuf_push_int64(packet, reason);
    pelk::netbuf_push_string(packet, wire_id);
    pelk::netbuf_push_int64(packet, ft::pkt_ack);
    if (!ft::is_acknowledgement(reason))
        ft_log.log_str("%1%", "SendAckAbort " + wire_id + ": " + std::to_string(reason));
    session.send(packet);
}

// --- construction ---------------------------------------------------------

transfer_impl::transfer_impl(const pelk::refc_obj<ft::transfer_session>& s, int32_t n)
    : ft::transfer_impl(s, s->file_transfer_node().child(ft::transfer_state_name(n))),
      log_prefix(ft::next_log_prefix()),
      active_flag(&s->active_trans),
      queue(
          ft::transfer_pool(), [this](int64_t type, netbuf& rest) { dispatch_packet(type, rest); },
          [this](const std::string& text) {
              log(text);
              log("ft transfer status: " + get_text("status"));
          },
          s->waiting_budget(), max_waiting_cost),
      held_data(s->waiting_budget()),
      number(n),
      wire_meter(now_ms()),
      payload_meter(now_ms()) {
    (void)active_flag.attach(s->file_transfer_node().node(), "active_trans");
    peer_pre_shutdown = s->pre_shutdown;
    options_callback = pelk::refc_obj<options_state_callback>(new options_state_callback(this));
    if (node()) {
        options_callback->set_node(node());
        for (const char* name : request_names) options_callback->register_callback(name);
        if (ft::flags::confirm_before_transfer.get()) options_callback->register_callback("show_directory");
    }
    audit = s->audit();
}

transfer_impl::~transfer_impl() {
    give_back_receiving_place();
    // A transfer that never reached its end keeps what it recorded.
    sync_lists.flush();
    file.reset();
    audit = {};
    if (options_callback) {
        options_callback->detach();
        try {
            options_callback->unregister_all();
        } catch (...) {
        }
    }
}

void transfer_impl::log(const std::string& text) const { ft_log.log_str("%1%", log_prefix + text); }

void transfer_impl::post_fn(std::function<void()> work) {
    queue.post([self = pelk::refc_obj<transfer_impl>(this), w = std::move(work)]() mutable {
        // After the step that awaits an answer, in their order.
        if (self->suspended_) {
            self->put_off_.push_back(std::move(w));
            return;
        }
        try {
            w();
        } catch (const pelk::exception& e) {
            self->log(std::string("step exception: ") + e.what());
        } catch (...) {
            self->log("step exception");
        }
    });
}

void transfer_impl::run_step(ft::step<> s) {
    (void)ft::start(std::move(s), [self = pelk::refc_obj<transfer_impl>(this)](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const pelk::exception& e) {
            self->log(std::string("step exception: ") + e.what());
        } catch (...) {
            self->log("step exception");
        }
    });
}

bool transfer_impl::suspend_for(const pelk::fut<veskjson::element>& answer, std::coroutine_handle<> h, bool& closed) {
    {
        // A cancel either sees the question open, and fails it, or comes
        // first and keeps it from being waited for.
        pelk::scoped_lock hold(mutex);
        if (cancel_requested) return false;
        open_question_ = answer;
    }
    uint64_t question = 0;
    if (!session->track_question(answer, question)) {
        pelk::scoped_lock hold(mutex);
        open_question_.reset();
        closed = true;
        return false;
    }
    suspended_ = true;
    question_hold_.emplace(queue);
    // What comes for the transfer meanwhile is held to the queue's parked
    // limit, and room in the session is not waited for on its account.
    queue.park(true);
    // Whoever completes the answer (or drops it unanswered) only posts the
    // step's way on.
    pelk::when_settled<veskjson::element>(
        answer, [self = pelk::refc_obj<transfer_impl>(this), h, question](const pelk::fut_arg<veskjson::element>&) {
            self->queue.post([self, h, question] { self->resume_with_answer(h, question); });
        });
    return true;
}

void transfer_impl::resume_with_answer(std::coroutine_handle<> h, uint64_t question) {
    // The packets go on when this ends, whatever happens in it, unless a
    // step awaits an answer again.
    std::optional<ft::packet_queue::hold_guard> hold(std::move(question_hold_));
    question_hold_.reset();
    queue.park(false);
    session->forget_question(question);
    {
        pelk::scoped_lock lock(mutex);
        open_question_.reset();
    }
    suspended_ = false;
    h.resume();
    // The work put off goes first, then the packets.
    while (!suspended_ && !put_off_.empty()) {
        std::function<void()> work = std::move(put_off_.front());
        put_off_.pop_front();
        try {
            work();
        } catch (const pelk::exception& e) {
            log(std::string("step exception: ") + e.what());
        } catch (...) {
            log("step exception");
        }
    }
}

void transfer_impl::request_cancel() {
    stop_hashing = true;
    std::optional<pelk::fut<veskjson::element>> question;
    {
        pelk::scoped_lock hold(mutex);
        cancel_requested = true;
        question = open_question_;
    }
    if (question) (void)question->set_exception(pelk::exception("cancelled"));
    tell_end_now(ft::reason_user_abort);
}

void transfer_impl::tell_end_now(int64_t reason) {
    {
        pelk::scoped_lock hold(mutex);
        if (end_claimed_ || told_reason_ != 0 || !on_link) return;
        told_reason_ = reason;
    }
    // A wait for room on the transfer's account ends; what it would queue
    // is dropped.
    queue.withdraw();
    send_ack_abort_packet(*session, wire_id, reason);
    if (!is_sender) {
        // A sender whose last file is out waits for the outcome, not for an
        // abort; the one the clean-up sends later is a repeat it ignores.
        ft::done_fields done;
        done.status = 2;
        done.local_close = true;
        session->send(ft::build_done(wire_id, done));
    }
    (void)set_text("code", ft::reason_text(reason), 0);
}

int64_t transfer_impl::claim_end() {
    pelk::scoped_lock hold(mutex);
    end_claimed_ = true;
    return told_reason_;
}

void transfer_impl::take_cancel_request() {
    // Also after the sender's last file: the receiver's questions then
    // decide whether anything is saved.
    if (cancel_requested && !cancelled && !completed && !outcome_told) cancel_once(false);
}

void transfer_impl::drop_question() {
    std::optional<pelk::fut<veskjson::element>> question;
    {
        pelk::scoped_lock hold(mutex);
        question = open_question_;
    }
    if (question) (void)question->set_exception(pelk::exception("cancelled"));
}

veskjson::element transfer_impl::answer_awaiter::await_resume() {
    t_.take_cancel_request();
    if (t_.cancel_requested) throw pelk::exception("cancelled");
    if (closed_) throw pelk::exception("session closed");
    // A pending answer here was dropped unanswered: get throws.
    return answer_.get();
}

void transfer_impl::post(void (transfer_impl::*step)()) {
    post_fn([this, step] { (this->*step)(); });
}

void transfer_impl::init_transfer(bool sender, int32_t type, const std::string& group, const std::string& destination,
                                  const std::string& given_wire_id) {
    is_sender = sender;
    transfer_type = type;
    if (!destination.empty()) (void)set_text("destination", destination, 0);
    event_group_id = group;
    const bool new_group = event_group_id.empty();
    if (new_group) event_group_id = ft_audit::new_event_group_id();
    hold_data = false;
    file_crc = 0;
    data_seq = 0;
    header_size = 0;
    acks_outstanding = 0;
    window = sender ? 16384 : 0;
    ack_countdown = sender ? 8192 : 0;
    chunk_size = sender ? 1024 : 0;
    wire_id = given_wire_id;
    // The object's address keeps the id unique among live transfers.
    if (wire_id.empty()) wire_id = std::to_string(number) + std::to_string(reinterpret_cast<uintptr_t>(this));
    {
        // A cancel may come from the host's threads from now on.
        pelk::scoped_lock hold(mutex);
        on_link = !sender;
    }
    key = (sender ? "send_" : "recv_") + wire_id;
    (void)set_text("type", sender ? "send" : "recv", 0);
    (void)set_text("status", "running", 0);
    (void)set_int("syncing", type == ft::transfer_sync ? 1 : 0, 0);
    (void)set_text("state_ID", ft::transfer_state_name(number), 0);
    (void)set_text("ID", key, 0);
    publish_options();
    if (new_group) report_event("request", ft_audit::kind_record, false);
}

ft::step<veskjson::element> transfer_impl::ask_host(std::string name, veskjson::element object) {
    // The user sees what was reported before the question.
    flush_held_reports();
    // A cancel asked for since this step was queued: nothing more is asked.
    take_cancel_request();
    if (cancelled || cancel_requested) co_return veskjson::element();
    object.get_or_create("transfer_id").set_string() = ft::transfer_state_name(number);
    std::string failure;
    try {
        co_return co_await answer_of(session->ask_async(name, object));
    } catch (const pelk::exception& e) {
        failure = e.what();
    }
    log(name + " failed: " + failure);
    co_return veskjson::element();
}

// --- packets from the socket's thread ---------------------------------------

void transfer_impl::on_packet(int64_t type, netbuf& rest) {
    const ft::packet_check check = ft::check_incoming(is_sender, type, rest);
    if (check.answer_invalid) {
        // One answer: its abort ends the transfer and what follows stops at
        // the stand-in.
        if (!answered_invalid_.exchange(true)) post_fn([this] { send_ack_abort(ft::reason_invalid); });
        return;
    }
    if (type == ft::pkt_ack) {
        if (check.missing_reason) {
            log("invalid ack reason");
        } else if (check.ack_now) {
            feed_meters_ack();
        } else if (check.abort_seen) {
            log("got abort " + std::to_string(check.reason));
            // Later packets of the transfer stop at the stand-in.
            session->stand_in_for(pelk::refc_obj<ft::transfer_ifc>(new ignore_data_packets(
                pelk::refc_obj<transfer_impl>(this), check.reason == ft::reason_eot ? -1 : check.reason)));
        }
    }
    if (!is_sender) {
        pelk::scoped_lock hold(mutex);
        const int64_t now = now_ms();
        wire_meter.add_sample(rest.size(), now);
        payload_meter.add_sample(rest.size(), now);
    }
    // The queued packet holds the transfer.
    auto* self = this;
    self->add_ref();
    // A transfer that has ended (or is ending ahead of its executor) drops it.
    if (!queue.enqueue(type, rest, std::shared_ptr<void>(nullptr, [self](void*) { self->release(); })) &&
        !queue.withdrawn())
        refuse_waiting(type, rest.size());
}

void transfer_impl::refuse_waiting(int64_t type, int64_t bytes) {
    if (overfull_.exchange(true)) return;
    log("failed - packets waiting past their bound, type " + std::to_string(type) + " of " + std::to_string(bytes) +
        " bytes with " + std::to_string(queue.cost()) + " of this transfer's and " +
        std::to_string(session->waiting_budget()->used()) + " of the session's waiting");
    // The executor may be held by the disk that stalls: the peer and the
    // user hear of the end now.
    tell_end_now(ft::reason_invalid_md5);
    // Later packets stop at the stand-in as they arrive.
    session->stand_in_for(
        pelk::refc_obj<ft::transfer_ifc>(new ignore_data_packets(pelk::refc_obj<transfer_impl>(this))));
    stop_hashing = true;
    // Ahead of the step of any question open: the abort frees what waits,
    // then the question fails and its step goes on to its end.
    queue.post([self = pelk::refc_obj<transfer_impl>(this)] { self->abort_overfull(); });
    drop_question();
}

void transfer_impl::abort_overfull() {
    try {
        send_ack_abort(ft::reason_invalid_md5);
    } catch (const pelk::exception& e) {
        log(std::string("step exception: ") + e.what());
    } catch (...) {
        log("step exception");
    }
    // A step that asked after the refusal (it was already under way) waits
    // for no answer now: the ended transfer asks nothing more.
    drop_question();
}

void transfer_impl::dispatch_packet(int64_t type, netbuf& rest) {
    try {
        dispatch_step(type, rest);
    } catch (const pelk::exception& e) {
        if (!ft::is_parse_error(e)) throw;
        // Cut short or out of range: the transfer cannot follow its peer.
        log(std::string("packet exception: ") + e.what() + ", type " + std::to_string(type));
        send_ack_abort(ft::reason_invalid);
    }
}

void transfer_impl::dispatch_step(int64_t type, netbuf& rest) {
    switch (type) {
    case ft::pkt_header: run_step(on_file_header(rest)); return;
    case ft::pkt_data: on_data(rest); return;
    case ft::pkt_ack: {
        long long reason = 0;
        pelk::netbuf_pop_int64(rest, reason);
        if (is_sender) heard_answer();
        if (reason == ft::reason_ok) {
            if (is_sender) (void)take_answer();
            recompute_window();
        } else if (reason == ft::reason_skip_file) {
            unsigned long long offset = static_cast<unsigned long long>(-1);
            try {
                pelk::netbuf_pop_uint64(rest, offset);
            } catch (const pelk::exception&) {
            }
            on_resume_offset(offset, is_sender ? take_answer() : 0);
            recompute_window();
        } else if (reason == ft::reason_get_md5) {
            unsigned long long size = static_cast<unsigned long long>(-1);
            try {
                pelk::netbuf_pop_uint64(rest, size);
            } catch (const pelk::exception&) {
            }
            on_md5_request(size);
        } else {
            handle_abort(reason, rest, true);
        }
        return;
    }
    case ft::pkt_option: on_option(rest); return;
    case ft::pkt_md5: on_md5_reply(rest); return;
    default: log("packet unknown, type: " + std::to_string(type));
    }
}

// --- flow control -----------------------------------------------------------

void transfer_impl::feed_meters_ack() {
    if (!is_sender) return;
    pelk::scoped_lock hold(mutex);
    const int64_t now = now_ms();
    wire_meter.close_intervals(now);
    payload_meter.close_intervals(now);
}

void transfer_impl::recompute_window() {
    if (!is_sender) return;
    if (--acks_outstanding != 0) return;
    // Every answer asked for has arrived, the header's among them.
    awaiting_answer = false;
    int64_t rate = 0;
    {
        pelk::scoped_lock hold(mutex);
        rate = wire_meter.interval_rate();
        wire_meter.prune_recent(now_ms());
    }
    session->probe_link_until_known();
    const ft::window_values v = ft::compute_window(rate, limit_bps, session->link_round_trip());
    window = v.window;
    ack_countdown = v.ack_countdown;
    chunk_size = v.chunk_size;
    post(&transfer_impl::send_loop);
}

bool transfer_impl::limiter_check() {
    if (limit_bps < 1 || limiter_waiting) return false;
    const int64_t now = now_ms();
    int64_t estimate = 0;
    {
        pelk::scoped_lock hold(mutex);
        estimate = wire_meter.delay_for(static_cast<uint64_t>(limit_bps * 97 / 100), now);
    }
    const int64_t sleep = ft::limiter_sleep_ms(estimate);
    if (sleep == 0) return false;
    limiter_waiting = true;
    pelk::fut<int> due;
    int64_t timer_id = 0;
    pelk::make_timer_fut(&due, now + sleep, &timer_id);
    // The wake-up is a continuation of the timer, not a wait on a pool thread.
    pelk::when_settled<int>(due, [self = pelk::refc_obj<transfer_impl>(this), now](const pelk::fut_arg<int>&) {
        self->post_fn([s = self.get(), now] { s->limiter_wake(now); });
    });
    return true;
}

void transfer_impl::limiter_wake(int64_t t0) {
    limiter_waiting = false;
    {
        pelk::scoped_lock hold(mutex);
        wire_meter.add_pause(now_ms() - t0);
    }
    send_loop();
}

veskjson::element transfer_impl::bps_answer() {
    veskjson::element answer;
    pelk::scoped_lock hold(mutex);
    const int64_t now = now_ms();
    answer.get_or_create("bps").set_int() = wire_meter.bytes_per_ms(now);
    answer.get_or_create("bpsz").set_int() = payload_meter.bytes_per_ms(now);
    return answer;
}

// --- control ----------------------------------------------------------------

transfer_impl::options_state_callback::options_state_callback(transfer_impl* owner)
    : owner_(owner) {}

void transfer_impl::options_state_callback::detach() {
    pelk::scoped_lock hold(lock_);
    owner_ = nullptr;
    early_.clear();
}

pelk::refc_obj<transfer_impl> transfer_impl::options_state_callback::owner() {
    pelk::scoped_lock hold(lock_);
    // A transfer already on its way out is not revived.
    if (!owner_ || !owner_->try_add_ref()) return {};
    pelk::refc_obj<transfer_impl> held(owner_);
    owner_->release();
    return held;
}

pelk::fut<veskjson::element> transfer_impl::options_state_callback::call_async(const std::string& name,
                                                                               const veskjson::element& argument) {
    if (name != "bps") return plugin::state_callback_proxy::call_async(name, argument);
    pelk::fut<veskjson::element> answer;
    auto t = owner();
    answer.set_value(t ? t->bps_answer() : veskjson::element());
    return answer;
}

void transfer_impl::options_state_callback::open() {
    pelk::scoped_lock hold(lock_);
    // Posted under the lock: a request that comes meanwhile waits for it and
    // goes after these.
    if (owner_)
        for (auto& request : early_)
            owner_->post_fn([s = owner_, r = std::move(request)] { s->handle_request(r.first, r.second); });
    early_.clear();
    open_ = true;
}

veskjson::element transfer_impl::options_state_callback::handle(const std::string& name,
                                                                const veskjson::element& argument) {
    bool early = false;
    {
        pelk::scoped_lock hold(lock_);
        if (!open_) {
            // One a name: a host cannot pile them up.
            const auto same = std::find_if(early_.begin(), early_.end(), [&](const auto& r) { return r.first == name; });
            if (same != early_.end()) same->second = argument;
            else if (owner_) early_.emplace_back(name, argument);
            early = true;
        }
    }
    if (early) {
        // A cancel is noted at once all the same: the first step must not
        // ask its question first and wait for the user with the cancel
        // behind it.
        if (name == "cancel")
            if (auto t = owner()) t->request_cancel();
        return {};
    }
    // Answered at once; the request itself runs on the transfer's executor,
    // a cancel after the question it may be waiting for. A cancel also stops,
    // from here, a long hash that step may be in.
    if (auto t = owner()) {
        if (name == "cancel") t->request_cancel();
        t->post_fn([s = t.get(), name, argument] { s->handle_request(name, argument); });
    }
    return {};
}

void transfer_impl::handle_request(const std::string& name, const veskjson::element& argument) {
    if (name == "pause") {
        if (aborted) return;
        const bool d = int_value(argument) != 0;
        if (d == paused) return;
        report_event(paused ? "continue" : "pause", ft_audit::kind_record, false);
        paused = d;
        send_options();
        publish_options();
        if (is_sender && !paused) send_loop();
    } else if (name == "limit_bps") {
        if (aborted) return;
        limit_bps = int_value(argument);
        send_options();
        publish_options();
    } else if (name == "cancel") {
        cancel_step();
    } else if (name == "show_directory") {
        std::string path;
        if (argument.get_string(path)) ft::xdg_open(pelk::get_dir_name(path));
    } else if (name == "destination") {
        std::string dir;
        if (argument.get_string(dir)) new_destination = dir;
    } else if (name == "clear") {
        if (completed) clear_step();
    }
}

void transfer_impl::cancel() {
    request_cancel();
    post(&transfer_impl::cancel_step);
}

void transfer_impl::cancel_step() {
    if (aborted || completed) {
        // The channel is gone: nothing will end or clear the transfer now.
        if (!session->host_session()) clear_step();
        return;
    }
    cancel_once(false);
    paused = false;
    send_ack_abort(ft::reason_user_abort);
    publish_options();
}

void transfer_impl::send_options() {
    if (!session->use_options || !on_link) return;
    session->send(ft::build_option_pause(wire_id, paused));
    session->send(ft::build_option_limit(wire_id, limit_bps));
}

void transfer_impl::publish_options() {
    veskjson::element options;
    options.get_or_create("pause").set_int() = paused ? 1 : 0;
    options.get_or_create("limit_bps").set_int() = limit_bps;
    options.get_or_create("cancel").set_int() = cancelled ? 1 : 0;
    try {
        (void)set("options", options, 0);
    } catch (const pelk::exception&) {
    }
}

void transfer_impl::on_option(netbuf& rest) {
    const ft::option_fields f = ft::pop_option(rest);
    if (f.name == "pause") {
        // Only a change wakes the sender: the peer repeats its pause value
        // with every limit change.
        const bool changed = f.pause != paused;
        if (changed) report_event(paused ? "continue" : "pause", ft_audit::kind_record, true);
        paused = f.pause;
        if (changed && is_sender && !paused) send_loop();
    } else if (f.name == "limit_bps") {
        limit_bps = f.limit_bps;
    }
    publish_options();
}

void transfer_impl::set_destination(const std::string& dir) {
    (void)set_text("destination", dir, 0);
    destination_dir = dir;
    destination_folders.push_back(dir);
    log("set to " + dir);
}

void transfer_impl::give_back_receiving_place() {
    if (holds_receiving_place.exchange(false)) session->receiving_ended();
    if (holds_peer_send_place.exchange(false)) session->peer_send_ended();
}

void transfer_impl::clear_step() {
    if (options_callback) {
        options_callback->detach();
        options_callback->unregister_all();
    }
    try {
        (void)session->file_transfer_node().remove(ft::transfer_state_name(number));
    } catch (const pelk::exception&) {
    }
    active_flag.detach();
    // Last: the session's entry may hold the last reference. An entry of a
    // later transfer under the same id stays.
    if (holds_session_entry()) session->remove_transfer(pelk::refc_obj<ft::transfer_ifc>(this));
    else session->forget_finished(pelk::refc_obj<ft::transfer_ifc>(this));
}

bool transfer_impl::holds_session_entry() {
    const pelk::refc_obj<ft::transfer_ifc> entry = session->find_transfer(key);
    return entry && entry->stands_for() == this;
}

void transfer_impl::clear_if_finished() {
    post_fn([this] {
        if (completed) clear_step();
    });
}

void transfer_impl::on_saved_notice(netbuf& rest) {
    // Counted as a waiting packet is: a peer that repeats it without end
    // gets its notices dropped, not queued.
    std::optional<ft::cost_share> cost = queue.charge(rest.size());
    if (!cost) return;
    post_fn([this, r = netbuf(rest), c = std::make_shared<ft::cost_share>(std::move(*cost))]() mutable {
        saved_notice_step(r);
    });
}

void transfer_impl::saved_notice_step(netbuf& rest) {
    long long status = 0;
    pelk::netbuf_pop_int64(rest, status);
    log("got notification status " + std::to_string(status));
    if ((status != 1 && status != 2) || saved_notice_seen) return;
    saved_notice_seen = true;
    (void)set_text("remote", status == 1 ? "saved" : "cancel", 0);
    if (status == 1) {
        report_done();
        return;
    }
    try {
        bool flag = closed_by_peer;
        pelk::netbuf_pop_bool(rest, flag);
        closed_by_peer = flag;
    } catch (const pelk::exception&) {
    }
    report_cancel(closed_by_peer);
}

// --- acknowledgements, aborts and the end -----------------------------------

void transfer_impl::send_ack_abort(int64_t reason, const netbuf* extra) {
    const bool abort = !ft::is_acknowledgement(reason);
    // The peer hears of one end: the first abort handled, its own or ours.
    if (abort && aborted) return;
    // An end the peer heard of ahead of this step is not told again.
    const int64_t told = abort ? claim_end() : 0;
    if (on_link && told == 0) send_ack_abort_packet(*session, wire_id, reason, extra);
    if (abort) {
        netbuf none;
        handle_abort(reason, none, false);
    }
}

void transfer_impl::abort_with_text(int64_t reason, const std::string& text) {
    netbuf extra;
    pelk::netbuf_push_string(extra, text);
    send_ack_abort(reason, &extra);
}

void transfer_impl::cancel_once(bool by_peer) {
    if (cancelled) return;
    closed_by_peer = by_peer;
    cancelled = true;
    report_cancel(by_peer);
}

void transfer_impl::handle_abort(int64_t reason, netbuf& rest, bool peer) {
    if (aborted) return;
    // An end told ahead of its step is the transfer's: the sender's last
    // file sent, or the peer's word on it, does not undo it.
    const int64_t told = claim_end();
    if (told != 0) {
        take_cancel_request();
        if (reason == ft::reason_eot) {
            reason = told;
            peer = false;
        }
    }
    log("HandleAbort " + std::to_string(reason));
    aborted = true;
    {
        // An ended send waits for no answer: its check goes now.
        int64_t timer = 0;
        {
            pelk::scoped_lock hold(mutex);
            timer = std::exchange(answer_timer_id, 0);
        }
        if (timer != 0) (void)pelk::cancel_task(timer);
    }
    queue.set_aborted();
    // Only a peer's abort may leave the transfer alive at the peer.
    const int64_t answer = peer && reason != ft::reason_eot ? reason : -1;
    session->stand_in_for(
        pelk::refc_obj<ft::transfer_ifc>(new ignore_data_packets(pelk::refc_obj<transfer_impl>(this), answer)));
    paused = false;
    (void)set_text("status", "done_net", 0);
    if (reason != ft::reason_eot) {
        std::string text;
        if (ft::is_error_reason(reason) && !rest.empty()) {
            try {
                pelk::netbuf_pop_string(rest, text);
            } catch (const pelk::exception&) {
                text.clear();
            }
            log("nice abort: " + text);
        }
        abort_reason = reason;
        (void)set_text("code", ft::reason_text(reason), 0);
        if (!text.empty()) {
            (void)set_text("code_nice", text, 0);
            if (!remote_initiated) show_text(text);
        }
        cancel_once(peer);
    }
    publish_options();
    post_fn([this] { run_step(finalize()); });
}

void transfer_impl::ignore_data_packets::on_packet(int64_t type, netbuf& rest) {
    if (answer_reason_ < 0) return;
    if (type == ft::pkt_ack) {
        // An abort is never answered: two ends would answer each other.
        netbuf copy(rest);
        long long reason = -1;
        try {
            pelk::netbuf_pop_int64(copy, reason);
        } catch (const pelk::exception&) {
            return;
        }
        if (!ft::is_acknowledgement(reason)) return;
    }
    if (transfer_->told_ended.exchange(true)) return;
    send_ack_abort_packet(*transfer_->session, transfer_->wire_id, answer_reason_);
}

void transfer_impl::show_text(const std::string& text) {
    veskjson::element object;
    const std::string translated = plugin::translate_via_host(plugin::host(), "file_transfer", text);
    object.get_or_create("text").set_string() = translated.empty() ? text : translated;
    try {
        (void)session->file_transfer_node().call("message.async", object, 0);
    } catch (const pelk::exception&) {
    }
}

} // namespace ft_impl
