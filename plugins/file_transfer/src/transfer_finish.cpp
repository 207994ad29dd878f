// The end of a transfer: event reports, closing received files, the
// receiver's last dialog and moves, clean-up, the done packet and completion.

#include "pelk/crypto_hash.h"
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/file_copy.h"
#include "plugins/file_transfer/src/host_ui.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ft_impl {

namespace {

const pelk::logger ft_log("ft_main");

const char* other_side(const ft::transfer_session& s) { return s.is_client ? "desk" : "client"; }

} // namespace

std::string find_free_name(const std::string& dir, const std::string& name) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return name;
    std::string free_name = ft::free_name_at(fd, name);
    ::close(fd);
    return free_name;
}

// --- events -------------------------------------------------------------------

void transfer_impl::report_event(const std::string& state_name, int32_t kind, bool by_peer) {
    flush_held_reports();
    try {
        if (events_closed) return;
        const std::string own = session->side_name(), other = other_side(*session);
        const bool peer_event = state_name == "cancel" || state_name == "pause" || state_name == "continue";
        const std::string origin = (peer_event ? by_peer : remote_initiated) ? other : own;
        const bool finish = state_name == "finish";
        std::string reason;
        if (state_name == "cancel") {
            reason = get_text("code_nice");
            if (reason.empty() && abort_reason >= 1 && abort_reason <= 21 && abort_reason != ft::reason_eot)
                reason = ft::reason_text(abort_reason);
        }
        if (kind == ft_audit::kind_record) {
            if (!by_peer && state_name == "cancel") session->show_message("has cancelled File Transfer.");
            else if (!is_sender && state_name == "done") session->show_message("has received file(s).");
        }
        if (!audit) return;
        const std::string size = finish ? std::to_string(file_bytes) : std::string();
        ft_audit::field_list fields;
        if (kind == ft_audit::kind_record) {
            fields = {{"event_group_id", event_group_id},
                      {"type", "transfer"},
                      {"state", state_name},
                      {"source", finish && finish_held_source ? *finish_held_source : get_text("progress.file")},
                      {"destination", get_text("destination")},
                      {"target", is_sender ? other : own},
                      {"origin", origin},
                      {"operation", is_sender ? "send" : "recv"},
                      {"transfer_id", std::to_string(number)},
                      {"file_hash", finish ? finished_hash : std::string()},
                      {"file_size", size},
                      {"reason", reason}};
        } else {
            fields = {{"event_group_id", event_group_id},
                      {"type", "transfer"},
                      {"state", state_name},
                      {"target", is_sender ? other : own},
                      {"origin", origin},
                      {"operation", is_sender ? "send" : "recv"},
                      {"transfer_id", std::to_string(number)},
                      {"file_size", size}};
        }
        ft_audit::report(*audit, kind, fields);
    } catch (...) {
    }
}

void transfer_impl::report_finish() {
    if (hold_reports) {
        flush_held_reports();
        // The file's data goes aside with its count; file_hash starts empty.
        file_hash.swap(finished_data);
        held_file_bytes = file_bytes;
        held_source = get_text("progress.file");
        finish_held = true;
        return;
    }
    // The hash covers the file from its first byte.
    finished_hash = pelk::to_hex(file_hash.finish());
    report_event("finish", ft_audit::kind_record, false);
    file_hash.reset();
}

void transfer_impl::report_file_start() {
    if (hold_reports) {
        start_held = true;
        return;
    }
    (void)set_text("progress.file", target_path(), 0);
    report_event("start", ft_audit::kind_event, false);
    report_event("start", ft_audit::kind_record, false);
}

