#pragma once
// The pieces of a transfer object that stand apart from its steps: the
// process-wide transfer pool and counters, the check a received packet gets on
// the socket's thread, and the serial packet queue through which packets reach
// the transfer's steps in arrival order.

#include "pelk/executor.h"
#include "pelk/netbuf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ft {

// The plug-in's pool for transfer work: at most one thread per processor,
// idle threads ending after 2 s. Created on first use.
pelk::scheduler transfer_pool();

namespace detail {
// Runs the transfers' work (steps, hashing) where a harness chooses, on
// threads of its own and at points it chooses, instead of the pool; nullopt
// goes back to the pool. Only while no transfer lives. waits: the pool's own
// threads run the steps while packets are delivered, so a delivery waits
// for room as it does over the transfer pool.
void set_transfer_pool(std::optional<pelk::scheduler> pool, bool waits = false);
} // namespace detail

// How long a wait for room goes on while no byte of the budget it waits on
// comes back (cost_budget::wait_for_room): an honest disk, however slow,
// gives some back within it; one that does not (frozen, a hung network or
// FUSE mount) would otherwise hold the link, and with it every other
// transfer and request of the session, for as long as it hangs.
inline constexpr std::chrono::milliseconds no_progress_limit{30000};

// How long a sender waits on answers it asked for while none comes
// (transfer_impl::check_answers). Longer than the receiver's own wait on a
// disk that hangs (no_progress_limit), so that an honest receiver ends such
// a transfer itself first, with its reason; a receiver asking its user
// keeps it waiting for as long as its link answers.
inline constexpr std::chrono::milliseconds answer_silence_limit{45000};

namespace detail {
// For tests and harnesses, only while no transfer lives: the limit in
// place of answer_silence_limit (nullopt goes back to it).
void set_answer_silence_limit(std::optional<std::chrono::milliseconds> limit);
} // namespace detail
// The limit in place, in milliseconds.
int64_t answer_silence_ms();

namespace detail {
// For tests and harnesses, only while no transfer lives: the limit in
// place of no_progress_limit (nullopt goes back to it), and the clock in
// milliseconds that waits for room read (empty: the steady clock), so that
// a harness can end a wait on a virtual clock of its own.
void set_no_progress_limit(std::optional<std::chrono::milliseconds> limit);
void set_wait_clock(std::function<int64_t()> clock);
} // namespace detail

// What packets waiting for their steps, and data a transfer holds aside,
// cost: counted against a limit, by a transfer's queue and by all of its
// session's transfers together. A budget that is part of another (a queue's
// of its session's) may be parked: it waits for an answer (its user's, its
// host's, the peer's), so its use will not come back without one; its use
// then counts as parked in the other too.
class cost_budget {
public:
    static constexpr int64_t unlimited = INT64_MAX / 4;
    explicit cost_budget(int64_t limit, std::shared_ptr<cost_budget> parent = {});
    cost_budget(const cost_budget&) = delete;
    cost_budget& operator=(const cost_budget&) = delete;
    // Takes n when the limit has room for it; nothing otherwise.
    bool take(int64_t n);
    enum class room { now, later, never };
    // Whether n fits: now; later, after a wait of at most about 20 ms (woken
    // by every give) while what is used is not all parked (it comes back as
    // the work it waits for gets done); never when it all waits for answers,
    // or when nothing has come back for no_progress_limit since the last
    // give (or, when none came since, since it was last empty): a second
    // wait on what hangs ends at once, not after a limit of its own.
    room wait_for_room(int64_t n);
    void give(int64_t n);
    // Wakes the waits for room, to look again at why they wait.
    void wake();
    void set_parked(bool parked);
    int64_t used() const;
    int64_t parked_use() const;
    int64_t limit() const { return limit_; }

private:
    void add_parked(int64_t n);

    const int64_t limit_;
    const std::shared_ptr<cost_budget> parent_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    int64_t used_ = 0;        // guarded by mutex_
    int64_t parked_use_ = 0;  // guarded by mutex_; of its parts that are parked
    bool parked_ = false;     // guarded by mutex_
    int64_t last_give_;       // guarded by mutex_; on the wait clock, or when last empty
};

// An amount taken from one or two budgets, given back when the share goes
// (or shrinks): every way it goes, so no path can keep it.
class cost_share {
public:
    cost_share() = default;
    cost_share(std::shared_ptr<cost_budget> own, std::shared_ptr<cost_budget> shared)
        : own_(std::move(own)), shared_(std::move(shared)) {}
    cost_share(cost_share&& other) noexcept;
    cost_share& operator=(cost_share&& other) noexcept;
    cost_share(const cost_share&) = delete;
    cost_share& operator=(const cost_share&) = delete;
    ~cost_share() { resize(0); }
    // Makes the share n; false, with nothing changed, when a budget has no
    // room for the growth. Shrinking always succeeds.
    bool resize(int64_t n);
    // Grows the share by n, waiting while a budget without room will have
    // some (cost_budget::wait_for_room); false, with nothing changed, when
    // one never will (or nothing came back for too long) or give_up says so.
    bool grow_waiting(int64_t n, const std::function<bool()>& give_up);
    int64_t amount() const { return amount_; }

private:
    std::shared_ptr<cost_budget> own_, shared_;
    int64_t amount_ = 0;
};

