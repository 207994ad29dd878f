/*
 * Holds the shared state of one file-transfer channel and hands it to the transfers working on it.
 * All mutable members sit behind the recursive `lock`. Methods copy or swap references while
 * holding it and make host calls, cancels and final releases after letting go. The transfer map
 * keeps `accepting_` in step with its entries, and each change posts `publish_active_net`, which
 * writes "active_net" on a serial executor. The session is set up by the constructor and then
 * `apply_permissions`; `detach` ends it, after which asking, tracking questions and keeping
 * finished transfers are refused.
 */
#include "plugins/file_transfer/src/transfer_session.h"

#include "pelk/exception.h"
#include "pelk/thread_pool.h"
#include "plugins/common/host_values.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"

#include <algorithm>
#include <utility>

namespace ft {

namespace {

// Rejects a null session before asking the host for the named node through the string reader
// table.
plugin_abi::state_node* session_node(plugin_abi::host_session* session, const std::string& name) {
    if (!session) pelk::throw_null_object();
    return session->state(&plugin::string_reader_table, &name);
}

// The node "" must exist: everything the channel reads of the session is there.
plugin::state attached_root(plugin_abi::host_session* session) {
    plugin::state root(session_node(session, ""));
    if (!root) pelk::throw_null_object();
    root.attach();
    return root;
}

} // namespace

// The base is initialised first, so a null session throws inside `session_node` before any member
// is set; the dereference in the body is therefore never reached with null.
transfer_session::transfer_session(plugin_abi::host_session* session, plugin_abi::host_socket* socket)
    : plugin::state(session_node(session, "file_transfer")),
      host_session_(session),
      host_socket_(socket),
      root_node_(attached_root(session)),
      executor_(pelk::scheduler_pool()) {
    is_client = session->is_client() != 0;
}

transfer_session::~transfer_session() = default;

void transfer_session::apply_permissions() {
    // Only the exact text "true" enables a direction: "false", "TRUE" or a missing or empty value
    // all disable it.
    send_disabled = root_node_.get_text("file_transfer.send") != "true";
    recv_disabled = root_node_.get_text("file_transfer.recv") != "true";
    // The audit is built outside the lock, and the bridge holds a reference to this session. The
    // swap leaves any earlier audit in `created`, which is released only after the lock is
    // dropped.
    auto bridge = ft_common::create_v4(pelk::refc_obj<transfer_session>(this));
    plugin::host_ref<plugin_abi::audit_ifc> sink;
    if (auto session = host_session()) sink = plugin::host_ref<plugin_abi::audit_ifc>(session->audit_sink());
    auto created = ft_audit::create_audit(sink.get(), bridge);
    {
        pelk::scoped_lock hold(lock);
        std::swap(audit_, created);
    }
    publish_active_net();
}

plugin::host_ref<plugin_abi::host_session> transfer_session::host_session() {
    pelk::scoped_lock hold(lock);
    return host_session_;
}

pelk::refc_obj<ft_audit::audit_ifc> transfer_session::audit() {
    pelk::scoped_lock hold(lock);
    return audit_;
}

// The socket reference is copied while holding the lock and used after releasing it, so the host
// call never runs under the lock. After `detach` the reference is empty and the packet is dropped.
void transfer_session::send(const netbuf& packet) {
    plugin::host_ref<plugin_abi::host_socket> socket;
    {
        pelk::scoped_lock hold(lock);
        socket = host_socket_;
    }
    if (socket) (void)socket->send(packet.handle());
}

pelk::refc_obj<transfer_ifc> transfer_session::find_transfer(const std::string& key) {
    pelk::scoped_lock hold(lock);
    auto it = transfers_.find(key);
    return it == transfers_.end() ? pelk::refc_obj<transfer_ifc>() : it->second;
}

// `accepting_` follows the map. For example, replacing an accepting entry with a non-accepting one
// takes it from 1 to 0; a first insert only adds.
void transfer_session::add_transfer(const pelk::refc_obj<transfer_ifc>& transfer) {
    const std::string key = transfer->id();
    pelk::refc_obj<transfer_ifc> replaced;  // released after the lock
    {
        pelk::scoped_lock hold(lock);
        auto& entry = transfers_[key];
        replaced = std::exchange(entry, transfer);
        if (replaced && replaced->accepts_data()) --accepting_;
        if (transfer->accepts_data()) ++accepting_;
    }
    publish_active_net();
}

void transfer_session::stand_in_for(const pelk::refc_obj<transfer_ifc>& stand_in) {
    const std::string key = stand_in->id();
    pelk::refc_obj<transfer_ifc> replaced;  // released after the lock
    {
        pelk::scoped_lock hold(lock);
        auto it = transfers_.find(key);
        if (it == transfers_.end() || it->second->stands_for() != stand_in->stands_for()) return;
        replaced = std::exchange(it->second, stand_in);
        if (replaced->accepts_data()) --accepting_;
        if (stand_in->accepts_data()) ++accepting_;
    }
    publish_active_net();
}

// Erases whatever sits under the id, but forgets the passed object from the finished list outside
// the lock.
void transfer_session::remove_transfer(const pelk::refc_obj<transfer_ifc>& transfer) {
    const std::string key = transfer->id();
    pelk::refc_obj<transfer_ifc> removed;
    {
        pelk::scoped_lock hold(lock);
        auto it = transfers_.find(key);
        if (it != transfers_.end()) {
            removed = std::move(it->second);
            transfers_.erase(it);
            if (removed->accepts_data()) --accepting_;
        }
    }
    forget_finished(transfer);
    publish_active_net();
}

void transfer_session::forget_finished(const pelk::refc_obj<transfer_ifc>& transfer) {
    // Declared before the lock guard, so it is destroyed after the guard releases the lock.
    pelk::refc_obj<transfer_ifc> dropped;  // released after the lock
    pelk::scoped_lock hold(lock);
    // At most the bound's number of entries to look through.
    const auto it = std::find_if(finished_.begin(), finished_.end(),
                                 [&](const auto& f) { return f.get_raw() == transfer.get_raw(); });
    if (it == finished_.end()) return;
    dropped = std::move(*it);
    finished_.erase(it);
}

// After `detach` finished transfers are not kept. The 257th kept one pushes the size to 257, which
// exceeds 256, so the front entry is popped and cleared outside the lock.
void transfer_session::transfer_finished(const pelk::refc_obj<transfer_ifc>& transfer) {
    pelk::refc_obj<transfer_ifc> oldest;
    {
        pelk::scoped_lock hold(lock);
        if (closed_) return;
        finished_.push_back(transfer);
        if (finished_.size() <= max_finished) return;
        oldest = std::move(finished_.front());
        finished_.pop_front();
    }
    oldest->clear_if_finished();
}

// Callers pair each true result with one `receiving_ended`. With 64 places taken, the next call
// returns false and the counter stays at 64.
bool transfer_session::admit_receiving() {
    pelk::scoped_lock hold(lock);
    if (receiving_ >= max_receiving) return false;
    ++receiving_;
    return true;
}

void transfer_session::receiving_ended() {
    pelk::scoped_lock hold(lock);
    --receiving_;
}

bool transfer_session::admit_peer_send() {
    pelk::scoped_lock hold(lock);
    if (peer_sending_ >= max_peer_sending) return false;
    ++peer_sending_;
    return true;
}

void transfer_session::peer_send_ended() {
    pelk::scoped_lock hold(lock);
    --peer_sending_;
}

// The compare-exchange from -1 lets only one probe be out at a time. The time is clamped at 0 so
// it never collides with the -1 "none out" marker. Fields are pushed in the order reason, id,
// type.
void transfer_session::probe_link() {
    int64_t none = -1;
    if (!probe_sent_at_.compare_exchange_strong(none, std::max<int64_t>(ft_impl::now_ms(), 0))) return;
    netbuf packet;
    pelk::netbuf_push_int64(packet, reason_ok);
    pelk::netbuf_push_string(packet, probe_id);
    pelk::netbuf_push_int64(packet, pkt_ack);
    send(packet);
}

bool transfer_session::probe_answered(int64_t type, const std::string& wire_id) {
    if (type != pkt_ack || wire_id != probe_id) return false;
    // Exchanging with -1 claims the probe, so a duplicate or unsolicited answer finds -1 and
    // returns false.
    const int64_t sent = probe_sent_at_.exchange(-1);
    if (sent < 0) return false;
    const int64_t took = std::max<int64_t>(ft_impl::now_ms() - sent, 0);
    int64_t known = link_round_trip_.load();
    // Keeps the minimum: on failure `known` is reloaded and the test repeated. With 40 stored, a
    // take of 25 stores 25, while 60 leaves the loop at once.
    while ((known < 0 || took < known) && !link_round_trip_.compare_exchange_weak(known, took)) {
    }
    if (probes_heard_.load() < min_probes) probes_heard_.fetch_add(1);
    return true;
}

void transfer_session::probe_link_until_known() {
    if (probes_heard_.load() < min_probes) probe_link();
}

void transfer_session::publish_active_net() {
    using held = pelk::refc_obj<transfer_session>;
    // A heap-held reference keeps the session alive until the task runs, and the second callback
    // frees it. `accepting_` is read when the task runs, so queued updates publish the count at
    // that moment. Errors are swallowed.
    executor_.post(pelk::task_callback{
        [](void* argument) {
            transfer_session& self = **static_cast<held*>(argument);
            try {
                // Counted as entries come and go: finished transfers kept
                // for the user cost no walk here.
                bool active = false;
                {
                    pelk::scoped_lock hold(self.lock);
                    active = self.accepting_ > 0;
                }
                (void)self.file_transfer_node().set_bool("active_net", active, 0);
            } catch (...) {
            }
        },
        [](void* argument) { delete static_cast<held*>(argument); }, new held(this)});
}

void transfer_session::show_message(const std::string& text) {
    try {
        auto session = host_session();
        if (!session) return;
        const plugin::string_map texts{{"text", text}, {"header", "simple"}, {"translate", "true"}};
        (void)session->show_message(&plugin::string_map_reader_table, &texts);
    } catch (...) {
    }
}

// `ask_async` throws before asking once the channel has closed; `await_answer` adds the wait that
// `detach` can break.
veskjson::element transfer_session::ask(const std::string& name, const veskjson::element& object) {
    return await_answer(ask_async(name, object));
}

pelk::fut<veskjson::element> transfer_session::ask_async(const std::string& name, const veskjson::element& object) {
    {
        pelk::scoped_lock hold(lock);
        if (closed_) throw pelk::exception("session closed");
    }
    // The host call is made after the lock is released.
    return file_transfer_node().call(name, object, 0);
}

bool transfer_session::track_question(const pelk::fut<veskjson::element>& answer, uint64_t& id) {
    pelk::scoped_lock hold(lock);
    if (closed_) return false;
    // Ids start at 1 and rise by one per tracked question.
    id = ++last_question_;
    questions_.emplace(id, answer);
    return true;
}

void transfer_session::forget_question(uint64_t id) {
    pelk::fut<veskjson::element> answer;  // released after the lock
    pelk::scoped_lock hold(lock);
    auto it = questions_.find(id);
    if (it == questions_.end()) return;
    answer = std::move(it->second);
    questions_.erase(it);
}

veskjson::element transfer_session::await_answer(const pelk::fut<veskjson::element>& answer) {
    // An answer already settled is returned without being tracked.
    if (!answer.is_pending()) return answer.get();
    uint64_t id = 0;
    if (!track_question(answer, id)) throw pelk::exception("session closed");
    // The guard removes the tracked entry on both normal return and throw, including the "session
    // closed" failure set by `detach`.
    struct forget {
        transfer_session& s;
        uint64_t id;
        ~forget() { s.forget_question(id); }
    } forget_on_return{*this, id};
    return answer.wait(-1, false);
}

// The host references, audit, questions and finished list are moved out, and `closed_` is set, all
// under the lock. `transfers_` is only copied, so transfers can still remove themselves while
// being cancelled. The moved-out references are released on return.
void transfer_session::detach() {
    plugin::host_ref<plugin_abi::host_session> session;
    plugin::host_ref<plugin_abi::host_socket> socket;
    pelk::refc_obj<ft_audit::audit_ifc> taken_audit;
    std::map<std::string, pelk::refc_obj<transfer_ifc>> running;
    std::map<uint64_t, pelk::fut<veskjson::element>> unanswered;
    std::deque<pelk::refc_obj<transfer_ifc>> finished;  // released after the lock
    {
        pelk::scoped_lock hold(lock);
        std::swap(session, host_session_);
        std::swap(socket, host_socket_);
        std::swap(taken_audit, audit_);
        running = transfers_;
        closed_ = true;
        std::swap(unanswered, questions_);
        std::swap(finished, finished_);
    }
    // Nobody will answer for a closed channel: the transfers waiting on the
    // user go on to their cancel and clean-up.
    for (auto& [id, answer] : unanswered) (void)answer.set_exception(pelk::exception("session closed"));
    for (auto& [key, transfer] : running) {
        try {
            // One transfer's failure to cancel does not stop the rest or the audit detach.
            transfer->cancel();
        } catch (...) {
        }
    }
    try {
        if (taken_audit) taken_audit->detach_owner();
    } catch (...) {
    }
}

} // namespace ft