void transfer_impl::flush_held_reports() {
    // Both flags go first: the reports made here come back through here.
    const bool start = std::exchange(start_held, false);
    if (std::exchange(finish_held, false)) {
        finished_hash = pelk::to_hex(finished_data.finish());
        finished_data.reset();
        // Reported with its own count and name: the next file's may be set.
        const uint64_t current = std::exchange(file_bytes, held_file_bytes);
        finish_held_source = &held_source;
        report_event("finish", ft_audit::kind_record, false);
        finish_held_source = nullptr;
        file_bytes = current;
    }
    if (start) {
        const bool held = std::exchange(hold_reports, false);
        report_file_start();
        hold_reports = held;
    }
}

void transfer_impl::report_done() {
    if (events_closed) return;
    report_event("done", ft_audit::kind_event, false);
    report_event("done", ft_audit::kind_record, false);
    audit = {};
    events_closed = true;
}

void transfer_impl::report_cancel(bool by_peer) {
    if (events_closed) return;
    report_event("cancel", ft_audit::kind_event, by_peer);
    report_event("cancel", ft_audit::kind_record, by_peer);
    events_closed = true;
    audit = {};
}

// --- closing a received file --------------------------------------------------

ft::step<bool> transfer_impl::close_recv_file() {
    if (!file || !file->is_open()) co_return true;
    log("CloseRecvFile " + target_path());
    // Every write went to the file as it came: a failed one aborted then.
    // A file received into a working folder is known by what it is: only
    // such a file is ever removed from there.
    if (struct stat st {}; transfer_type == ft::transfer_simple && ::fstat(file->fd(), &st) == 0)
        received_files.insert(ft::id_of(st));
    file.reset();
    report_finish();
    if (file_bytes != header_size) {
        // A short file is never put in place of the target.
        log("failed - received " + std::to_string(file_bytes) + " of " + std::to_string(header_size) + " bytes");
        (void)ft::unlink_beneath(destination_dir, part_name, nullptr, &folders);
        co_return false;
    }
    if (cancelled) {
        (void)ft::unlink_beneath(destination_dir, part_name, nullptr, &folders);
        co_return true;
    }
    if (transfer_type == ft::transfer_sync) co_return close_sync_file();
    std::string name = current_name;
    if (transfer_type == ft::transfer_manager && ft::exists_beneath(destination_dir, current_name, &folders)) {
        switch (co_await ask_file_exists()) {
        case conflict_save: {
            const std::string dir = ft::dir_part(current_name);
            const std::string free_name = find_free_name(ft::dir_part(target_path()), ft::name_part(current_name));
            name = dir == "." ? free_name : dir + "/" + free_name;
            break;
        }
        case conflict_replace: break;  // the move replaces the target in one step
        default:
            cancel_once(remote_initiated);
            send_ack_abort(ft::reason_user_abort);
            (void)ft::unlink_beneath(destination_dir, part_name, nullptr, &folders);
            co_return true;
        }
    }
    std::string error;
    if (!ft::rename_beneath(destination_dir, part_name, name, &error, &folders)) {
        log("Failed to move file " + target_path() + " (" + error + ")");
        (void)ft::unlink_beneath(destination_dir, part_name, nullptr, &folders);
        co_return false;
    }
    co_return true;
}

ft::step<transfer_impl::conflict_action> transfer_impl::ask_file_exists() {
    plugin::tr_context context(plugin::get_translator(), "file_transfer");
    context.arguments.get_or_create("%1%").set_string() = current_name;
    context.arguments.get_or_create("buttons").set_string() = "yes|no|cancel";
    (void)context.translate(
        "text", "[]The destination directory already has a file named \"<_arg _T=\"filename\">%1%</_arg>\".");
    (void)ft::dialog_title(context, "yes", "Save");
    (void)ft::dialog_title(context, "no", "Replace");
    const std::string act =
        (co_await ask_host(remote_initiated ? "message.remote" : "message.async", context.arguments))
            .get_string_at("action");
    if (act == "yes") co_return conflict_save;
    if (act == "no") co_return conflict_replace;
    if (act != "cancel") ft_log.log("invalid response");
    co_return conflict_cancel;
}

// --- the end --------------------------------------------------------------------

