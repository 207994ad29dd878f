// The sending side of a transfer: choosing the files, creating the transfer,
// the start packet, and the step that sends headers and data while the
// window allows.

#include "plugins/file_transfer/src/send_start.h"

#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/strings.h"
#include "pelk/sys_helpers.h"
#include "pelk/thread.h"
#include "pelk/timer.h"
#include "pelk/ptask.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/flow_control.h"
#include "plugins/file_transfer/src/host_ui.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "plugins/file_transfer/src/zip_stream.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <sys/stat.h>

namespace ft {

namespace {

const pelk::logger ft_log("ft");
const pelk::logger start_log("file_transfer");

// Asks for the files when the request wants the dialog, then starts the
// transfer; blocks in the dialog, so it runs on a thread of its own.
class start_ft_thread final : public pelk::thread {
public:
    start_ft_thread(pelk::refc_obj<transfer_session> session, send_request request)
        : pelk::thread(true, "start_ft", 0), session_(std::move(session)), request_(std::move(request)) {}

protected:
    void run() override {
        try {
            if (request_.select) select_files();
            if (request_.paths.empty()) {
                ft_log.log("no files specified - no file transfer");
                return;
            }
            (void)start_send_transfer(session_, request_.type, request_.paths, "", false, "", "");
        } catch (const pelk::exception& e) {
            ft_log.log_str("start failed: %1%", e.what());
        } catch (...) {
        }
    }

private:
    void select_files() {
        plugin::tr_context context(plugin::get_translator(), "file_transfer");
        veskjson::element object;
        object.get_or_create("type").set_string() = "file_multi";
        object.get_or_create("title").set_string() = context.translate("", "[]Select files to transfer");
        object.get_or_create("checkbox_text").set_string() = context.translate("", "[]Try to synchronize");
        veskjson::element answer;
        try {
            answer = session_->file_transfer_node().call("select_file_multi", object, 0).wait(-1, false);
        } catch (const pelk::exception&) {
        }
        if (answer.get_string_at("checkbox") == "true") request_.type = transfer_sync;
        if (const auto* members = answer.object_ptr())
            for (const auto& [name, value] : *members)
                if (!name.empty() && name[0] == '_') request_.paths.push_back(value.string_or_empty());
    }

