// The receiving side of a transfer: the start, the destination, file
// headers, part files and data packets, and the plain close of each file.

#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/strings.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "plugins/file_transfer/src/host_ui.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "plugins/file_transfer/src/zip_stream.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ft_impl {

namespace {

const pelk::logger ft_log("ft");

const char* const part_suffix = ".file_part";
const char* const privileges_text =
    "Unable to save files because your user does not have sufficient privileges to save to the target directory.";
const char* const location_text = "Unable to transfer the file to the specified location.";

// Data held while an MD5 answer is awaited. A sender sends none of a file's
// data before the answer to its header, unless a control request restarted
// its loop, and then at most its window; that window is the sender's own,
// unknown here and up to 2 GiB by its formula, so the bound is a fixed one:
// the window of a link of about 5 MB/s.
constexpr int64_t max_held_data = int64_t{8} << 20;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A peer's name must stay below the destination, must not pose as one of
// this plug-in's own files, and must be one this system can hold: any other
// could only park the transfer on the cannot-create question.
std::string received_name_problem(const std::string& name, const std::string& destination) {
    std::string problem = ft::peer_name_problem(name);
    if (!problem.empty()) return problem;
    const std::string last = ft::name_part(name);
    if (ends_with(last, part_suffix)) return "reserved suffix";
    if (last == ft::sync_list_file_name) return "reserved name";
    std::vector<std::string> parts;
    pelk::split_all_any(parts, name, "/");
    for (const auto& p : parts)
        if (p.size() > NAME_MAX) return "name component longer than " + std::to_string(NAME_MAX) + " bytes";
    if (destination.size() + 1 + name.size() >= PATH_MAX)
        return "path longer than " + std::to_string(PATH_MAX - 1) + " bytes";
    return {};
}

bool writable_dir(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

std::string random_name() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 8; ++i) s += alphabet[std::rand() % 36];
    return s;
}

// "win_session_status" on the host's root is present, not empty and not
// "active": nobody is logged in to receive.
bool login_required(const pelk::refc_obj<ft::transfer_session>& session) {
    try {
        return ft_common::create_v4(session)->user_session_inactive();
    } catch (const pelk::exception&) {
        return false;
    }
}

// Whether a transfer under the wire id is receiving here and has not ended.
bool receiving_under(const pelk::refc_obj<ft::transfer_session>& session, const std::string& wire_id) {
    const pelk::refc_obj<ft::transfer_ifc> found = session->find_transfer("recv_" + wire_id);
    const auto* t = dynamic_cast<const transfer_impl*>(found.get_raw());
    return t && t->holds_receiving_place;
}

} // namespace

// --- the start --------------------------------------------------------------

void accept_start(const pelk::refc_obj<ft::transfer_session>& session, const std::string& wire_id, netbuf& rest) {
    // A peer that keeps starting transfers gets no more running than the
    // session's places, and no second one under the id of one running (which
    // would leave that one's folder and state behind): the rest are refused
    // as a disabled receiver refuses, before anything is made for them.
    const bool running = receiving_under(session, wire_id);
    if (running || !session->admit_receiving()) {
        ft_log.log_str(running ? "start refused, %1% is running" : "start refused, too many transfers %1%", wire_id);
        send_ack_abort_packet(*session, wire_id, ft::reason_disabled);
        return;
    }
    const int32_t n = ft::next_transfer_number();
    pelk::refc_obj<transfer_impl> t;
    try {
        t = pelk::refc_obj<transfer_impl>(new transfer_impl(session, n));
    } catch (...) {
        session->receiving_ended();
        throw;
    }
    t->holds_receiving_place = true;
    const ft::start_fields f = ft::pop_start(rest);
    t->total_size = f.total;
    t->transfer_type = f.kind;
    t->remote_initiated = !f.remote_initiated;
    std::string destination = f.destination;
    if (f.kind < ft::transfer_simple || f.kind > ft::transfer_manager) {
        t->log("wrong transfer_type received " + std::to_string(f.kind));
        send_ack_abort_packet(*session, wire_id, ft::reason_invalid);
        return;
    }
    std::string group;
    bool requested_here = false;
    {
        pelk::scoped_lock hold(session->lock);
        auto it = session->pending_values.find(f.request_key);
        if (!f.request_key.empty() && it != session->pending_values.end()) {
            requested_here = true;
            group = it->second;
            session->pending_values.erase(it);
        }
    }
    // Whether this side asked for a manager transfer is this side's own
    // record, never the peer's word: an unasked one needs the user's consent.
    if (f.kind == ft::transfer_manager && !requested_here) t->remote_initiated = true;
    const bool login_missing = login_required(session);
    bool no_permission = false;
    if (f.kind == ft::transfer_manager && t->remote_initiated)
        no_permission = session->root_node().get_text("permissions.files_managed_remotely") != "true";
    const bool disabled = session->recv_disabled || login_missing || no_permission;
    if (disabled) {
        ft_log.log_str("file transfer is disabled %1%", wire_id);
        netbuf extra;
        if (login_missing)
            pelk::netbuf_push_string(extra, "User account login is required on the remote computer to transfer files.");
        else if (no_permission)
            pelk::netbuf_push_string(extra, "You do not have permission to transfer files in this direction.");
        send_ack_abort_packet(*session, wire_id, ft::reason_disabled, extra.empty() ? nullptr : &extra);
    }
    if (ft::process_path(destination) && session->has_rpc_v2) {
        netbuf extra;
        pelk::netbuf_push_string(extra, location_text);
        send_ack_abort_packet(*session, wire_id, ft::reason_user_abort, &extra);
        return;
    }
    t->init_transfer(false, f.kind, group, destination, wire_id);
    if (disabled) {
        t->cancel_once(false);
        t->clear_step();
        return;
    }
    session->add_transfer(t);
    t->post_fn([s = t.get(), destination] { s->run_step(s->receive_start(destination)); });
    t->options_callback->open();
}