ft::step<> transfer_impl::finalize() {
    // The transfer completes on every way out of this step, a failure too:
    // else it would keep its place and its state for good.
    struct complete_at_end {
        transfer_impl& t;
        ~complete_at_end() {
            try {
                t.complete();
            } catch (...) {
            }
        }
    } end{*this};
    (void)set_int("progress.done", bytes_done, 0);
    if (is_sender || destination_dir.empty()) co_return;
    (void)set_text("status", "finalize", 0);
    if (!co_await close_recv_file()) file_failed = true;
    // The finishing moves and the clean-up walk what they move.
    folders.clear();
    // Every end, a cancel or an abort too: the records so far are kept.
    sync_lists.flush();
    if (ft::flags::confirm_before_transfer.get() && transfer_type == ft::transfer_simple) {
        std::string answer;
        try {
            answer = (co_await answer_of(confirmation)).get_string_at("action");
        } catch (const pelk::exception&) {
        }
        if (answer != "save") cancel_once(false);
    }
    co_await finish_receive();
}

ft::step<bool> transfer_impl::move_working_folder(std::string work, std::string& moved) {
    // The destination the user chose, and the working folder the transfer
    // made there: that one only, never what may have taken its name.
    const auto made = std::find_if(working_dirs.begin(), working_dirs.end(),
                                   [&](const working_dir& w) { return w.path == work; });
    std::string failure;
    ft::held_folder::ref from, to;
    if (made == working_dirs.end()) failure = "not a working folder";
    else if (!(from = ft::held_folder::open_root(work, false, &made->id, failure))) failure = work + ": " + failure;
    else if (!(to = ft::held_folder::open_root(destination_dir, true, nullptr, failure))) failure = destination_dir + ": " + failure;
    if (!failure.empty()) {
        log("Failed to move " + work + " (" + failure + ")");
        co_return false;
    }
    co_return co_await merge_into(from, to, "", moved);
}