    pelk::refc_obj<transfer_session> session_;
    send_request request_;
};

const char* usage_name(int32_t type) {
    if (type == transfer_sync) return "File Transfer Sync";
    if (type == transfer_manager) return "File Transfer Manager";
    return "File Transfer Simple";
}

} // namespace

std::string start_send_transfer(const pelk::refc_obj<transfer_session>& session, int32_t type,
                                const std::vector<std::string>& paths, const std::string& destination,
                                bool remote_initiated, const std::string& group, const std::string& request_key) {
    // Checked first: a refused request costs no transfer, no state and no
    // record of its own.
    if (remote_initiated && !session->admit_peer_send()) {
        start_log.log("start refused, too many transfers");
        throw peer_send_refused();
    }
    pelk::refc_obj<ft_impl::transfer_impl> t;
    try {
        t = pelk::refc_obj<ft_impl::transfer_impl>(new ft_impl::transfer_impl(session, next_transfer_number()));
    } catch (...) {
        if (remote_initiated) session->peer_send_ended();
        throw;
    }
    // Given back when the send ends, or when it goes without starting.
    t->holds_peer_send_place = remote_initiated;
    (void)user_click(session->root_node().node(), usage_name(type));
    const std::string text = type == transfer_sync
                                 ? "[output=html]starting File Synchronization:<_arg _T=\"file_list\">%1</_arg>"
                                 : "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>";
    const int32_t n = t->number;
    send_list list;
    list.sync = type == transfer_sync;
    std::string list_text;
    int added = 0;
    for (const auto& path : paths) {
        try {
            // An empty field never stands for the working directory.
            if (path.empty()) throw pelk::exception("empty path");
            const std::string full = pelk::expand_filename(path);
            add_send_path(list, full, t->log_prefix);
            (void)t->set_text("progress.file", full, 0);
            if (list_text.size() <= 32767) list_text += (added ? ", " : "") + name_part(full);
            ++added;
        } catch (const pelk::exception& e) {
            start_log.log_str("failed to add files: %1%", e.what());
        }
    }
    t->file_list.assign(std::make_move_iterator(list.entries.begin()), std::make_move_iterator(list.entries.end()));
    t->total_size = list.total;
    start_log.log_str("%1%", "have " + std::to_string(added) + " items, " + std::to_string(t->file_list.size()) +
                                 " commands, estimated size: " + std::to_string(t->total_size));
    if (added == 0) return {};
    auto host_session = session->host_session();
    if (!host_session) {
        start_log.log_str("failed to initialize file transfer for file list %1%", list_text);
        return {};
    }
    const plugin::string_map message{{"text", text}, {"%1", list_text}, {"translate", "true"}};
    (void)host_session->show_message(&plugin::string_map_reader_table, &message);
    start_log.log_str("file list %1%", list_text);
    t->init_transfer(true, type, group, destination, "");
    t->remote_initiated = remote_initiated;
    session->add_transfer(t);
    t->post_fn([s = t.get(), destination, request_key] { s->start_sending(destination, request_key); });
    t->options_callback->open();
    return std::to_string(n);
}

void start_send(const pelk::refc_obj<transfer_session>& session, const send_request& request) {
    if (session->send_disabled) {
        start_log.log("send disabled");
        veskjson::element object;
        object.get_or_create("text").set_string() =
            plugin::translate_via_host(plugin::host(), "file_transfer", "[]File transfer is disabled.");
        object.get_or_create("title").set_string() =
            plugin::translate_via_host(plugin::host(), "file_transfer", "[]File transfer");
        try {
            (void)session->file_transfer_node().call("message.async", object, 0);
        } catch (const pelk::exception&) {
        }
        return;
    }
    if (!request.select && request.paths.empty()) {
        start_log.log("empty list");
        return;
    }
    (new start_ft_thread(session, request))->start();
}

} // namespace ft

