#pragma once
// One file transfer, on either side. Every step runs on the transfer's serial
// executor over the plug-in's transfer pool; only on_packet runs on the
// socket's thread, and the "bps" query on the host's.

#include "pelk/crypto_hash.h"
#include "pelk/fut.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "pelk/zlib_stream.h"
#include "plugins/common/shared_state_flag.h"
#include "plugins/common/state.h"
#include "plugins/common/state_callback_proxy.h"
#include "plugins/file_transfer/src/audit.h"
#include "plugins/file_transfer/src/background_hash.h"
#include "plugins/file_transfer/src/file_access.h"
#include "plugins/file_transfer/src/held_folder.h"
#include "plugins/file_transfer/src/parallel_deflate.h"
#include "plugins/file_transfer/src/rate_meter.h"
#include "plugins/file_transfer/src/step.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "plugins/file_transfer/src/transfer.h"
#include "plugins/file_transfer/src/transfer_queue.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ft {

class transfer_session;

class transfer_impl : public transfer_ifc, public plugin::state {
public:
    enum conflict_action : int32_t { conflict_cancel = 0, conflict_save = 1, conflict_replace = 2 };

    // The destination folder and the current file's relative name.
    virtual std::string target_path() = 0;

    pelk::refc_obj<transfer_session> session;
    int32_t transfer_type = 0;
    netbuf sync_header;
    std::string backup_path;

protected:
    transfer_impl(const pelk::refc_obj<transfer_session>& s, plugin_abi::state_node* node)
        : plugin::state(node), session(s) {}
};

} // namespace ft

namespace ft_impl {

class transfer_impl final : public ft::transfer_impl {
public:
    // The host's requests on the transfer's node, run on its executor.
    class options_state_callback final : public plugin::state_callback_proxy {
    public:
        explicit options_state_callback(transfer_impl* owner);
        veskjson::element handle(const std::string& name, const veskjson::element& argument) override;
        pelk::fut<veskjson::element> call_async(const std::string& name, const veskjson::element& argument) override;
        // Forgets the transfer (its clear step, its destruction).
        void detach();
        // The transfer is set up and its first step posted: the requests
        // that came before go to its executor now, and later ones as they
        // come. Until then they wait here, the latest of each name, so that
        // none acts on a transfer without its id or ahead of its start.
        void open();

    private:
        // The transfer while it lives: the callback must not keep it alive,
        // since the host may hold the callback for ever.
        pelk::refc_obj<transfer_impl> owner();

        pelk::rec_mutex lock_;
        transfer_impl* owner_;  // guarded by lock_
        bool open_ = false;     // guarded by lock_
        // In the order their names first came; one a name.
        std::vector<std::pair<std::string, veskjson::element>> early_;  // guarded by lock_
    };

    // Takes the place of an aborted transfer in the session's map: its
    // packets are dropped, everything else goes to the transfer. One the
    // peer ended may live on at the peer all the same (the peer refused a
    // packet of ours as one of no transfer, then took our start): with
    // answer_reason, the peer's reason, the first packet the peer sends for
    // it that is no abort is answered with that reason, so that both ends
    // let it go.
    class ignore_data_packets final : public ft::transfer_ifc {
    public:
        explicit ignore_data_packets(pelk::refc_obj<transfer_impl> t, int64_t answer_reason = -1)
            : transfer_(std::move(t)), answer_reason_(answer_reason) {}
        std::string id() override { return transfer_->id(); }
        void cancel() override { transfer_->cancel(); }
        void on_packet(int64_t type, netbuf& rest) override;
        void on_saved_notice(netbuf& rest) override { transfer_->on_saved_notice(rest); }
        bool accepts_data() override { return false; }
        void clear_if_finished() override { transfer_->clear_if_finished(); }
        const transfer_impl* stands_for() const override { return transfer_.get_raw(); }

    private:
        pelk::refc_obj<transfer_impl> transfer_;
        const int64_t answer_reason_;  // -1: nothing is answered
    };

    transfer_impl(const pelk::refc_obj<ft::transfer_session>& session, int32_t number);
    ~transfer_impl() override;

    std::string id() override { return key; }
    void cancel() override;
    void on_packet(int64_t type, netbuf& rest) override;
    void on_saved_notice(netbuf& rest) override;
    void clear_if_finished() override;
    std::string target_path() override { return destination_dir + "/" + current_name; }

