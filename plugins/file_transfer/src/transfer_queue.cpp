#include "plugins/file_transfer/src/transfer_queue.h"

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "pelk/serial_executor.h"
#include "pelk/sys_helpers.h"
#include "pelk/thread_pool.h"
#include "plugins/file_transfer/src/transfer_packets.h"

#include <atomic>
#include <deque>

namespace ft {
namespace {

std::atomic<int32_t> transfer_numbers{1000000000};
std::atomic<int64_t> log_prefixes{0};

void run_function(void* argument) { (*static_cast<std::function<void()>*>(argument))(); }
void release_function(void* argument) { delete static_cast<std::function<void()>*>(argument); }

} // namespace

pelk::scheduler transfer_pool() {
    static pelk::thread_pool pool = pelk::thread_pool::create(pelk::cpu_count(), 2000);
    return pool.get_scheduler();
}

int32_t next_transfer_number() { return ++transfer_numbers; }

std::string next_log_prefix() { return "TRANS." + std::to_string(log_prefixes++) + "."; }

std::string transfer_state_name(int32_t number) { return "run.id_" + std::to_string(number); }

packet_check check_incoming(bool is_sender, int64_t type, const netbuf& rest) {
    packet_check c;
    if (is_sender && (type == pkt_header || type == pkt_data || type == pkt_md5)) {
        c.answer_invalid = true;
        return c;
    }
    if (type != pkt_ack) return c;
    netbuf copy(rest);
    try {
        pelk::netbuf_pop_int64(copy, c.reason);
    } catch (const pelk::exception&) {
        c.missing_reason = true;
        c.reason = -1;
        return c;
    }
    if (c.reason == reason_ok) c.ack_now = true;
    else if (!is_acknowledgement(c.reason)) c.abort_seen = true;
    return c;
}

struct packet_queue::state : std::enable_shared_from_this<packet_queue::state> {
    explicit state(pelk::scheduler underlying) : executor(underlying) {}

    void drain() {
        while (holds == 0 && !queue.empty()) {
            netbuf p = std::move(queue.front());
            queue.pop_front();
            dispatch_one(p);
        }
    }

    void dispatch_one(netbuf& p) {
        try {
            int64_t type = 0;
            pelk::netbuf_pop_int64(p, type);
            dispatch(type, p);
        } catch (const pelk::exception& e) {
            report(std::string("packet exception: ") + e.what());
        } catch (...) {
            report("packet exception");
        }
    }

    pelk::serial_executor executor;
    packet_queue::dispatch_fn dispatch;
    packet_queue::report_fn report;
    std::deque<netbuf> queue;
    int holds = 0;  // the queue runs when none is left
    bool aborted = false;
};

packet_queue::packet_queue(pelk::scheduler underlying, dispatch_fn dispatch, report_fn report)
    : state_(std::make_shared<state>(underlying)) {
    state_->dispatch = std::move(dispatch);
    state_->report = std::move(report);
}

void packet_queue::post(std::function<void()> work) {
    // Each task keeps the queue alive until it has run.
    auto* task = new std::function<void()>([s = state_, w = std::move(work)] { w(); });
    state_->executor.post(pelk::task_callback{&run_function, &release_function, task});
}

void packet_queue::enqueue(int64_t type, const netbuf& rest, std::shared_ptr<void> keep) {
    post([s = state_.get(), type, r = netbuf(rest), k = std::move(keep)]() mutable {
        if (s->aborted) return;
        // The type goes back on top; the payload is shared, not copied.
        pelk::netbuf_push_int64(r, type);
        s->queue.push_back(std::move(r));
        s->drain();
    });
}

void packet_queue::hold() { ++state_->holds; }

void packet_queue::release() {
    if (state_->holds == 0) return;
    if (--state_->holds == 0) state_->drain();
}

void packet_queue::set_aborted() { state_->aborted = true; }

bool packet_queue::held() const { return state_->holds > 0; }

} // namespace ft