ft::step<bool> transfer_impl::merge_into(ft::held_folder::ref from_top, ft::held_folder::ref to_top, std::string below_top,
                                         std::string& moved) {
    // The folders being merged, deepest last, each with the names still to
    // move: a stack of its own, so that the depth a peer sends never meets
    // the thread's. A folder the moves made gets its own mode and times
    // once it is full.
    struct level {
        ft::held_folder::ref from_dir, to_dir;
        std::string below;
        std::optional<struct stat> made_from;
        std::string target;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<level> levels;
    std::string failure;
    const auto fail = [&](const std::string& what) {
        log("Failed to move file " + what + " (" + failure + ")");
        return false;
    };
    // Both folders by descriptor, the target checked in its place before
    // anything goes into it: a folder swapped for a link (or for another
    // folder) meanwhile stops the pass. In use for one entry's steps only,
    // never across a question or the merge of a folder below: however deep
    // the tree, the moves hold no more than the bound of held folders.
    ft::held_folder::use from, to;
    const auto reach = [&](const ft::held_folder::ref& from_dir, const ft::held_folder::ref& to_dir) {
        failure.clear();
        if (!(from = from_dir->fd(failure)) || !(to = to_dir->fd(failure))) return false;
        if (to_dir->in_place(failure)) return true;
        if (failure.empty()) failure = to_dir->path() + " is not the folder it was";
        return false;
    };
    const auto enter = [&](level l) {
        if (!reach(l.from_dir, l.to_dir) || !ft::entry_names(from.fd(), l.names, failure)) {
            // The uses name l's folders, which may go with l.
            from.reset();
            to.reset();
            return fail(l.from_dir->path());
        }
        levels.push_back(std::move(l));
        return true;
    };
    if (!enter({from_top, to_top, below_top, std::nullopt, {}, {}, 0})) co_return false;
    while (!levels.empty()) {
        if (levels.back().next == levels.back().names.size()) {
            const level done = std::move(levels.back());
            levels.pop_back();
            from.reset();
            to.reset();
            if (done.made_from) {
                const struct timespec times[2] = {done.made_from->st_atim, done.made_from->st_mtim};
                if (const auto made_fd = done.to_dir->fd(failure)) {
                    (void)::fchmod(made_fd.fd(), done.made_from->st_mode & 07777);
                    (void)::futimens(made_fd.fd(), times);
                }
                moved = done.target;
            }
            continue;
        }
        level& at = levels.back();
        const ft::held_folder::ref from_dir = at.from_dir, to_dir = at.to_dir;
        const std::string below = at.below;
        const std::string name = at.names[at.next++];
        const std::string source = from_dir->path() + "/" + name;
        const std::string target = to_dir->path() + "/" + name;
        if (!reach(from_dir, to_dir)) co_return fail(source);
        const auto src = ft::stat_at(from.fd(), name);
        if (!src) {
            failure = std::strerror(errno);
            co_return fail(source);
        }
        // A folder goes entry by entry: into a folder of the same name, or
        // into one made for it where there is none.
        if (S_ISDIR(src->st_mode)) {
            // The user's alone while it fills; its own mode once it is full.
            const bool made = ::mkdirat(to.fd(), name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                failure = std::strerror(errno);
                co_return fail(source);
            }
            int error = 0;
            ft::held_folder::ref into = ft::held_folder::open_below(to_dir, name, failure, &error);
            if (made) {
                // Made just now: empty and this process's, or it was
                // swapped before it could be opened.
                std::string look;
                if (!into || !into->fresh(look)) {
                    if (into && look.empty()) {
                        failure = target + " was swapped as it was made";
                        co_return fail(source);
                    }
                    if (into) failure = look;
                    // Made here, though it could not be checked: still the
                    // transfer's to take back (only ever while empty).
                    if (const auto st = ft::stat_at(to.fd(), name);
                        st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid())
                        moves_made.push_back({from_dir, to_dir, name, name, move_made::made_folder, ft::id_of(*st), {}, {}});
                    co_return fail(source);
                }
                moves_made.push_back({from_dir, to_dir, name, name, move_made::made_folder, into->id(), {}, {}});
            } else if (!into && error != ELOOP && error != ENOTDIR) {
                co_return fail(source);
            }
            // Where the name is taken by anything but a folder, the entry
            // meets it as a file would.
            if (into) {
                const ft::held_folder::ref inner = ft::held_folder::open_below(from_dir, name, failure);
                if (inner && inner->id() != ft::id_of(*src)) failure = source + " is not the folder it was";
                if (!inner || inner->id() != ft::id_of(*src)) co_return fail(source);
                from.reset();
                to.reset();
                level next{inner, into, below + name + "/", std::nullopt, {}, {}, 0};
                if (made) {
                    next.made_from = *src;
                    next.target = target;
                }
                if (!enter(std::move(next))) co_return false;
                continue;
            }
        }
        // Another file system (a folder mounted in the destination): a
        // rename cannot cross to it, a copy of the entry goes in its place
        // instead, with the same step (flags) on the target's side. The
        // received one stays in the working folder until the end. 0 when
        // it is in place; else errno, failure set.
        std::optional<ft::file_copy> copy;
        const auto copy_in = [&](const std::string& to_name, unsigned flags) {
            copy.reset();
            if (!S_ISREG(src->st_mode)) {
                failure = "not a file, and on another file system";
                return EXDEV;
            }
            auto made = ft::copy_file_into(from.fd(), name, *src, to.fd(), failure);
            if (!made) return EIO;
            if (::renameat2(to.fd(), made->name.c_str(), to.fd(), to_name.c_str(), flags) != 0) {
                const int error = errno;
                ft::remove_copy(to.fd(), *made);
                failure = std::strerror(error);
                return error;
            }
            copy = std::move(made);
            return 0;
        };
        // Never over an entry of the user's unless the user said so, even
        // one made meanwhile.
        const auto place = [&](const std::string& to_name) {
            if (::renameat2(from.fd(), name.c_str(), to.fd(), to_name.c_str(), RENAME_NOREPLACE) == 0) {
                moves_made.push_back({from_dir, to_dir, name, to_name, move_made::moved, ft::id_of(*src), {}, {}});
                return 0;
            }
            const int error = errno;
            failure = std::strerror(error);
            if (error != EXDEV) return error;
            if (const int copied = copy_in(to_name, RENAME_NOREPLACE); copied != 0) return copied;
            moves_made.push_back({from_dir, to_dir, name, to_name, move_made::copied, copy->id, {}, ft::id_of(*src)});
            return 0;
        };
        if (const int error = place(name); error == 0) {
            moved = target;
            continue;
        } else if (error != EEXIST) {
            co_return fail(source);
        }
        from.reset();
        to.reset();
        const int32_t choice = move_choice >= 0 ? move_choice : co_await ask_move_conflict(target);
        if (choice == move_cancel) co_return false;
        // The answer took its time: the folders are checked again.
        if (!reach(from_dir, to_dir)) co_return fail(source);
        if (choice == move_replace) {
            // One exchange: the user's entry is never left deleted or
            // emptied when the move fails, and comes back if the transfer is
            // cancelled before its end. A folder is not replaced this way.
            const auto now = ft::stat_at(to.fd(), name);
            int error = !now ? errno : S_ISDIR(now->st_mode) || S_ISDIR(src->st_mode) ? EISDIR : 0;
            if (error == 0) {
                if (::renameat2(from.fd(), name.c_str(), to.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
                    // What came out is the user's: the working folder is this
                    // transfer's alone.
                    const auto users = ft::stat_at(from.fd(), name);
                    moves_made.push_back({from_dir, to_dir, name, name, move_made::exchanged, ft::id_of(*src),
                                          users ? ft::id_of(*users) : ft::entry_id{}, {}});
                } else if (errno == EXDEV) {
                    // The copy is exchanged with the user's entry, which
                    // waits under the copy's name beside it until the end.
                    error = copy_in(name, RENAME_EXCHANGE);
                    const bool exchanged = error == 0;
                    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) error = copy_in(name, 0);
                    if (exchanged) {
                        const auto users = ft::stat_at(to.fd(), copy->name);
                        moves_made.push_back({to_dir, to_dir, copy->name, name, move_made::exchanged, copy->id,
                                              users ? ft::id_of(*users) : ft::entry_id{}, ft::id_of(*src)});
                    } else if (error == 0) {
                        moves_made.push_back(
                            {from_dir, to_dir, name, name, move_made::replaced, copy->id, {}, ft::id_of(*src)});
                    }
                } else if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
                           ::renameat(from.fd(), name.c_str(), to.fd(), name.c_str()) == 0) {
                    // A file system without exchange: replaced for good.
                    moves_made.push_back({from_dir, to_dir, name, name, move_made::replaced, ft::id_of(*src), {}, {}});
                } else {
                    error = errno;
                }
            }
            if (error != 0) {
                if (failure.empty()) failure = std::strerror(error);
                co_return fail(source);
            }
            moved = target;
            continue;
        }
        int error = EEXIST;
        for (int attempt = 0; attempt < 10 && error == EEXIST; ++attempt) {
            const std::string free_name = ft::free_name_at(to.fd(), name);
            error = place(free_name);
            if (error == 0) {
                renamed.push_back(below + free_name);
                moved = to_dir->path() + "/" + free_name;
            }
        }
        if (error != 0) {
            if (error == EEXIST) failure = "no free name";
            co_return fail(source);
        }
    }
    co_return true;
}

