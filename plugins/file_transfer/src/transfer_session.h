#pragma once
// The state one file-transfer channel shares with everything working on it:
// the host's session, socket and state nodes, the peer's capabilities, the
// permissions, the running transfers, the audit object and the channel's
// send. Created with the socket, detached from the host when it closes.

#include "pelk/abi/host_session.h"
#include "pelk/abi/host_socket.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "pelk/serial_executor.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state.h"
#include "plugins/file_transfer/src/audit.h"
#include "plugins/file_transfer/src/transfer.h"
#include "plugins/file_transfer/src/transfer_queue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace ft {

// Its own state handle is the session's "file_transfer" node.
class transfer_session : public pelk::refc_obj_class, public plugin::state {
public:
    // Throws when the host gives no scheduler pool or no session node "".
    transfer_session(plugin_abi::host_session* session, plugin_abi::host_socket* socket);
    ~transfer_session() override;

    // Reads the send and receive permissions, creates the audit object and
    // publishes "active_net"; once, right after construction.
    void apply_permissions();

    // Hands the packet to the host socket; the packet stays the caller's.
    // Dropped silently after detach; the host's answer is not looked at.
    void send(const netbuf& packet);

    pelk::refc_obj<transfer_ifc> find_transfer(const std::string& key);
    // Under the transfer's id; an earlier transfer under it is released.
    void add_transfer(const pelk::refc_obj<transfer_ifc>& transfer);
    // Erases the entry under the transfer's id, whichever object it holds.
    void remove_transfer(const pelk::refc_obj<transfer_ifc>& transfer);
    // Finished transfers the host has not cleared are kept for its user to
    // see, the latest ones only, whichever way they went: a peer that starts
    // and ends transfers without pause (receiving here, or sending through
    // its file manager's requests) would pile them up without end.
    static constexpr size_t max_finished = 256;
    // A transfer has finished; past the bound the oldest finished one still
    // kept is cleared as the host's "clear" would.
    void transfer_finished(const pelk::refc_obj<transfer_ifc>& transfer);
    // Puts a stand-in in the place of the transfer it stands for, only
    // while the entry under its id is that transfer's: a later transfer
    // under the same id keeps its place.
    void stand_in_for(const pelk::refc_obj<transfer_ifc>& stand_in);
    // Drops the transfer from the finished ones kept (remove_transfer does too).
    void forget_finished(const pelk::refc_obj<transfer_ifc>& transfer);
    // What the packets waiting for the steps of all the channel's transfers,
    // and the data they hold aside, may cost together: room for two
    // transfers at the bound of one that waits for an answer
    // (transfer_impl.h). A disk slower than the link fills it with an
    // honest peer too: the peer's packets then wait on the link until the
    // steps make room (packet_queue::enqueue).
    static constexpr int64_t max_waiting_cost = int64_t{32} << 20;
    const std::shared_ptr<cost_budget>& waiting_budget() const { return waiting_budget_; }
    // Receiving transfers the peer may keep running at once: far more than
    // anyone starts, few enough that a flood of starts costs little.
    static constexpr int max_receiving = 64;
    // Takes a place for a receiving transfer; false when all are taken.
    bool admit_receiving();
    // Gives back the place of a receiving transfer that has ended.
    void receiving_ended();
    // Sends the peer started (its file manager's "send_dest") that may run at
    // once, bounded as receives are: a peer that asks and never answers a
    // start would otherwise pile up running sends without end.
    static constexpr int max_peer_sending = max_receiving;
    // Takes a place for a send the peer started; false when all are taken.
    bool admit_peer_send();
    // Gives back the place of such a send that has ended.
    void peer_send_ended();
    // The link's own round trip, timed on probes: a packet of no transfer,
    // which the peer's reader answers with reason 1 as it reads it. Unlike
    // a transfer's answers, no disk, user or queue of the peer's steps holds
    // it up. One is out at a time; sends ask for one as they start and at
    // their window's turns only until enough have come back (each costs the
    // peer a log line, two for a peer of an older version).
    void probe_link();
    void probe_link_until_known();
    // On the socket's thread, for a reason 1 under probe_id: true when it
    // answers the probe out (now timed).
    bool probe_answered(int64_t type, const std::string& wire_id);
    // When the probe out was sent (ms of now_ms), -1 while none is out.
    int64_t probe_out_since() const { return probe_sent_at_.load(); }
    // The shortest round trip a probe took, in ms, once min_probes have come
    // back; -1 until then. A probe the peer's or this side's threads were
    // late for only counts as longer, so the least of a few is the link's.
    static constexpr int min_probes = 3;
    int64_t link_round_trip() const {
        return probes_heard_.load() >= min_probes ? link_round_trip_.load() : -1;
    }
    // The wire id of the probes: no transfer's (ours are decimal, and the
    // reader keeps every packet under it from the peer's).
    static constexpr const char* probe_id = "link_round_trip";
    // Posts the update of "active_net": any transfer accepting data.
    void publish_active_net();
    // A message to the user; nothing after detach, failures swallowed.
    void show_message(const std::string& text);
    const char* side_name() const { return is_client ? "client" : "desk"; }
    // Drops the host's objects, fails every question still waiting for its
    // answer, cancels every transfer, detaches the audit.
    void detach();