    void init_transfer(bool sender, int32_t type, const std::string& group, const std::string& destination,
                       const std::string& given_wire_id);
    // Runs work on the executor, holding a reference to the transfer.
    void post(void (transfer_impl::*step)());
    void post_fn(std::function<void()> work);
    // Runs a step that may wait for an answer; what it throws is logged.
    void run_step(ft::step<> s);

    // An answer of the host, its user or the peer, awaited in a step. While
    // it is awaited no thread waits: the transfer's packets stay queued and
    // its other work is put off until the step goes on with the answer. A
    // failed or abandoned question, or a channel that has closed, throws.
    // A cancel asked for before the answer comes (or before the question is
    // asked) fails it: the step goes on at once, with the transfer cancelled.
    class answer_awaiter {
    public:
        answer_awaiter(transfer_impl& t, pelk::fut<veskjson::element> answer) : t_(t), answer_(std::move(answer)) {}
        bool await_ready() const { return !answer_.is_pending() || t_.cancel_requested; }
        bool await_suspend(std::coroutine_handle<> h) { return t_.suspend_for(answer_, h, closed_); }
        veskjson::element await_resume();

    private:
        transfer_impl& t_;
        pelk::fut<veskjson::element> answer_;
        bool closed_ = false;
    };
    answer_awaiter answer_of(pelk::fut<veskjson::element> answer) { return answer_awaiter(*this, std::move(answer)); }
    // false when the session has closed: the step goes on at once.
    bool suspend_for(const pelk::fut<veskjson::element>& answer, std::coroutine_handle<> h, bool& closed);
    void resume_with_answer(std::coroutine_handle<> h, uint64_t question);
    // From any thread: a cancel takes effect at once. It fails the question
    // awaited (a question asked later fails as it is asked) and stops a
    // long hash; its step follows on the executor.
    void request_cancel();
    // On the executor: a cancel asked for is the transfer's from now on,
    // before the step that noticed it goes on; not once the peer has been
    // told how the transfer ended (the files are in place by then).
    void take_cancel_request();
    // Fails the question awaited, if any.
    void drop_question();
    std::atomic<bool> cancel_requested{false};
    // From any thread: the transfer ends with reason, and the peer and the
    // user hear of it now, while its executor may be held in a write to a
    // disk that does not answer; the end's own step (and its clean-up)
    // follows when the executor is free, without a second abort to the
    // peer. Nothing when the transfer is not on the link yet or its end is
    // decided already.
    void tell_end_now(int64_t reason);
    // On the executor, as an end is decided: the reason the peer was told
    // ahead of it (0: none), and no end is told ahead from now on.
    int64_t claim_end();

    // What one transfer's packets may cost while they wait for their steps
    // (packet_queue). While a step awaits an answer, an honest sender sends
    // at most max_past_header past a file header not yet answered (one of an
    // older version at most its window of 8 MiB and a half past the last
    // acknowledgement it heard), and packets are at most about 1 MiB: under
    // 15 MiB, costs included; past the bound then the peer is not honest. A
    // transfer merely behind (a disk slower than the link) at its bound
    // makes the link wait instead, so its sender is paced.
    static constexpr int64_t max_waiting_cost = int64_t{16} << 20;
    // Sender: what goes out past a file header whose answer has not come
    // (the receiver may be asking its user about that file); the whole
    // window follows the answer.
    static constexpr int64_t max_past_header = int64_t{8} << 20;
    // On the socket's thread: a packet the queue could not take. The
    // transfer ends with the length check's reason, ahead of anything it
    // waits for, and what it held goes.
    void refuse_waiting(int64_t type, int64_t bytes);
    void abort_overfull();