void transfer_impl::undo_moves() {
    // Latest first: an entry goes back before the folder it was moved into.
    for (auto it = moves_made.rbegin(); it != moves_made.rend(); ++it) (void)take_back_for(*it);
    moves_made.clear();
    renamed.clear();
}

bool transfer_impl::take_back_for(const move_made& m) {
    const std::string target = m.to_dir->path() + "/" + m.to_name;
    std::string failure;
    // Each folder by the descriptor the move used, or reached again and
    // checked to be that folder.
    const ft::held_folder::use to_held = m.to_dir->fd(failure);
    const ft::held_folder::use from_held =
        m.how == move_made::made_folder ? ft::held_folder::use() : m.from_dir->fd(failure);
    const int to = to_held.fd(), from = from_held.fd();
    const auto holds = [](int dir, const std::string& name, const ft::entry_id& id) {
        const auto st = dir >= 0 ? ft::stat_at(dir, name) : std::nullopt;
        return st && ft::id_of(*st) == id;
    };
    const auto not_taken = [&](const std::string& why) {
        log("Not taken back: " + target + " (" + why + ")");
        return false;
    };
    switch (m.how) {
    case move_made::replaced:
        return true;  // the user's entry is gone: the received one stays in its place
    case move_made::made_folder:
        // Its entries went back first; what is left in it is the user's,
        // and a folder in use stays.
        if (!holds(to, m.to_name, m.entry)) return not_taken(failure.empty() ? "not the folder made" : failure);
        if (::unlinkat(to, m.to_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST)
            return not_taken(std::strerror(errno));
        return true;
    case move_made::exchanged: {
        if (!holds(from, m.from_name, m.user)) return not_taken("the entry it replaced is not where it was");
        // The user's entry back in its place, the received one with the
        // working folder; where the received one has gone (the user moved
        // it), the user's goes back alone.
        if (holds(to, m.to_name, m.entry) &&
            ::renameat2(from, m.from_name.c_str(), to, m.to_name.c_str(), RENAME_EXCHANGE) == 0) {
            // A copy goes: the received one it was made of is in the working folder.
            if (m.left != ft::entry_id{} && holds(from, m.from_name, m.entry))
                (void)::unlinkat(from, m.from_name.c_str(), 0);
            return true;
        }
        keep_users_entry(m, from, to);
        return false;
    }
    case move_made::copied:
        if (!holds(to, m.to_name, m.entry)) return not_taken(failure.empty() ? "no longer the received entry" : failure);
        if (::unlinkat(to, m.to_name.c_str(), 0) != 0) return not_taken(std::strerror(errno));
        return true;
    case move_made::moved:
        break;
    }
    if (from < 0 || to < 0) return not_taken(failure);
    // Only what is still the transfer's: a file the user saved over it is
    // the user's.
    if (!holds(to, m.to_name, m.entry)) return not_taken("no longer the received entry");
    if (::renameat2(to, m.to_name.c_str(), from, m.from_name.c_str(), RENAME_NOREPLACE) != 0)
        return not_taken(std::strerror(errno));
    // The user's entry may have taken its place between the look and the
    // move: that one goes back.
    if (const auto arrived = ft::stat_at(from, m.from_name); arrived && ft::id_of(*arrived) != m.entry) {
        keep_users_entry(m, from, to);
        return false;
    }
    return true;
}

void transfer_impl::keep_users_entry(const move_made& m, int from, int to) {
    const std::string source = m.from_dir->path() + "/" + m.from_name;
    // Its own place when that is free; else beside it, named so. Never
    // deleted with the working folder.
    if (to >= 0 && ::renameat2(from, m.from_name.c_str(), to, m.to_name.c_str(), RENAME_NOREPLACE) == 0) {
        log("Put back " + m.to_dir->path() + "/" + m.to_name);
        return;
    }
    std::string failure;
    int beside = to;
    ft::held_folder::ref root = m.to_dir;
    ft::held_folder::use held;
    while (beside < 0 && root->parent()) {
        root = root->parent();
        held = root->fd(failure);
        beside = held.fd();
    }
    for (int attempt = 0; beside >= 0 && attempt < 10; ++attempt) {
        const std::string kept = ft::kept_name_at(beside, m.to_name);
        if (::renameat2(from, m.from_name.c_str(), beside, kept.c_str(), RENAME_NOREPLACE) == 0) {
            log("Kept " + source + " as " + root->path() + "/" + kept);
            return;
        }
        if (errno != EEXIST) break;
    }
    log("Left " + source + " in the working folder");
}

void transfer_impl::commit_moves() {
    // What is left in the working folders: the entries the received ones
    // replaced, and emptied folders.
    std::set<ft::entry_id> replaced;
    for (const auto& m : moves_made) {
        if (m.how == move_made::exchanged) replaced.insert(m.user);
        if (m.left == ft::entry_id{}) continue;
        // Copied: the received one is done with, and a replaced entry of
        // the user's waits beside the copy, not in a working folder.
        replaced.insert(m.left);
        if (m.how != move_made::exchanged) continue;
        std::string failure;
        if (const ft::held_folder::use at = m.from_dir->fd(failure))
            if (const auto st = ft::stat_at(at.fd(), m.from_name); st && ft::id_of(*st) == m.user)
                (void)::unlinkat(at.fd(), m.from_name.c_str(), 0);
    }
    moves_made.clear();
    clean_working_dirs(replaced);
}

void transfer_impl::clean_working_dirs(const std::set<ft::entry_id>& discard) {
    std::set<ft::entry_id> gone = received_files;
    gone.insert(discard.begin(), discard.end());
    for (const auto& w : working_dirs) {
        std::string failure;
        const auto dir = ft::held_folder::open_root(w.path, false, &w.id, failure);
        if (!dir) {
            log("Left " + w.path + " (" + failure + ")");
            continue;
        }
        std::vector<std::string> kept;
        ft::clear_folder(dir, gone, kept);
        for (const auto& k : kept) log("Left " + k + " in the working folder");
        if (!kept.empty()) continue;
        // Emptied: the folder itself, by its parent, when the name is still its.
        const auto parent = ft::held_folder::open_root(ft::dir_part(w.path), true, nullptr, failure);
        const ft::held_folder::use at = parent ? parent->fd(failure) : ft::held_folder::use();
        const auto st = at ? ft::stat_at(at.fd(), ft::name_part(w.path)) : std::nullopt;
        if (st && ft::id_of(*st) == w.id) (void)::unlinkat(at.fd(), ft::name_part(w.path).c_str(), AT_REMOVEDIR);
    }
}

ft::step<int32_t> transfer_impl::ask_move_conflict(std::string target) {
    veskjson::element object;
    object.get_or_create("text").set_string() =
        "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want to Replace existing file or "
        "Save with new file name ?";
    object.get_or_create("file_name").set_string() = target;
    object.get_or_create("checkbox").set_string() = "Do this for all conflicts";
    object.get_or_create("expecting").set_string() = "replace|save|cancel";
    object.get_or_create("transfer_id").set_string() = ft::transfer_state_name(number);
    veskjson::element answer;
    std::string failure;
    try {
        answer = co_await answer_of(session->ask_async("retry_file_move", object));
    } catch (const pelk::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // No answer: the pass stops, as on cancel.
        log("retry_file_move failed: " + failure);
        co_return move_cancel;
    }
    // Only string members count; anything but "cancel" or "replace" saves.
    const veskjson::element* action = answer.find("action");
    const veskjson::element* checkbox = answer.find("checkbox");
    std::string act, check;
    if (action) (void)action->get_string(act);
    if (checkbox) (void)checkbox->get_string(check);
    const int32_t choice = act == "cancel" ? move_cancel : act == "replace" ? move_replace : move_save;
    if (check == "true") move_choice = choice;
    co_return choice;
}

ft::step<> transfer_impl::transfer_done_dialog() {
    if (is_sender || cancelled) co_return;
    veskjson::element object;
    object.get_or_create("expecting").set_string() = "map(action(open|cancel)&|destination(dest path))";
    const veskjson::element answer = co_await ask_host("transfer_done", object);
    const std::string act = answer.get_string_at("action");
    if (act == "cancel") cancel_once(false);
    bool found = false;
    const std::string dest = answer.get_string_at("destination", &found);
    if (found) new_destination = dest;
    if (cancelled) co_return;
    (void)co_await apply_new_destination();
    std::string open_path = destination_dir;
    if (transfer_type == ft::transfer_simple) {
        if (!ft::name_part(destination_dir).empty()) destination_dir = ft::dir_part(destination_dir);
        move_choice = -1;
        bool moved_all = true;
        for (const auto& folder : destination_folders) {
            if (folder == destination_dir) continue;
            std::string moved;
            if (!co_await move_working_folder(folder, moved)) {
                moved_all = false;
                break;
            }
            if (!moved.empty()) {
                open_path = moved;
                (void)set_text("progress.file", moved, 0);
            }
            (void)set_text("destination", destination_dir, 0);
        }
        if (moved_all && !renamed.empty()) {
            std::string list;
            for (const auto& name : renamed) list += name + "</br>";
            veskjson::element notice;
            notice.get_or_create("text").set_string() =
                "Destination file already exists.</br></br>Saving to new file name:<_arg _T=\"changed\">%1</_arg>.";
            notice.get_or_create("%1").set_string() = list;
            notice.get_or_create("expecting").set_string() = "";
            (void)co_await ask_host("transfer_done_saved", notice);
        }
        // A move that failed, or a cancel at a question of the moves or
        // after them: nothing of the transfer stays saved.
        if (!moved_all || cancelled) {
            if (!moved_all) file_failed = true;
            cancel_once(false);
            undo_moves();
            co_return;
        }
        commit_moves();
    }
    if (act == "open") ft::xdg_open(open_path);
}

ft::step<> transfer_impl::finish_receive() {
    co_await transfer_done_dialog();
    if (cancelled && part_opened && file) {
        file.reset();
        (void)ft::unlink_beneath(destination_dir, part_name, nullptr, &folders);
    }
    if (cancelled) restore_backup();
    // A cancelled simple transfer leaves nothing of its own in its working
    // folders; what is not its own stays.
    if (cancelled && transfer_type == ft::transfer_simple) clean_working_dirs({});
    ft::done_fields done;
    done.status = cancelled || file_failed ? 2 : 1;
    done.local_close = !closed_by_peer;
    outcome_told = true;
    session->send(ft::build_done(wire_id, done));
    try {
        veskjson::element name;
        name.set_string() = ft::transfer_state_name(number);
        // Told even after the channel has closed; only the wait ends with it.
        (void)co_await answer_of(session->file_transfer_node().call("transfer_done_saved_", name, 0));
    } catch (const pelk::exception&) {
    }
}

void transfer_impl::complete() {
    if (completed) return;
    publish_options();
    completed = true;
    // All of a transfer that went through is done: its size becomes what it
    // came to (the start's was an estimate, folders counted, files read as
    // they were then).
    if (!cancelled && !file_failed) (void)set_int("progress.size", bytes_done, 0);
    give_back_receiving_place();
    session->transfer_finished(pelk::refc_obj<ft::transfer_ifc>(this));
    (void)set_text("status", "done", 0);
    // A receive that lost a file is not reported as done.
    if (!is_sender && !cancelled && !file_failed) report_done();
    try {
        veskjson::element object;
        object.get_or_create("transfer_id").set_string() = key;
        (void)session->file_transfer_node().call("transfer_completed_notify", object, 0);
    } catch (const pelk::exception&) {
    }
    file.reset();
    folders.clear();
    // Nothing is compressed, inflated or held for a finished transfer.
    compressor.release();
    decompressor.reset();
    held_data.clear();
    std::deque<std::string>().swap(file_list);
    ahead.clear();
    header_answers.clear();
    active_flag.detach();
    // Without a host nobody will ask for the clear.
    if (!session->host_session()) clear_step();
}

} // namespace ft_impl
