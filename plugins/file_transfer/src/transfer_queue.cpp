#include "plugins/file_transfer/src/transfer_queue.h"

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "pelk/serial_executor.h"
#include "pelk/sys_helpers.h"
#include "pelk/thread_pool.h"
#include "plugins/file_transfer/src/transfer_packets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <utility>

namespace ft {
namespace {

std::atomic<int32_t> transfer_numbers{1000000000};
std::atomic<int64_t> log_prefixes{0};

void run_function(void* argument) { (*static_cast<std::function<void()>*>(argument))(); }
void release_function(void* argument) { delete static_cast<std::function<void()>*>(argument); }

// Written only while no transfer lives.
pelk::scheduler chosen_pool;
std::atomic<bool> pool_chosen{false};
std::atomic<bool> chosen_pool_waits{false};
std::atomic<int64_t> no_progress_ms{no_progress_limit.count()};
std::atomic<int64_t> answer_silence{answer_silence_limit.count()};
std::function<int64_t()> wait_clock;

int64_t wait_now() {
    if (wait_clock) return wait_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

pelk::scheduler transfer_pool() {
    if (pool_chosen.load()) return chosen_pool;
    static pelk::thread_pool pool = pelk::thread_pool::create(pelk::cpu_count(), 2000);
    return pool.get_scheduler();
}

namespace detail {
void set_transfer_pool(std::optional<pelk::scheduler> pool, bool waits) {
    pool_chosen.store(false);
    if (!pool) return;
    chosen_pool = *pool;
    chosen_pool_waits.store(waits);
    pool_chosen.store(true);
}

void set_no_progress_limit(std::optional<std::chrono::milliseconds> limit) {
    no_progress_ms.store(limit ? limit->count() : no_progress_limit.count());
}

void set_wait_clock(std::function<int64_t()> clock) { wait_clock = std::move(clock); }

void set_answer_silence_limit(std::optional<std::chrono::milliseconds> limit) {
    answer_silence.store(limit ? std::max<int64_t>(limit->count(), 3) : answer_silence_limit.count());
}
} // namespace detail

int64_t answer_silence_ms() { return answer_silence.load(); }

cost_budget::cost_budget(int64_t limit, std::shared_ptr<cost_budget> parent)
    : limit_(limit), parent_(std::move(parent)), last_give_(wait_now()) {}

bool cost_budget::take(int64_t n) {
    const int64_t now = wait_now();
    std::lock_guard hold(mutex_);
    if (used_ + n > limit_) return false;
    // Work that comes after a pause is counted from its coming.
    if (used_ == 0) last_give_ = now;
    used_ += n;
    if (parked_ && parent_) parent_->add_parked(n);
    return true;
}

cost_budget::room cost_budget::wait_for_room(int64_t n) {
    const int64_t now = wait_now();
    std::unique_lock hold(mutex_);
    if (used_ + n <= limit_) return room::now;
    // What is not parked comes back without anyone's answer; when all of
    // it waits for answers, waiting here would wait for them too.
    if (parked_ || used_ - parked_use_ <= 0) return room::never;
    // Nothing came back for so long: what the steps wait on hangs.
    const int64_t left = last_give_ + no_progress_ms.load() - now;
    if (left <= 0) return room::never;
    room_.wait_for(hold, std::chrono::milliseconds(std::min<int64_t>(left, 20)));
    return used_ + n <= limit_ ? room::now : room::later;
}

void cost_budget::give(int64_t n) {
    const int64_t now = wait_now();
    {
        std::lock_guard hold(mutex_);
        used_ -= n;
        last_give_ = now;
        if (parked_ && parent_) parent_->add_parked(-n);
    }
    room_.notify_all();
}

void cost_budget::wake() {
    // Under the lock: a waiter between its look and its wait misses nothing.
    std::lock_guard hold(mutex_);
    room_.notify_all();
}

void cost_budget::set_parked(bool parked) {
    std::lock_guard hold(mutex_);
    if (parked == parked_) return;
    parked_ = parked;
    if (parent_) parent_->add_parked(parked ? used_ : -used_);
}

void cost_budget::add_parked(int64_t n) {
    {
        std::lock_guard hold(mutex_);
        parked_use_ += n;
    }
    room_.notify_all();
}

int64_t cost_budget::used() const {
    std::lock_guard hold(mutex_);
    return used_;
}

int64_t cost_budget::parked_use() const {
    std::lock_guard hold(mutex_);
    return parked_use_;
}

cost_share::cost_share(cost_share&& other) noexcept
    : own_(std::move(other.own_)), shared_(std::move(other.shared_)), amount_(std::exchange(other.amount_, 0)) {}

cost_share& cost_share::operator=(cost_share&& other) noexcept {
    if (this != &other) {
        resize(0);
        own_ = std::move(other.own_);
        shared_ = std::move(other.shared_);
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

bool cost_share::resize(int64_t n) {
    const int64_t growth = n - amount_;
    if (growth > 0) return grow_waiting(growth, nullptr);
    if (growth < 0) {
        // The own part first: a waiter never sees more parked than used.
        if (own_) own_->give(-growth);
        if (shared_) shared_->give(-growth);
    }
    amount_ = n;
    return true;
}

bool cost_share::grow_waiting(int64_t n, const std::function<bool()>& give_up) {
    // Whether to wait on for room in budget.
    const auto wait_on = [&](cost_budget& budget) {
        return give_up && !give_up() && budget.wait_for_room(n) != cost_budget::room::never;
    };
    for (;;) {
        // The shared part first: a waiter never sees more parked than used.
        if (shared_ && !shared_->take(n)) {
            if (!wait_on(*shared_)) return false;
            continue;
        }
        if (own_ && !own_->take(n)) {
            if (shared_) shared_->give(n);
            if (!wait_on(*own_)) return false;
            continue;
        }
        amount_ += n;
        return true;
    }
}

namespace {
std::shared_ptr<cost_budget> parked_part_of(const std::shared_ptr<cost_budget>& whole) {
    auto part = std::make_shared<cost_budget>(cost_budget::unlimited, whole);
    part->set_parked(true);
    return part;
}
} // namespace

held_bytes::held_bytes(std::shared_ptr<cost_budget> budget) : share_(parked_part_of(budget), budget) {}

bool held_bytes::append(const netbuf& data) {
    if (!share_.resize(int64_t{data_.size()} + data.size())) return false;
    data_.append(data);
    return true;
}

void held_bytes::consume_front(int32_t n) {
    data_.consume_front(n);
    (void)share_.resize(data_.size());
}

void held_bytes::clear() {
    data_ = netbuf();
    (void)share_.resize(0);
}

netbuf held_bytes::take() {
    netbuf out = std::exchange(data_, netbuf());
    (void)share_.resize(0);
    return out;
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
    state(pelk::scheduler underlying, std::shared_ptr<cost_budget> shared_budget, int64_t limit)
        : executor(underlying),
          shared(std::move(shared_budget)),
          own(std::make_shared<cost_budget>(limit, shared)) {}

    void drain() {
        // Withdrawn: nothing waiting runs (set_aborted lets it go).
        while (holds == 0 && !queue.empty() && !aborted) {
            netbuf p = std::move(queue.front().packet);
            // Its cost ends as its step starts.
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

    struct waiting {
        netbuf packet;
        std::shared_ptr<cost_share> cost;
    };

    pelk::serial_executor executor;
    packet_queue::dispatch_fn dispatch;
    packet_queue::report_fn report;
    const std::shared_ptr<cost_budget> shared;  // the session's, or none
    const std::shared_ptr<cost_budget> own;
    std::deque<waiting> queue;
    int holds = 0;  // the queue runs when none is left
    std::atomic<bool> aborted{false};  // read where a packet waits for room
};

packet_queue::packet_queue(pelk::scheduler underlying, dispatch_fn dispatch, report_fn report,
                           std::shared_ptr<cost_budget> shared, int64_t limit)
    : state_(std::make_shared<state>(underlying, std::move(shared), limit)) {
    state_->dispatch = std::move(dispatch);
    state_->report = std::move(report);
}

std::optional<cost_share> packet_queue::charge(int64_t bytes) {
    cost_share share(state_->own, state_->shared);
    if (!share.resize(bytes + packet_overhead)) return std::nullopt;
    return share;
}

int64_t packet_queue::cost() const { return state_->own->used(); }

void packet_queue::post(std::function<void()> work) {
    // Each task keeps the queue alive until it has run.
    auto* task = new std::function<void()>([s = state_, w = std::move(work)] { w(); });
    state_->executor.post(pelk::task_callback{&run_function, &release_function, task});
}

bool packet_queue::enqueue(int64_t type, const netbuf& rest, std::shared_ptr<void> keep) {
    std::optional<cost_share> cost(std::in_place, state_->own, state_->shared);
    // Steps a harness runs on this thread would never make room.
    std::function<bool()> give_up;
    if (!pool_chosen.load() || chosen_pool_waits.load()) give_up = [s = state_.get()] { return s->aborted.load(); };
    // An abort (a cancel, the channel's close) frees what waits, and ends the wait.
    if (!cost->grow_waiting(rest.size() + packet_overhead, give_up)) return false;
    // The cost goes with the packet: given back wherever it is dropped.
    post([s = state_.get(), type, r = netbuf(rest), c = std::make_shared<cost_share>(std::move(*cost)),
          k = std::move(keep)]() mutable {
        if (s->aborted) return;
        // The type goes back on top; the payload is shared, not copied.
        pelk::netbuf_push_int64(r, type);
        s->queue.push_back({std::move(r), std::move(c)});
        s->drain();
    });
    return true;
}

void packet_queue::hold() { ++state_->holds; }

void packet_queue::park(bool parked) { state_->own->set_parked(parked); }

void packet_queue::release() {
    if (state_->holds == 0) return;
    if (--state_->holds == 0) state_->drain();
}

packet_queue::hold_guard::~hold_guard() {
    if (!q_) return;
    try {
        q_->release();
    } catch (...) {
        // Each step's failure is caught where it runs; this is a last stop.
    }
}

void packet_queue::withdraw() {
    state_->aborted = true;
    state_->own->wake();
    if (state_->shared) state_->shared->wake();
}

bool packet_queue::withdrawn() const { return state_->aborted.load(); }

void packet_queue::set_aborted() {
    state_->aborted = true;
    // Nothing of it waits for an answer now.
    state_->own->set_parked(false);
    // Nothing waiting will run: its memory goes now.
    std::deque<state::waiting>().swap(state_->queue);
}

bool packet_queue::held() const { return state_->holds > 0; }

} // namespace ft