namespace ft_impl {

void transfer_impl::start_sending(const std::string& destination, const std::string& request_key) {
    // Cancelled before its start: the peer never hears of it.
    if (aborted) return;
    log("starting packet thread for " + key);
    (void)set_int("progress.size", static_cast<int64_t>(total_size), 0);
    (void)set_text("destination", destination, 0);
    report_event("start", ft_audit::kind_event, false);
    report_event("start", ft_audit::kind_record, false);
    ft::start_fields f;
    f.request_key = request_key;
    f.remote_initiated = remote_initiated;
    f.destination = destination;
    f.kind = transfer_type;
    f.total = total_size;
    const netbuf packet = ft::build_start(wire_id, f);
    {
        pelk::scoped_lock hold(mutex);
        const int64_t now = now_ms();
        wire_meter.add_interval_bytes(packet.size(), true, now);
        payload_meter.add_interval_bytes(packet.size(), true, now);
    }
    ++acks_outstanding;
    asked_answer();
    session->send(packet);
    // Timed beside the start until the link is known: the window grows past
    // a short link's only over a link that is long itself.
    session->probe_link_until_known();
    {
        // After the start: an end told ahead of the executor follows it.
        pelk::scoped_lock hold(mutex);
        on_link = true;
    }
    // A pause or a limit set before the start follows it.
    if (paused || limit_bps != 0) send_options();
}

void transfer_impl::send_loop() {
    if (send_step()) post(&transfer_impl::send_loop);
}

bool transfer_impl::send_step() {
    if (paused || cancelled || !is_sender || !on_link || (window < 0 && acks_outstanding > 0) || aborted ||
        limiter_waiting || awaiting_answer)
        return false;
    if (!header_answers.empty() && sent_bytes - header_answers.front().sent_at >= max_past_header) {
        stopped_past_header = true;
        return false;
    }
    if (limiter_check()) return false;
    if (!file) {
        file_crc = 0;
        header_size = 0;
        file_bytes = 0;
        if (ahead.empty() && file_list.empty()) {
            // The send ends once the receiver has answered for all it was
            // sent (the last data asked): until then a cancel, or the
            // receiver's abort, still ends it as such at both ends.
            if (acks_outstanding > 0) return false;
            flush_held_reports();
            if (unreadable_left_out > 0 && !header_sent) {
                log("nothing could be read");
                send_ack_abort(ft::reason_cannot_read_file);
                return false;
            }
            send_ack_abort(ft::reason_eot);
            return false;
        }
        next_entry next = take_entry();
        const ft::send_entry& entry = next.entry;
        const struct stat& st = next.st;
        file_hash.reset();
        if (entry.kind == ft::entry_base_marker) {
            base_dir = entry.path;
            return true;
        }
        if (!next.stat_ok) {
            log("failed to get meta data " + entry.path + " - ignoring");
            return true;
        }
        ft::header_fields h;
        h.size = entry.size;
        if (entry.kind == ft::entry_file && static_cast<uint64_t>(st.st_size) != entry.size) {
            log("file size " + entry.path + " is different !!");
            h.size = static_cast<uint64_t>(st.st_size);
        }
        if (transfer_type == ft::transfer_sync) {
            h.has_times = true;
            h.directory = entry.kind == ft::entry_directory ? 1 : 0;
            h.ctime = st.st_ctime;
            h.mtime = st.st_mtime;
        }
        header_size = h.size;
        h.is_file = entry.kind == ft::entry_file;
        if (h.is_file) {
            if (!next.file) {
                if (transfer_type == ft::transfer_sync) {
                    log("sync ignoring");
                    bytes_done += static_cast<int64_t>(h.size);
                    ++unreadable_left_out;
                    return true;
                }
                send_ack_abort(ft::reason_cannot_read_file);
                return false;
            }
            file = std::move(next.file);
            md5_answered = false;
            // What was read of it ahead is queued first in the stream.
            read_ahead_bytes = next.read;
            file_read_done = next.read_done;
        }
        log("Started sending file " + entry.path);
        (void)set_text("progress.file", entry.path, 0);
        std::string name = entry.path.substr(std::min(base_dir.size(), entry.path.size()));
        if (!base_dir.empty() && base_dir.back() != '/' && !name.empty()) name.erase(0, 1);
        if (!session->has_rpc_v2) pelk::replace_all(name, "/", "\\");
        h.name = name;
        const netbuf packet = ft::build_header(wire_id, h);
        header_sent = true;
        {
            pelk::scoped_lock hold(mutex);
            const int64_t now = now_ms();
            wire_meter.add_interval_bytes(packet.size(), true, now);
            payload_meter.add_interval_bytes(packet.size(), true, now);
        }
        session->send(packet);
        window -= packet.size();
        ack_countdown -= packet.size();
        ++acks_outstanding;
        if (h.is_file) header_answers.push_back({answers_asked, ++files_sent, sent_bytes});
        sent_bytes += packet.size();
        asked_answer();
        if (!h.is_file) return true;
        if (transfer_type != ft::transfer_simple) {
            (void)set_int("progress.done", bytes_done, 0);
            // No data of this file until the receiver has answered; what
            // goes out first is read (and compressed) meanwhile, with the
            // next file opened and begun (an answer that skips or compares
            // drops it again).
            awaiting_answer = true;
            if (transfer_type == ft::transfer_manager) fill_read_ahead(static_cast<int32_t>(chunk_size));
            flush_held_reports();
            return false;
        }
    }
    const bool zip = session->zip_on;
    const int32_t chunk = static_cast<int32_t>(chunk_size);
    netbuf raw, compressed;
    bool zip_failed = false, packed = false, last = false;
    if (zip && !deflate_failed) {
        // Segments of this file are read and compressed ahead on the pool.
        fill_read_ahead(chunk);
    } else if (compressor.pending() > 0 && (zip || read_ahead_compressed)) {
        // Compression stopped (failed, or the peer turned it off): what
        // was compressed ahead is read again and goes plain.
        drop_read_ahead();
    }
    if (compressor.pending() > 0) {
        // The oldest segment read ahead (compressed, or plain where a manager
        // transfer without compression read it while awaiting an answer).
        ft::parallel_deflate::segment seg = compressor.take();
        read_ahead_bytes -= seg.raw.size();
        raw = std::move(seg.raw);
        last = seg.tag != 0;
        if (!seg.ok) {
            // The stream cannot go on: this and every later packet go
            // uncompressed, which the receiver takes without inflating.
            zip_failed = deflate_failed = true;
            drop_read_ahead();
        } else if (!raw.empty() && !seg.plain) {
            compressed = std::move(seg.compressed);
            packed = true;
            deflate_ratio = std::max<int64_t>(1, raw.size() / std::max(1, compressed.size()));
        }
    } else {
        // Never more than the header announced, however the file grew.
        const int32_t want = static_cast<int32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(chunk), header_size - std::min(header_size, file_bytes)));
        const int32_t got = ft::read_some(*file, want, raw);
        last = got < chunk;
    }
    ft::crc32_netbuf(file_crc, raw);
    file_hash.feed(raw);
    bytes_done += raw.size();
    file_bytes += static_cast<uint64_t>(raw.size());
    if (last) {
        file.reset();
        file_read_done = false;
        // Where the receiver answers each header, the file's finish report
        // waits until the next header is out.
        hold_reports = transfer_type != ft::transfer_simple;
        report_finish();
        hold_reports = false;
        if (file_bytes != header_size) log("failed - read size smaller !!!");
    }
    ft::data_fields d;
    d.has_check = true;
    d.crc = file_crc;
    d.sequence = data_seq++;
    int64_t surplus = 0;
    if (zip_failed) log("zip failed");
    if (packed) {
        surplus = int64_t{raw.size()} - compressed.size();
        d.block = std::move(compressed);
    } else {
        d.block = raw;
    }
    if (zip) {
        d.has_zip_fields = true;
        d.uncompressed_length = raw.size();
        d.marker = packed ? "z" : "";
    }
    netbuf packet = ft::build_data_body(d);
    const int64_t built = packet.size();
    ft::finish_data(packet, wire_id, false);
    ft::ack_decision decision = ft::ack_rule(ack_countdown, built, packet.size());
    // The transfer's last bytes always ask: it ends on their answer.
    if (last && nothing_follows()) decision.ask = true;
    if (decision.ask) {
        (void)set_int("progress.done", bytes_done, 0);
        packet = ft::build_data_body(d);
        ft::finish_data(packet, wire_id, true);
        ++acks_outstanding;
        asked_answer();
    }
    const int64_t size = packet.size();
    window = static_cast<int32_t>(std::max<int64_t>(int64_t{window} - size, INT32_MIN));
    ack_countdown = decision.countdown;
    {
        pelk::scoped_lock hold(mutex);
        const int64_t now = now_ms();
        wire_meter.add_interval_bytes(size, decision.ask, now);
        payload_meter.add_interval_bytes(size + surplus, decision.ask, now);
    }
    session->send(packet);
    sent_bytes += size;
    return true;
}