// Bytes a transfer keeps aside (data held while an MD5 answer is awaited),
// counted in a budget while they are kept.
class held_bytes {
public:
    // What is held waits for the peer's answer: parked from the start.
    explicit held_bytes(std::shared_ptr<cost_budget> budget);
    // false, with nothing appended, when the budget has no room.
    bool append(const netbuf& data);
    void consume_front(int32_t n);
    void clear();
    // The bytes, taken out.
    netbuf take();
    const netbuf& bytes() const { return data_; }
    int32_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }

private:
    netbuf data_;
    cost_share share_;
};

// 1,000,000,001 for the first transfer of the process.
int32_t next_transfer_number();
// "TRANS.k." with k counting from 0.
std::string next_log_prefix();
// The transfer's state node under the session's node, also its "state_ID".
std::string transfer_state_name(int32_t number);

// What the socket's thread does with a packet for an existing transfer
// before it is queued.
struct packet_check {
    bool answer_invalid = false;   // a receiver's packet on a sender: abort 1, not queued
    bool ack_now = false;          // reason 0: feed the meters at once
    bool abort_seen = false;       // an abort: later packets are to be dropped
    bool missing_reason = false;   // type 3 without a readable reason
    int64_t reason = -1;
};
packet_check check_incoming(bool is_sender, int64_t type, const netbuf& rest);

// A transfer's serial queue of received packets. Steps run one at a time on a
// serial executor over the given scheduler; a held queue keeps later packets
// waiting until it is released, so that data never overtakes its header.
// Each packet costs its bytes and packet_overhead from the moment it is
// queued until its step starts or it is dropped, counted against the
// queue's own limit and the budget it shares with its session's other
// queues. The queue is parked while its step awaits an answer.
class packet_queue {
public:
    // dispatch runs the step of one packet (its type already taken off);
    // report gets the text of a failed step, which does not stop the queue.
    using dispatch_fn = std::function<void(int64_t type, netbuf& rest)>;
    using report_fn = std::function<void(const std::string& text)>;

    // The bookkeeping of one queued packet beside its bytes (its task, its
    // buffer's body and pieces, the queue's slot), rounded up.
    static constexpr int64_t packet_overhead = 1024;
    static constexpr int64_t unlimited = INT64_MAX / 2;

    packet_queue(pelk::scheduler underlying, dispatch_fn dispatch, report_fn report,
                 std::shared_ptr<cost_budget> shared = {}, int64_t limit = unlimited);

    // From the thread that delivers the peer's packets: queues the packet
    // behind what is posted already; keep is held until the packet has been
    // handled or dropped. While a limit is reached by packets that will be
    // handled without an answer anyone waits for (a disk behind), it waits
    // for room, and the link with it: the peer is paced. false, with
    // nothing queued, when the queue is parked at its limit, when what
    // fills the shared budget all waits for answers, when nothing of it has
    // come back for no_progress_limit, or when the queue is aborted or
    // withdrawn meanwhile; and at once when a limit is reached while steps
    // run where a harness chooses (detail::set_transfer_pool, unless it waits).
    [[nodiscard]] bool enqueue(int64_t type, const netbuf& rest, std::shared_ptr<void> keep = {});
    // From any thread: a share of the same limits for other work the peer's
    // packets cause (empty when there is no room).
    std::optional<cost_share> charge(int64_t bytes);
    // From any thread: runs work on the transfer's executor.
    void post(std::function<void()> work);

    // On the executor only. Holds count: the queue runs again when each
    // hold has been released.
    void hold();
    void release();
    // On the executor: the queue's step awaits an answer (or no longer does).
    void park(bool parked);
    // Drops what waits, and every packet queued later.
    void set_aborted();
    // From any thread: the transfer ends (a cancel, a close, a refusal)
    // while its executor may be blocked (a write to a frozen disk). A wait
    // for room ends at once, and packets queued from now on are dropped
    // where their steps would run; what already waits goes at set_aborted.
    void withdraw();
    // Aborted or withdrawn, from any thread.
    bool withdrawn() const;
    bool held() const;
    // What the queue's packets cost now, from any thread.
    int64_t cost() const;

    // A hold given back on every way out of its scope (exceptions too).
    class hold_guard {
    public:
        explicit hold_guard(packet_queue& q) : q_(&q) { q.hold(); }
        hold_guard(hold_guard&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
        hold_guard(const hold_guard&) = delete;
        hold_guard& operator=(const hold_guard&) = delete;
        hold_guard& operator=(hold_guard&&) = delete;
        ~hold_guard();

    private:
        packet_queue* q_;
    };

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace ft