    // Receiving (on the executor unless said otherwise).
    ft::step<> receive_start(std::string destination);
    ft::step<bool> prepare_destination(std::string& folder);
    ft::step<bool> choose_folder(std::string& folder);
    ft::step<> on_file_header(netbuf rest);
    ft::step<int> handle_file_header(netbuf& rest);
    ft::step<int> open_target_file(netbuf& rest, int64_t size);
    void on_data(netbuf& rest);
    bool write_data(const netbuf& data);
    ft::step<bool> apply_new_destination();
    // Closes the current file; false when it did not arrive complete or could
    // not be put in place.
    ft::step<bool> close_recv_file();
    ft::step<> finalize();
    // The file-exists question of a manager transfer.
    ft::step<conflict_action> ask_file_exists();
    ft::step<> finish_receive();
    ft::step<> transfer_done_dialog();
    // Moves a working folder's entries into destination_dir under free
    // names; moved is the path of the last one.
    ft::step<bool> move_working_folder(std::string work, std::string& moved);
    // Moves from_dir's entries into to_dir: folders merge into folders of
    // the same name, other collisions follow the user's answer (below: the
    // relative path of to_dir, for the list of changed names). false stops
    // the pass: a cancel, or a move that failed. Walks any depth on a
    // stack of its own.
    ft::step<bool> merge_into(ft::held_folder::ref from_dir, ft::held_folder::ref to_dir, std::string below,
                              std::string& moved);
    // The move-conflict question for an existing target; a move_* value.
    // A ticked checkbox makes the answer move_choice.
    ft::step<int32_t> ask_move_conflict(std::string target);
    void report_event(const std::string& state_name, int32_t kind, bool by_peer);
    void report_finish();
    // Reports kept back while a peer waits for an answer, made now, in
    // their order and before any other.
    void flush_held_reports();
    // Receiver: publishes and reports the start of the current file.
    void report_file_start();
    void report_done();
    void report_cancel(bool by_peer);

    // Sending.
    void start_sending(const std::string& destination, const std::string& request_key);
    bool send_step();
    void send_loop();

    // Flow control.
    void feed_meters_ack();
    void recompute_window();
    bool limiter_check();
    void limiter_wake(int64_t t0);
    veskjson::element bps_answer();

    // Control.
    void handle_request(const std::string& name, const veskjson::element& argument);
    void cancel_step();
    void send_options();
    void publish_options();
    void set_destination(const std::string& dir);
    void clear_step();
    // Whether the session's entry under the key is this transfer or its
    // stand-in, not a later transfer under the same id.
    bool holds_session_entry();
    void saved_notice_step(netbuf& rest);
    void on_option(netbuf& rest);

    // Acknowledgements and aborts: the packet, and for an abort reason the
    // local abort handling.
    void send_ack_abort(int64_t reason, const netbuf* extra = nullptr);
    void abort_with_text(int64_t reason, const std::string& text);
    void handle_abort(int64_t reason, netbuf& rest, bool peer);
    void cancel_once(bool by_peer);
    // A message.async for the user, translated.
    void show_text(const std::string& text);
    void complete();
    // answered: the file (by files_sent) whose header this answer is, 0
    // when it answers no header.
    void on_resume_offset(uint64_t offset, uint64_t answered = 0);
    // Sender: counts an answer (reason 0 or 20); the file whose header it
    // answers, or 0.
    uint64_t take_answer();
    void on_md5_request(uint64_t size);
    void on_md5_reply(netbuf& rest);

