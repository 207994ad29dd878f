#pragma once
// The pieces of a transfer object that stand apart from its steps: the
// process-wide transfer pool and counters, the check a received packet gets on
// the socket's thread, and the serial packet queue through which packets reach
// the transfer's steps in arrival order.

#include "pelk/executor.h"
#include "pelk/netbuf.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ft {

// The plug-in's pool for transfer work: at most one thread per processor,
// idle threads ending after 2 s. Created on first use.
pelk::scheduler transfer_pool();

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
class packet_queue {
public:
    // dispatch runs the step of one packet (its type already taken off);
    // report gets the text of a failed step, which does not stop the queue.
    using dispatch_fn = std::function<void(int64_t type, netbuf& rest)>;
    using report_fn = std::function<void(const std::string& text)>;

    packet_queue(pelk::scheduler underlying, dispatch_fn dispatch, report_fn report);

    // From any thread: queues the packet behind what is posted already;
    // keep is held until the packet has been handled or dropped.
    void enqueue(int64_t type, const netbuf& rest, std::shared_ptr<void> keep = {});
    // From any thread: runs work on the transfer's executor.
    void post(std::function<void()> work);

    // On the executor only. Holds count: the queue runs again when each
    // hold has been released.
    void hold();
    void release();
    void set_aborted();
    bool held() const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace ft