ft::step<> transfer_impl::receive_start(std::string destination) {
    log("starting packet thread for " + key);
    if (ft::process_path(destination) && session->has_rpc_v2) {
        abort_with_text(ft::reason_user_abort, location_text);
        co_return;
    }
    (void)set_int("progress.size", static_cast<int64_t>(total_size), 0);
    if (transfer_type == ft::transfer_manager) {
        if (destination.empty()) {
            send_ack_abort(ft::reason_user_abort);
            co_return;
        }
        if (!writable_dir(destination)) {
            abort_with_text(ft::reason_cannot_create_file, privileges_text);
            co_return;
        }
        set_destination(destination);
        send_ack_abort(ft::reason_ok);
        co_return;
    }
    if (transfer_type == ft::transfer_simple) {
        if (ft::flags::confirm_before_transfer.get()) {
            veskjson::element object;
            object.get_or_create("t_id").set_int() = number;
            try {
                confirmation = session->file_transfer_node().call("show_transfer", object, 0);
            } catch (const pelk::exception& e) {
                log(std::string("show_transfer failed: ") + e.what());
            }
        }
        std::string folder = ft::drop_location(session->root_node().node());
        if (co_await prepare_destination(folder)) send_ack_abort(ft::reason_ok);
        co_return;
    }
    veskjson::element object;
    object.get_or_create("text").set_string() = "Select destination for file synchronization.";
    object.get_or_create("type").set_string() = "folder";
    object.get_or_create("destination").set_string() = ft::drop_location(session->root_node().node());
    // The user answers when they will: the transfer waits, no thread does.
    std::string folder = (co_await ask_host("change_destination_sync", object)).string_or_empty();
    if (folder.empty()) {
        send_ack_abort(ft::reason_user_abort);
        co_return;
    }
    if (co_await prepare_destination(folder)) send_ack_abort(ft::reason_ok);
}

ft::step<bool> transfer_impl::choose_folder(std::string& folder) {
    try {
        veskjson::element object;
        object.get_or_create("text").set_string() = "Please select destination folder.";
        object.get_or_create("folder").set_string() = folder;
        object.get_or_create("type").set_string() = "folder";
        folder = (co_await ask_host("change_destination_folder", object)).string_or_empty();
        co_return !folder.empty();
    } catch (...) {
    }
    co_return false;
}