    // Sync receiving. An identical local file is skipped (true); same_kind
    // tells whether its content is worth comparing instead.
    bool sync_skip_unchanged(bool& same_kind);
    // The compared content matched: the local file stays and is recorded.
    void files_same();
    void sync_compare_reply(const std::string& peer_digest);
    bool apply_header_time();
    void record_sync_file();
    // Backs up a changed local file, then moves the part into its place.
    bool close_sync_file();
    // Moves the current file's backup back, unless its name is taken.
    void restore_backup();
    // MD5 (lower-case hex) of f's bytes from from up to end (-1: its end),
    // read in pieces; f's position is kept. Empty when a cancel stopped it.
    std::string file_md5(ft::file& f, uint64_t from, uint64_t end) const;
    // Set by a cancel as it is asked for, before its step runs: a hash of a
    // large file stops at its next piece, so the cancel takes effect at once.
    std::atomic<bool> stop_hashing{false};
    // Segments queued ahead of sending: compressed ones (up to one per pool
    // thread), or, without compression, what a manager transfer reads while
    // it awaits an answer; the current file's, then, in a simple or manager
    // transfer, those of the files after it; and their undoing when the
    // files' positions must be where sending stands.
    void fill_read_ahead(int32_t chunk);
    void drop_read_ahead();
    static constexpr int64_t max_segment = int64_t{1} << 20;
    // Sender: a list entry taken out before its turn, with its status and,
    // for a file that opened, the handle and the bytes read and queued.
    struct next_entry {
        ft::send_entry entry;
        bool stat_ok = false;
        struct stat st {};
        std::unique_ptr<ft::file> file;
        int64_t read = 0;
        bool read_done = false;
        // A file whose size reads as 0: its bytes are counted at its turn
        // (settle_unsized), and nothing is read ahead of it till then.
        bool unsized = false;
    };
    // What such a file may hold: far more than the kernel's small files
    // (versions, processor and memory tables); the turn's copy costs no more
    // than the segments read ahead for one packet.
    static constexpr uint64_t max_unsized = uint64_t{1} << 20;
    static constexpr size_t max_entries_ahead = 64;
    // The next entry: the first taken out ahead, else the list's first.
    next_entry take_entry();
    // The list's first entry, taken out: stat and, for a file, opened.
    next_entry list_entry();
    // Queues segments of f, whose header announces size, from read on, until
    // depth segments are queued or its end is read.
    void queue_segments(ft::file& f, uint64_t size, int64_t& read, bool& done, int64_t target, size_t depth,
                        bool compress);
    void prefetch(int64_t target, size_t depth, bool compress);
    // Feeds up to n bytes of f from its position into file_hash; the count.
    uint64_t hash_prefix(ft::file& f, uint64_t n);

    // A packet's step; one that cannot be read aborts the transfer.
    void dispatch_packet(int64_t type, netbuf& rest);
    void dispatch_step(int64_t type, netbuf& rest);
    void log(const std::string& text) const;
    // A dialog on the session's node, answered by the host; an empty element
    // when the call failed, and without asking once cancelled.
    ft::step<veskjson::element> ask_host(std::string name, veskjson::element object);

    std::string log_prefix;
    plugin::shared_state_flag active_flag;
    pelk::rec_mutex mutex;  // guards the meters and the window fields the ack path reads
    ft::packet_queue queue;
    std::string key;
    bool is_sender = false;
    bool resume_requested = false;
    bool hold_data = false;
    // Counted in the session's budget with the waiting packets.
    ft::held_bytes held_data;
    bool cancelled = false;
    bool closed_by_peer = true;
    bool events_closed = false;
    bool paused = false;
    bool part_opened = false;
    bool aborted = false;
    bool completed = false;
    // Receiver: the done packet has gone out; a cancel comes too late.
    bool outcome_told = false;
    bool peer_pre_shutdown = false;
    std::string wire_id;
    int32_t number = 0;
    pelk::fut<veskjson::element> confirmation;
    ft::rate_meter wire_meter;
    ft::rate_meter payload_meter;
    int64_t limit_bps = 0;
    int32_t window = 0;
    int32_t ack_countdown = 0;
    int64_t chunk_size = 0;
    int64_t acks_outstanding = 0;
    std::string base_dir;
    std::deque<std::string> file_list;  // the sender's, taken from the front
    uint64_t total_size = 0;
    int64_t bytes_done = 0;
    uint32_t file_crc = 0;
    uint64_t header_size = 0;
    uint64_t file_bytes = 0;
    uint64_t data_seq = 0;
    std::unique_ptr<ft::file> file;
    ft::parallel_deflate compressor{ft::transfer_pool()};
    bool deflate_failed = false;   // compression stopped for the rest of the transfer
    bool file_read_done = false;   // the current file's end is read ahead
    int64_t read_ahead_bytes = 0;  // of the current file, read but not sent
    bool read_ahead_compressed = false;  // segments queued since the queue was last empty were compressed
    std::deque<next_entry> ahead;  // sender: the entries after the current one, in order
    int64_t deflate_ratio = 0;     // file bytes per compressed byte, lately; 0: none seen
    // Made by the first compressed packet; both streams go when the
    // transfer completes.
    std::unique_ptr<pelk::zlib_decompress> decompressor;
    std::vector<std::string> destination_folders;
    std::string destination_dir;
    // Receiver: the way to the folder of the last file, kept for the next
    // files of that folder until the transfer's files are all in.
    ft::folder_cache folders;
    std::string event_group_id;
    std::string current_name;
    bool remote_initiated = false;
    std::string new_destination;
    ft::background_hash file_hash{ft::transfer_pool()};
    pelk::refc_obj<ft_audit::audit_ifc> audit;
    pelk::refc_obj<options_state_callback> options_callback;
    bool limiter_waiting = false;
    bool saved_notice_seen = false;