void transfer_impl::fill_read_ahead(int32_t chunk) {
    // About one chunk of compressed output per packet, as the compression
    // of the last packet predicts, within 1 to 2048 chunks of file data (and
    // at most max_segment); data that goes plain is one chunk a packet, as
    // without compression. Until a packet has shown how well the data
    // compresses, one segment at a time, taken as compressing well.
    // Without compression (or after it failed) the data is only read ahead:
    // a packet's chunk of this file and the next file's first.
    const bool compress = session->zip_on && !deflate_failed;
    if (compressor.pending() == 0) read_ahead_compressed = false;
    read_ahead_compressed = read_ahead_compressed || compress;
    const bool plain = !compress || compressor.expects_plain();
    const int64_t ratio = plain ? 1 : deflate_ratio > 0 ? std::clamp<int64_t>(deflate_ratio, 1, 2048) : 2048;
    const int64_t target = std::min<int64_t>(int64_t{chunk} * ratio, max_segment);
    static const size_t cpus = static_cast<size_t>(std::clamp(pelk::cpu_count(), 2, 8));
    const size_t depth = !compress ? 2 : deflate_ratio > 0 && !plain ? cpus : 1;
    int64_t read = static_cast<int64_t>(file_bytes) + read_ahead_bytes;
    queue_segments(*file, header_size, read, file_read_done, target, depth, compress);
    read_ahead_bytes = read - static_cast<int64_t>(file_bytes);
    // Small files compress side by side as large ones do.
    if (file_read_done && transfer_type != ft::transfer_sync) prefetch(target, depth, compress);
}