// A simple transfer receives into a new working folder inside the folder;
// the others receive into the folder itself.
static bool prepare_target_dir(transfer_impl& t, std::string& folder) {
    if (!writable_dir(folder)) return false;
    if (t.transfer_type != ft::transfer_simple) return true;
    for (int i = 0; i < 100; ++i) {
        const std::string dir = folder + "/" + random_name() + part_suffix;
        // The user's own: nobody else writes into it, nor finds in it what
        // arrives. Only its entries ever leave it.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // The folder it is from now on; one swapped in at once is not used.
            struct stat st {};
            const bool looked = ::lstat(dir.c_str(), &st) == 0;
            std::string failure;
            const auto made = ft::held_folder::open_root(dir, false, nullptr, failure);
            if (made && made->fresh(failure)) {
                folder = dir;
                t.working_dirs.push_back({dir, made->id()});
                t.folders.expect(dir, made->id());
                return true;
            }
            // Made but not usable (out of descriptors, say): it goes again,
            // while its name is still the empty folder made.
            struct stat now {};
            if (looked && st.st_uid == ::geteuid() && ::lstat(dir.c_str(), &now) == 0 && ft::id_of(now) == ft::id_of(st))
                (void)::rmdir(dir.c_str());
            // Could not be looked at: no other name will do better.
            if (!failure.empty()) return false;
            continue;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

ft::step<bool> transfer_impl::prepare_destination(std::string& folder) {
    log("updating destination folder \"" + folder + "\"");
    if (folder.empty()) {
        if (!co_await choose_folder(folder)) {
            send_ack_abort(ft::reason_user_abort);
            co_return false;
        }
        log("using \"" + folder + "\"");
    }
    for (;;) {
        if (prepare_target_dir(*this, folder)) {
            set_destination(folder);
            co_return true;
        }
        veskjson::element object;
        object.get_or_create("text").set_string() =
            "Could not set the download location. Click \"Browse\" to select a different download location.";
        object.get_or_create("type").set_string() = "folder";
        const std::string answer = (co_await ask_host("change_destination_access", object)).string_or_empty();
        if (answer == "retry" && co_await choose_folder(folder)) continue;
        // An answer the user's cancel took away is the user's abort.
        if (answer.empty() && !cancelled) abort_with_text(ft::reason_cannot_create_file, privileges_text);
        else send_ack_abort(ft::reason_user_abort);
        co_return false;
    }
}

// --- file headers -------------------------------------------------------------

ft::step<> transfer_impl::on_file_header(netbuf rest) {
    // Later packets wait for the header, and the reports for its answer, on
    // every way out of this step, a failure too.
    const ft::packet_queue::hold_guard hold(queue);
    struct reports_go_on {
        transfer_impl& t;
        ~reports_go_on() {
            t.hold_reports = false;
            try {
                t.flush_held_reports();
            } catch (...) {
            }
        }
    } reports{*this};
    // The sender of a manager transfer waits for the answer to the header:
    // the reports wait for the answer instead.
    hold_reports = transfer_type == ft::transfer_manager;
    std::string malformed;
    try {
        int result = 0;
        if (file && file->is_open()) {
            if (!co_await close_recv_file()) file_failed = true;
            if (transfer_type == ft::transfer_simple && !co_await apply_new_destination()) result = 1;
        }
        if (result == 0) (void)co_await handle_file_header(rest);
    } catch (const pelk::exception& e) {
        if (!ft::is_parse_error(e)) throw;
        malformed = e.what();
    }
    // A header that cannot be read ends the transfer before anything queued
    // behind it runs.
    if (!malformed.empty()) {
        log("packet exception: " + malformed + ", type 1");
        send_ack_abort(ft::reason_invalid);
    }
}

ft::step<int> transfer_impl::handle_file_header(netbuf& rest) {
    // Closing the previous file may have ended the transfer.
    if (aborted || (peer_pre_shutdown && cancelled)) co_return 1;
    file_bytes = 0;
    header_size = 0;
    file_crc = 0;
    file_hash.reset();
    std::string name;
    bool is_file = true;
    pelk::netbuf_pop_string(rest, name);
    pelk::netbuf_pop_bool(rest, is_file);
    if (!session->has_rpc_v2) pelk::replace_all(name, "\\", "/");
    resume_requested = false;
    sync_compare = false;
    hold_data = false;
    const std::string problem = received_name_problem(name, destination_dir);
    if (!problem.empty()) {
        log("refused name from the peer (" + problem + ")");
        send_ack_abort(ft::reason_invalid);
        co_return 1;
    }
    current_name = name;
    const std::string target = target_path();
    report_file_start();
    bool same_kind = false;
    if (transfer_type == ft::transfer_sync && is_file) {
        if (peer_pre_shutdown && cancelled) {
            send_ack_abort(ft::reason_user_abort);
            co_return 1;
        }
        sync_header = rest;
        if (sync_skip_unchanged(same_kind)) co_return 1;
    }
    log("Recv file " + target);
    if (is_file) {
        held_data.clear();
        // A part file left by an earlier transfer of this name may be
        // continued: its size goes to the sender, which answers with the MD5
        // of as much of its file.
        auto part = std::make_unique<ft::file>();
        if (transfer_type != ft::transfer_simple &&
            part->open_beneath(destination_dir, current_name + part_suffix, ft::mode_update, nullptr, this, false, nullptr,
                              &folders)) {
            const uint64_t existing = ft::file_size(*part);
            if (existing > 0) {
                unsigned long long announced = 0;
                pelk::netbuf_pop_uint64(rest, announced);
                header_size = announced;
                file = std::move(part);
                part_name = current_name + part_suffix;
                part_opened = true;
                log("Requesting md5 of size " + std::to_string(existing));
                hold_data = true;
                resume_requested = true;
                netbuf extra;
                pelk::netbuf_push_uint64(extra, existing);
                send_ack_abort(ft::reason_get_md5, &extra);
                co_return 0;
            }
            log("Ignore old part file");
            part.reset();
        }
        if (co_await open_target_file(rest, -1) != 0) co_return 1;
        if (same_kind) {
            // Same size and kind: the sender hashes its whole file and the
            // local file is compared before anything is sent.
            log("Requesting md5 of the whole file");
            hold_data = true;
            sync_compare = true;
            send_ack_abort(ft::reason_get_md5);
            co_return 0;
        }
    } else {
        std::string error;
        std::vector<std::string> created;
        if (!ft::make_dir_beneath(destination_dir, name, &created, &error, &folders)) {
            log("dir create failed " + error);
            send_ack_abort(ft::reason_cannot_create_dir);
            co_return 1;
        }
    }
    send_ack_abort(ft::reason_ok);
    co_return 0;
}

ft::step<int> transfer_impl::open_target_file(netbuf& rest, int64_t size) {
    bool size_missing = false;
    if (size == -1) {
        unsigned long long announced = 0;
        try {
            pelk::netbuf_pop_uint64(rest, announced);
            size = static_cast<int64_t>(announced);
        } catch (const pelk::exception&) {
            size_missing = true;
            size = 0;
        }
    }
    for (;;) {
        auto part = std::make_unique<ft::file>();
        std::string error;
        const std::string name = current_name + part_suffix;
        if (part->open_beneath(destination_dir, name, ft::mode_write_new, &error, this, true, nullptr, &folders)) {
            file = std::move(part);
            part_name = name;
            part_opened = true;
            header_size = static_cast<uint64_t>(size);
            co_return 0;
        }
        if (peer_pre_shutdown && cancelled) {
            send_ack_abort(ft::reason_user_abort);
            co_return 1;
        }
        if (size_missing) {
            ft_log.log("cannot create file");
            send_ack_abort(ft::reason_cannot_create_file);
            co_return 1;
        }
        if (transfer_type == ft::transfer_manager) {
            ft_log.log("cannot create file");
            abort_with_text(ft::reason_cannot_create_file, error.find("lock") != std::string::npos
                                                               ? "This file transfer is already in progress."
                                                               : "File could not be created.");
            co_return 1;
        }
        plugin::tr_context context(plugin::get_translator(), "file_transfer");
        context.arguments.get_or_create("%1%").set_string() = target_path();
        (void)context.translate("text", "[]Cannot create file <_arg _T=\"filename\">%1%</_arg>.");
        (void)context.translate("title", "[]File Transfer");
        context.arguments.get_or_create("buttons").set_string() = "retry|ignore|cancel";
        (void)ft::dialog_title(context, "ignore", "Skip");
        (void)ft::dialog_title(context, "retry", "Retry");
        (void)ft::dialog_title(context, "cancel", "Cancel");
        const veskjson::element& object = context.arguments;
        const veskjson::element answer =
            co_await ask_host(remote_initiated ? "message.remote" : "message.async", object);
        const std::string action = answer.get_string_at("action", nullptr, "cancel");
        if (action == "retry") continue;
        if (action == "skip" || action == "ignore") {
            log("skip " + target_path());
            hold_data = true;
            bytes_done += size;
            {
                pelk::scoped_lock hold(mutex);
                payload_meter.add_sample(size, now_ms());
            }
            (void)set_int("progress.done", bytes_done, 0);
            send_ack_abort(ft::reason_skip_file);
            co_return 1;
        }
        send_ack_abort(ft::reason_user_abort);
        co_return 1;
    }
}

// --- data ---------------------------------------------------------------------

void transfer_impl::on_data(netbuf& rest) {
    if (cancelled) {
        send_ack_abort(ft::reason_user_abort);
        return;
    }
    const bool zip = session->zip_on;
    ft::data_fields f;
    try {
        f = ft::pop_data(rest, zip);
    } catch (const pelk::exception& e) {
        // Cut short, or a length no sender makes: the data cannot be checked.
        log("failed to extract full bufferseq=" + std::to_string(data_seq) + " (" + e.what() + ")");
        send_ack_abort(ft::reason_invalid_md5);
        return;
    }
    // A skipped file's data still goes through the inflater and the checks:
    // the sender's stream went on with it, and the next file's data follows
    // in the same stream and sequence. Only then is it dropped.
    const bool skipped = !file || !file->is_open();
    if (skipped && !hold_data) {
        log("file not opened");
        send_ack_abort(ft::reason_cannot_create_file);
        return;
    }
    netbuf data;
    int64_t surplus = 0;
    if (zip) {
        if (f.marker == "z") {
            bool inflated = false;
            try {
                if (!decompressor) decompressor = std::make_unique<pelk::zlib_decompress>(false);
                // Never more than the packet announced.
                inflated =
                    ft::decompress_netbuf(*decompressor, data, f.block, static_cast<size_t>(f.uncompressed_length));
            } catch (const pelk::exception&) {
            }
            if (!inflated) {
                log("failed to extract buffer bufferseq=" + std::to_string(data_seq));
                send_ack_abort(ft::reason_cannot_write_file);
                return;
            }
            surplus = int64_t{f.uncompressed_length} - f.block.size();
        } else {
            data = std::move(f.block);
        }
        if (f.uncompressed_length != data.size()) {
            log("failed to extract full bufferseq=" + std::to_string(data_seq) +
                " orig=" + std::to_string(f.uncompressed_length) + " got=" + std::to_string(data.size()));
            send_ack_abort(ft::reason_invalid_md5);
            return;
        }
        if (f.has_check) {
            ft::crc32_netbuf(file_crc, data);
            if (f.sequence != data_seq) {
                log("failed - invalid file sequence got=" + std::to_string(f.sequence) +
                    " exp=" + std::to_string(data_seq));
                send_ack_abort(ft::reason_invalid_md5);
                return;
            }
            if (f.crc != file_crc) {
                log("failed - crc error seq=" + std::to_string(data_seq));
                send_ack_abort(ft::reason_invalid_md5);
                return;
            }
        }
    } else {
        data = std::move(f.block);
    }
    if (skipped) {
        ++data_seq;
        if (f.acknowledge) send_ack_abort(ft::reason_ok);
        return;
    }
    if (hold_data && int64_t{held_data.size()} + data.size() > max_held_data) {
        log("failed - more than " + std::to_string(max_held_data) + " bytes held bufferseq=" + std::to_string(data_seq));
        send_ack_abort(ft::reason_invalid_md5);
        return;
    }
    // Nothing past the size the header announced is written or held.
    if (static_cast<uint64_t>(data.size()) > header_size - std::min(header_size, file_bytes)) {
        log("failed - more data than announced size=" + std::to_string(header_size) +
            " got=" + std::to_string(file_bytes + static_cast<uint64_t>(data.size())));
        send_ack_abort(ft::reason_invalid_md5);
        return;
    }
    // What is held counts with the session's waiting packets.
    if (hold_data && !held_data.append(data)) {
        log("failed - no room to hold " + std::to_string(data.size()) + " bytes bufferseq=" + std::to_string(data_seq));
        send_ack_abort(ft::reason_invalid_md5);
        return;
    }
    const bool ack = f.acknowledge;
    ++data_seq;
    file_bytes += static_cast<uint64_t>(data.size());
    if (!hold_data && !write_data(data)) return;
    if (surplus != 0) {
        pelk::scoped_lock hold(mutex);
        payload_meter.add_sample(surplus, now_ms());
    }
    if (ack && !hold_data) {
        (void)set_int("progress.done", bytes_done, 0);
        send_ack_abort(ft::reason_ok);
    }
}

bool transfer_impl::write_data(const netbuf& data) {
    file_hash.feed(data);
    if (!ft::write_netbuf(*file, data)) {
        send_ack_abort(ft::reason_cannot_write_file);
        return false;
    }
    bytes_done += data.size();
    return true;
}

ft::step<bool> transfer_impl::apply_new_destination() {
    if (transfer_type == ft::transfer_manager || new_destination.empty()) co_return true;
    std::string folder = std::exchange(new_destination, {});
    if (!co_await prepare_destination(folder)) co_return false;
    const std::string dir = ft::dir_part(current_name);
    if (dir != ".") (void)ft::make_dir_beneath(destination_dir, dir, nullptr, nullptr, &folders);
    co_return true;
}

void transfer_impl::on_md5_reply(netbuf& rest) {
    std::string peer_digest;
    pelk::netbuf_pop_string(rest, peer_digest);
    hold_data = false;
    if (file && file->is_open() && std::exchange(sync_compare, false)) {
        sync_compare_reply(peer_digest);
        return;
    }
    if (!file || !file->is_open() || !resume_requested) {
        log("md5 answer without a request");
        send_ack_abort(ft::reason_invalid);
        return;
    }
    bool match = true;
    std::string mine;
    ft::file reader;
    uint64_t part_size = 0;
    if (reader.open_beneath(destination_dir, part_name, ft::mode_read, nullptr, this, false, nullptr, &folders)) {
        part_size = ft::file_size(reader);
        const int64_t held = held_data.size();
        // Held data that repeats the part's start means the sender began
        // from 0: the part is then written anew.
        if (held > 0) {
            xstd::md5 held_hash;
            xstd::hash_netbuf(held_hash, held_data.bytes());
            match = file_md5(reader, 0, static_cast<uint64_t>(held)) != pelk::to_hex(held_hash.finish());
        }
        if (match) mine = file_md5(reader, 0, part_size);
    }
    // Cancelled meanwhile: the part is left as it is for the cancel's step.
    if (stop_hashing) return;
    match = match && !peer_digest.empty() && mine == peer_digest;
    log("md5 check returned " + std::string(match ? "1" : "0") + " - continue 1");
    if (match) {
        // The part counts as received, and its bytes go into the file's hash.
        bytes_done += static_cast<int64_t>(part_size);
        {
            pelk::scoped_lock hold(mutex);
            payload_meter.add_sample(static_cast<int64_t>(part_size), now_ms());
        }
        file_hash.reset();
        hash_prefix(reader, part_size);
        (void)ft::seek(*file, 0, SEEK_END);
        const int64_t drop = std::min<int64_t>(held_data.size(), static_cast<int64_t>(part_size));
        held_data.consume_front(static_cast<int32_t>(drop));
        file_bytes = part_size;
        const netbuf rest_held = held_data.take();
        file_bytes += static_cast<uint64_t>(rest_held.size());
        if (file_bytes > header_size) {
            log("failed - more data than announced size=" + std::to_string(header_size) +
                " got=" + std::to_string(file_bytes));
            send_ack_abort(ft::reason_invalid_md5);
            return;
        }
        if (!rest_held.empty() && !write_data(rest_held)) return;
        netbuf extra;
        pelk::netbuf_push_uint64(extra, part_size + static_cast<uint64_t>(rest_held.size()));
        send_ack_abort(ft::reason_skip_file, &extra);
        (void)set_int("progress.done", bytes_done, 0);
        return;
    }
    // Written anew from its start with what was held, and cut there.
    (void)ft::seek(*file, 0, SEEK_SET);
    file_hash.reset();
    const netbuf held = held_data.take();
    file_bytes = static_cast<uint64_t>(held.size());
    if (!held.empty() && !write_data(held)) return;
    if (::ftruncate(file->fd(), static_cast<off_t>(held.size())) != 0) {
        send_ack_abort(ft::reason_cannot_write_file);
        return;
    }
    send_ack_abort(ft::reason_ok);
}

} // namespace ft_impl