    // Beyond the shared model: a sender waits for the answer to a header
    // before any data of that file goes out, whatever wakes the send loop.
    bool awaiting_answer = false;
    // The peer knows the transfer: a receiver's begins with the peer's
    // start, a sender's once its start is out. Before, nothing of it goes on
    // the link (an option, an abort or a header would reach a peer that
    // knows no such id); what is set meanwhile follows the start.
    bool on_link = false;  // written under mutex once the transfer is shared
    // The peer was told the transfer it still spoke of has ended (once, by
    // whichever stand-in heard it).
    std::atomic<bool> told_ended{false};
    // Sender: the current file's MD5 has been asked for and answered; a
    // receiver asks once a file, so a second request is refused rather than
    // hashed again.
    bool md5_answered = false;
    // Sender: the receiver answers (reason 0 or 20, after any MD5 question)
    // the start, every header and every data packet that asks, one each and
    // in order. answers_asked and answers_heard number them; header_answers
    // holds, for each file header not yet answered, its answer's number and
    // the file's (files_sent counts file headers: the current file's).
    uint64_t answers_asked = 0;
    uint64_t answers_heard = 0;
    uint64_t files_sent = 0;
    struct header_answer {
        uint64_t answer;   // its number
        uint64_t file;     // by files_sent
        int64_t sent_at;   // sent_bytes when the header went
    };
    std::deque<header_answer> header_answers;
    // Sender: bytes of the transfer's packets sent so far.
    int64_t sent_bytes = 0;
    bool stopped_past_header = false;
    // Counts an answer asked for, as it goes out; a wait for answers is
    // watched from its start.
    void asked_answer();
    // Sender, on the executor: an answer (or an abort) came.
    void heard_answer();
    // Sender: the wait for answers asked for is bounded. While some are
    // out, a check runs every third of answer_silence_ms() (L); once none
    // has come for L the send fails, unless the start or a file's header is
    // among them (the receiver may be asking its user, for as long as they
    // take) and the link answers the probes sent meanwhile: then it fails
    // once a probe has gone unanswered for L too (within 5/3 L of the last
    // answer).
    void watch_answers();
    void check_answers();
    void fail_unanswered();
    int64_t last_answer_ms = 0;
    bool answer_watch = false;    // a check is due
    int64_t answer_timer_id = 0;  // under mutex; its timer, 0: none
    // Sender: whether anything of the list is left to send. Entries that
    // send nothing (a base folder, one gone, an unreadable one a sync leaves
    // out) are taken ahead to see past them.
    bool nothing_follows();
    // Sender of a sync: entries left out as unreadable, and whether any
    // header went out. One that sent nothing of what it was given, having
    // left something out, failed, and is not reported as saved.
    uint64_t unreadable_left_out = 0;
    bool header_sent = false;
    // Receiver: a file whose close failed (short, or not moved into place);
    // the transfer then does not report success.
    bool file_failed = false;
    // Receiver: the current part file's name below the destination.
    std::string part_name;
    // The abort reason handled, -1 before.
    int64_t abort_reason = -1;
    // The SHA-256 of the file last closed, as text.
    std::string finished_hash;
    // A peer that waits for an answer to each header waits for nothing
    // else: the finish report of the file before and the start report of
    // the new one follow the answer (the receiver holds them while
    // hold_reports is set, a sender of a manager or sync transfer until its
    // next header is out). finished_data has the finished file's data.
    bool hold_reports = false;
    bool finish_held = false;
    bool start_held = false;
    uint64_t held_file_bytes = 0;
    std::string held_source;
    const std::string* finish_held_source = nullptr;  // while the held finish is reported
    ft::background_hash finished_data{ft::transfer_pool()};
    // Receiver: working folders this transfer made, each with the folder it
    // is (checked before anything goes in or out), the files it received
    // into them (as they were closed), and the names its moves had to change.
    struct working_dir {
        std::string path;
        ft::entry_id id;
    };
    std::vector<working_dir> working_dirs;
    std::set<ft::entry_id> received_files;
    std::vector<std::string> renamed;
    // Receiver, sync: the name backup_path was made from; both belong to the
    // file being closed only.
    std::string backup_of;
    // Receiver, sync: the whole source's MD5 was asked for, to compare with
    // the local file.
    bool sync_compare = false;
    // Receiver, sync: the lists of the folders received into, read once and
    // written back as they change; a failed write is logged and the
    // transfer goes on.
    ft::sync_lists sync_lists{[this](const std::string& target, const std::string& error) {
        log("cannot write sync for " + target + " (" + error + ")");
    }};
    // The finishing moves' choice for every conflict, -1 while each is asked.
    enum : int32_t { move_cancel = 0, move_replace = 1, move_save = 2 };
    int32_t move_choice = -1;
    // The finishing moves made so far: a cancel before the transfer's end
    // (at a later question, say) takes each back, so nothing stays saved.
    // Each names its folders by descriptor and what it put in place by
    // device and inode: only an entry that is still the transfer's is taken
    // back. A replaced entry was exchanged with the received one: the
    // user's stays at from, in the working folder, until the end (unless
    // the file system cannot exchange). A received folder is made anew in
    // the destination and filled entry by entry, never moved whole: what
    // the user puts into it meanwhile is not the transfer's to take back.
    // A file whose place is on another file system goes as a copy; the
    // received one stays in the working folder until the end (left), and
    // a replaced entry of the user's waits beside the copy, at from.
    struct move_made {
        ft::held_folder::ref from_dir, to_dir;
        std::string from_name, to_name;
        enum { moved, exchanged, replaced, made_folder, copied } how = moved;
        ft::entry_id entry;  // what the move put at to (the folder it made)
        ft::entry_id user;   // exchanged: the user's entry, now at from
        ft::entry_id left;   // a copy's: the received entry it was made of
    };
    std::vector<move_made> moves_made;
    // Takes every move back, latest first.
    void undo_moves();
    // Takes one move back; false when it could not (logged). An entry of the
    // user's it leaves in a working folder is put back in its place, or
    // kept beside it under a name that says so.
    bool take_back_for(const move_made& m);
    // The user's entry at m's from, put back at m's to, else kept beside it.
    void keep_users_entry(const move_made& m, int from, int to);
    // The transfer ends saved: the replaced entries and the working folders go.
    void commit_moves();
    // Removes from the working folders what the transfer put there (and,
    // with discard, those entries too) and the folders that end up empty;
    // anything else stays, and is logged.
    void clean_working_dirs(const std::set<ft::entry_id>& discard);
    // A receiving transfer holds one of its session's places from its start
    // until it ends (or is dropped before that); so does a send the peer
    // started. The give-back returns either.
    std::atomic<bool> holds_receiving_place{false};
    std::atomic<bool> holds_peer_send_place{false};
    void give_back_receiving_place();

private:
    std::string own_log_prefix_;
    // On the executor: a step awaits an answer; the work put off meanwhile.
    bool suspended_ = false;
    std::deque<std::function<void()>> put_off_;
    // The packets wait while a step awaits an answer.
    std::optional<ft::packet_queue::hold_guard> question_hold_;
    std::optional<pelk::fut<veskjson::element>> open_question_;  // guarded by mutex
    // Set once on the socket's thread: the first refused packet ends the
    // transfer, the first misplaced one has its answer on the way.
    std::atomic<bool> overfull_{false};
    std::atomic<bool> answered_invalid_{false};
    bool end_claimed_ = false;  // guarded by mutex; an end was decided on the executor
    int64_t told_reason_ = 0;   // guarded by mutex; the end told ahead of its step
};

// name when dir has no entry of that name, else the first free "(n)" form.
std::string find_free_name(const std::string& dir, const std::string& name);

// The host's millisecond tick; 0 when there is none.
int64_t now_ms();

// Creates, numbers and registers the receiving transfer of a start packet;
// on the socket's thread.
void accept_start(const pelk::refc_obj<ft::transfer_session>& session, const std::string& wire_id, netbuf& rest);

// Sends [extra][reason][wire id][3]; logs abort reasons.
void send_ack_abort_packet(ft::transfer_session& session, const std::string& wire_id, int64_t reason,
                           const netbuf* extra = nullptr);

} // namespace ft_impl