void transfer_impl::queue_segments(ft::file& f, uint64_t size, int64_t& read, bool& done, int64_t target,
                                   size_t depth, bool compress) {
    while (compressor.pending() < depth && !done) {
        // Up to what the header announced and never beyond: a small file is
        // read in one piece of its own size, and a file that has grown since
        // ends there.
        const uint64_t so_far = static_cast<uint64_t>(read);
        const int64_t want = std::min<int64_t>(target, static_cast<int64_t>(size - std::min(size, so_far)));
        netbuf raw;
        const bool start = read == 0;
        const int64_t got = ft::read_block(f, want, raw);
        done = got < want || static_cast<uint64_t>(read + got) >= size;
        read += raw.size();
        compressor.submit(std::move(raw), done ? 1 : 0, start, compress);
    }
}

transfer_impl::next_entry transfer_impl::take_entry() {
    next_entry next;
    if (!ahead.empty()) {
        next = std::move(ahead.front());
        ahead.pop_front();
    } else {
        next = list_entry();
    }
    if (next.unsized) {
        // Its header announces what it holds, and that is what is sent; one
        // that cannot say cannot be read, at its turn. A regular file that
        // was empty when opened and has grown since has a size of its own
        // now: it is sent as any file is, as it is at its turn.
        const auto grown = [&] {
            struct stat now {};
            if (::fstat(next.file->fd(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size <= 0) return false;
            next.st = now;
            return true;
        };
        if (!grown()) {
            const int64_t size = next.file->settle_unsized(max_unsized);
            if (size >= 0) next.st.st_size = size;
            else if (!grown() || !ft::seek(*next.file, 0, SEEK_SET)) next.file.reset();
        }
        next.unsized = false;
    }
    return next;
}

transfer_impl::next_entry transfer_impl::list_entry() {
    next_entry next;
    next.entry = ft::decode_send_entry(file_list.front());
    file_list.pop_front();
    if (next.entry.kind == ft::entry_base_marker) return next;
    // A link is followed only where the list followed it when it was made.
    const char* path = next.entry.path.c_str();
    next.stat_ok = (next.entry.linked ? ::stat(path, &next.st) : ::lstat(path, &next.st)) == 0;
    if (next.stat_ok && next.entry.kind == ft::entry_file) {
        // Opened without waiting (a FIFO or a device is refused, not read),
        // and announced as the descriptor's size: that is all that is sent.
        auto source = std::make_unique<ft::file>();
        if (source->open_source(next.entry.path, next.entry.linked) && ::fstat(source->fd(), &next.st) == 0) {
            next.file = std::move(source);
            next.unsized = next.st.st_size == 0;
        }
    }
    return next;
}

void transfer_impl::prefetch(int64_t target, size_t depth, bool compress) {
    // In list order: a file's segments follow the whole of the one before.
    // Queues more of a; true once its end is read.
    auto queue_more = [&](next_entry& a) {
        queue_segments(*a.file, static_cast<uint64_t>(a.st.st_size), a.read, a.read_done, target, depth, compress);
        return a.read_done;
    };
    for (next_entry& a : ahead) {
        if (compressor.pending() >= depth || a.unsized) return;
        if (a.file && !a.read_done && !queue_more(a)) return;
    }
    while (compressor.pending() < depth && ahead.size() < max_entries_ahead && !file_list.empty()) {
        ahead.push_back(list_entry());
        if (ahead.back().unsized) return;
        if (ahead.back().file && !queue_more(ahead.back())) return;
    }
}

void transfer_impl::drop_read_ahead() {
    compressor.drop_pending();
    read_ahead_compressed = false;
    if (file && read_ahead_bytes > 0) (void)ft::seek(*file, -read_ahead_bytes, SEEK_CUR);
    read_ahead_bytes = 0;
    file_read_done = false;
    // Every entry ahead as it was before it was read, whatever was read of
    // it: an empty file's end is read without a byte, and its queued end
    // went with the rest.
    for (next_entry& a : ahead) {
        if (!a.file) continue;
        if (a.read > 0) (void)ft::seek(*a.file, 0, SEEK_SET);
        a.read = 0;
        a.read_done = false;
    }
}

void transfer_impl::asked_answer() {
    ++answers_asked;
    // A wait begins: its silence counts from now.
    if (acks_outstanding == 1) last_answer_ms = now_ms();
    watch_answers();
}

void transfer_impl::heard_answer() { last_answer_ms = now_ms(); }

void transfer_impl::watch_answers() {
    if (answer_watch || !is_sender || aborted) return;
    answer_watch = true;
    pelk::fut<int> due;
    int64_t id = 0;
    pelk::make_timer_fut(&due, now_ms() + std::max<int64_t>(ft::answer_silence_ms() / 3, 1), &id);
    {
        pelk::scoped_lock hold(mutex);
        answer_timer_id = id;
    }
    // The check holds the transfer; its end cancels the timer, so that an
    // ended send is not kept for it.
    pelk::when_settled<int>(due, [self = pelk::refc_obj<transfer_impl>(this)](const pelk::fut_arg<int>&) {
        self->post_fn([s = self.get()] { s->check_answers(); });
    });
}

void transfer_impl::check_answers() {
    answer_watch = false;
    {
        pelk::scoped_lock hold(mutex);
        answer_timer_id = 0;
    }
    if (!is_sender || aborted || cancelled || completed || acks_outstanding <= 0) return;
    const int64_t now = now_ms(), limit = ft::answer_silence_ms();
    // The start unanswered, or a file's header: the receiver may be asking
    // its user about it, for as long as they take, while its link answers
    // probes (its reader does, whatever its steps wait for). The link is
    // silent once a probe has gone unanswered for the limit: however late
    // a check runs, a probe answered in time never counts against it.
    const bool may_ask_user = answers_heard == 0 || !header_answers.empty();
    if (now - last_answer_ms >= limit) {
        const int64_t probe_out = session->probe_out_since();
        if (!may_ask_user || (probe_out >= 0 && now - probe_out >= limit)) {
            fail_unanswered();
            return;
        }
    }
    // One probe out at a time.
    if (may_ask_user && now - last_answer_ms >= limit / 3) session->probe_link();
    watch_answers();
}

void transfer_impl::fail_unanswered() {
    log("failed - no answer for " + std::to_string(ft::answer_silence_ms()) + " ms");
    const std::string text = "The remote computer stopped answering.";
    (void)set_text("code_nice", text, 0);
    abort_with_text(ft::reason_invalid, text);
    if (!remote_initiated) show_text(text);
}

bool transfer_impl::nothing_follows() {
    const auto sends = [&](const next_entry& a) {
        return a.entry.kind != ft::entry_base_marker && a.stat_ok &&
               (a.file || a.entry.kind != ft::entry_file || transfer_type != ft::transfer_sync);
    };
    if (std::any_of(ahead.begin(), ahead.end(), sends)) return false;
    while (!file_list.empty()) {
        if (ahead.size() >= max_entries_ahead) return false;
        ahead.push_back(list_entry());
        if (sends(ahead.back())) return false;
    }
    return true;
}

uint64_t transfer_impl::take_answer() {
    const uint64_t n = answers_heard++;
    while (!header_answers.empty() && header_answers.front().answer < n) header_answers.pop_front();
    if (header_answers.empty() || header_answers.front().answer != n) return 0;
    const uint64_t answered = header_answers.front().file;
    header_answers.pop_front();
    // Sending stopped at max_past_header goes on.
    if (std::exchange(stopped_past_header, false)) post(&transfer_impl::send_loop);
    return answered;
}

void transfer_impl::on_resume_offset(uint64_t offset, uint64_t answered) {
    awaiting_answer = false;
    if (!is_sender) {
        send_ack_abort(ft::reason_invalid);
        return;
    }
    log("file already copied tils " + std::to_string(static_cast<int64_t>(offset)));
    // A simple transfer's sender does not wait for the answer to a header:
    // a skip may come when that file is wholly sent and a later one is under
    // way, which it must not cut. The receiver drops the skipped file's data.
    if (answered != 0 && answered != files_sent) return;
    drop_read_ahead();
    if (!file) return;
    const uint64_t pos = static_cast<uint64_t>(std::max<int64_t>(ft::position(*file), 0));
    uint64_t skipped = 0;
    if (offset == static_cast<uint64_t>(-1)) {
        // The receiver skips the rest of this file.
        skipped = header_size > pos ? header_size - pos : 0;
        file.reset();
    } else if (pos < std::min(offset, header_size)) {
        // The skipped part still goes into the file's hash; nothing past
        // what the header announced is read.
        skipped = hash_prefix(*file, std::min(offset, header_size) - pos);
    }
    bytes_done += static_cast<int64_t>(skipped);
    file_bytes += skipped;
    pelk::scoped_lock hold(mutex);
    payload_meter.add_interval_bytes(static_cast<int64_t>(skipped), false, now_ms());
}

void transfer_impl::on_md5_request(uint64_t size) {
    log("calc file md5 " + std::to_string(static_cast<int64_t>(size)));
    if (!is_sender || !file || md5_answered) {
        send_ack_abort(ft::reason_invalid);
        return;
    }
    md5_answered = true;
    drop_read_ahead();
    ft::md5_fields f;
    f.size = size;
    // Only a file not yet begun can be continued at the receiver's offset;
    // otherwise the empty digest makes the receiver write it anew.
    // The file as announced: a file that grew is hashed to its header's size.
    if (ft::position(*file) == 0) f.digest = file_md5(*file, 0, std::min(size, header_size));
    if (stop_hashing) return;  // cancelled meanwhile: its step comes next
    const netbuf packet = ft::build_md5(wire_id, f);
    {
        pelk::scoped_lock hold(mutex);
        const int64_t now = now_ms();
        wire_meter.add_interval_bytes(packet.size(), false, now);
        payload_meter.add_interval_bytes(packet.size(), false, now);
    }
    session->send(packet);
    // However long the hash took, the receiver's answer is awaited from now.
    heard_answer();
}

std::string transfer_impl::file_md5(ft::file& f, uint64_t from, uint64_t end) const {
    const int64_t back = ft::position(f);
    (void)ft::seek(f, static_cast<int64_t>(from), SEEK_SET);
    xstd::md5 hash;
    std::vector<char> piece(262144);
    uint64_t left = end == static_cast<uint64_t>(-1) ? UINT64_MAX : end - std::min(end, from);
    bool stopped = false;
    while (left > 0 && !(stopped = stop_hashing.load(std::memory_order_relaxed))) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        const size_t got = ft::read_into(f, piece.data(), want);
        hash.update(piece.data(), got);
        left -= got;
        if (got < want) break;
    }
    (void)ft::seek(f, back, SEEK_SET);
    return stopped ? std::string() : pelk::to_hex(hash.finish());
}

uint64_t transfer_impl::hash_prefix(ft::file& f, uint64_t n) {
    std::vector<char> piece(262144);
    uint64_t done = 0;
    while (done < n && !stop_hashing.load(std::memory_order_relaxed)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, piece.size()));
        const size_t got = ft::read_into(f, piece.data(), want);
        file_hash.update(piece.data(), got);
        done += got;
        if (got < want) break;
    }
    return done;
}

} // namespace ft_impl