    // A transfer's question to the user: asked on the session's node, and
    // its answer waited for without limit unless the channel closes first.
    // Throws "session closed" once it has closed (without asking), or when
    // it closes while waiting, so that no transfer waits on a session that
    // is gone; the host's own failures are thrown as they come.
    veskjson::element ask(const std::string& name, const veskjson::element& object);
    // The same wait, for an answer asked for earlier.
    veskjson::element await_answer(const pelk::fut<veskjson::element>& answer);
    // The question asked, without waiting: its answer comes in the future.
    // Throws "session closed" once the channel has closed.
    pelk::fut<veskjson::element> ask_async(const std::string& name, const veskjson::element& object);
    // An answer awaited without a thread: failed with "session closed" when
    // the channel closes first. False (and nothing kept) once it has closed.
    bool track_question(const pelk::fut<veskjson::element>& answer, uint64_t& id);
    void forget_question(uint64_t id);

    // Each takes the lock and a reference; empty after detach.
    plugin::host_ref<plugin_abi::host_session> host_session();
    pelk::refc_obj<ft_audit::audit_ifc> audit();
    const plugin::state& file_transfer_node() const { return *this; }
    const plugin::state& root_node() const { return root_node_; }

    pelk::rec_mutex lock;  // guards the host references, audit, eventlog_opened, transfers, pending_values, questions
    bool is_client = false;
    bool eventlog_opened = false;  // guarded by lock
    // The peer's capabilities and this side's permissions: written on the
    // host's threads, read from every executor without the lock.
    std::atomic<bool> zip_on{false};
    std::atomic<bool> use_options{false};
    std::atomic<bool> pre_shutdown{false};
    std::atomic<bool> can_show_send_dialog{false};
    std::atomic<bool> has_rpc{false};
    std::atomic<bool> has_rpc_v2{false};
    std::atomic<bool> send_disabled{false};
    std::atomic<bool> recv_disabled{false};
    std::map<std::string, std::string> pending_values;  // guarded by lock
    // Holders of "active_trans": the running transfers of the channel.
    plugin::shared_flag_count active_trans;

private:
    pelk::refc_obj<ft_audit::audit_ifc> audit_;                  // guarded by lock
    plugin::host_ref<plugin_abi::host_session> host_session_;  // guarded by lock
    plugin::host_ref<plugin_abi::host_socket> host_socket_;    // guarded by lock
    plugin::state root_node_;
    pelk::serial_executor executor_;  // runs the "active_net" updates
    std::map<std::string, pelk::refc_obj<transfer_ifc>> transfers_;  // guarded by lock
    int accepting_ = 0;  // guarded by lock; entries of transfers_ that accept data
    std::deque<pelk::refc_obj<transfer_ifc>> finished_;  // guarded by lock; oldest first
    bool closed_ = false;                                          // guarded by lock
    int receiving_ = 0;                                            // guarded by lock; places taken
    int peer_sending_ = 0;                                         // guarded by lock; places taken
    uint64_t last_question_ = 0;                                   // guarded by lock
    std::map<uint64_t, pelk::fut<veskjson::element>> questions_;   // guarded by lock; awaited answers
    std::atomic<int64_t> probe_sent_at_{-1};     // -1: none out
    std::atomic<int64_t> link_round_trip_{-1};  // -1: none heard
    std::atomic<int> probes_heard_{0};
    const std::shared_ptr<cost_budget> waiting_budget_ = std::make_shared<cost_budget>(max_waiting_cost);
};

} // namespace ft
