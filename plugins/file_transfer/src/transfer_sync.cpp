// The receiving side of a sync transfer: the check at a file's header, the
// content comparison, and the close that keeps a copy of a changed local
// file before the received one takes its place.

#include "pelk/exception.h"
#include "pelk/strings.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace ft_impl {

bool transfer_impl::sync_skip_unchanged(bool& same_kind) {
    const int64_t before = bytes_done;
    if (ft::check_sync_status(target_path(), sync_header, same_kind, bytes_done, sync_lists) != ft::sync_identical)
        return false;
    log("Skip " + target_path());
    record_sync_file();
    hold_data = true;
    send_ack_abort(ft::reason_skip_file);
    {
        pelk::scoped_lock hold(mutex);
        payload_meter.add_sample(bytes_done - before, now_ms());
    }
    (void)set_int("progress.done", bytes_done, 0);
    return true;
}

void transfer_impl::files_same() {
    log("Files same - marking it so");
    file.reset();
    (void)ft::unlink_beneath(destination_dir, part_name);
    part_opened = false;
    if (apply_header_time()) record_sync_file();
}

void transfer_impl::sync_compare_reply(const std::string& peer_digest) {
    std::string mine;
    ft::file local;
    if (local.open_beneath(destination_dir, current_name, ft::mode_read, nullptr, this))
        // A byte past the announced size tells a longer file apart, however
        // long it is or grows.
        mine = file_md5(local, 0, header_size + 1);
    local.close();
    if (stop_hashing) return;  // cancelled meanwhile
    if (!peer_digest.empty() && mine == peer_digest) {
        held_data.clear();
        hold_data = true;  // the sender's rest of the file, if any, is dropped
        files_same();
        bytes_done += static_cast<int64_t>(header_size);
        {
            pelk::scoped_lock hold(mutex);
            payload_meter.add_sample(static_cast<int64_t>(header_size), now_ms());
        }
        send_ack_abort(ft::reason_skip_file);
        (void)set_int("progress.done", bytes_done, 0);
        return;
    }
    const netbuf held = held_data.take();
    if (!held.empty() && !write_data(held)) return;
    send_ack_abort(ft::reason_ok);
}

bool transfer_impl::apply_header_time() {
    try {
        const ft::sync_fields h = ft::parse_sync_record(sync_header);
        const std::string target = target_path();
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const struct timespec times[2] = {st.st_atim, {static_cast<time_t>(h.modification_time), 0}};
        return ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const pelk::exception&) {
        return false;
    }
}

void transfer_impl::record_sync_file() { sync_lists.write_sync_record(target_path(), sync_header); }

bool transfer_impl::close_sync_file() {
    const std::string target = target_path();
    bool same_kind = false;
    int64_t ignored = 0;
    const int status = ft::check_sync_status(target, sync_header, same_kind, ignored, sync_lists);
    log("fixing file - CheckSyncFileStatus " + std::to_string(status));
    if (status == ft::sync_backup) {
        const std::string dir = ft::dir_part(current_name);
        const std::string free_name = find_free_name(ft::dir_part(target), ft::name_part(current_name));
        const std::string backup = dir == "." ? free_name : dir + "/" + free_name;
        std::string error;
        if (!ft::rename_beneath(destination_dir, current_name, backup, &error)) {
            // The part stays, so a later sync can continue it.
            log("Failed to backup file " + target + " (" + error + ")");
            return false;
        }
        backup_path = backup;
        backup_of = current_name;
    }
    std::string error;
    if (!ft::rename_beneath(destination_dir, part_name, current_name, &error)) {
        log("Failed to move file " + target + " (" + error + ")");
        (void)ft::unlink_beneath(destination_dir, part_name);
        restore_backup();
        return false;
    }
    (void)apply_header_time();
    record_sync_file();
    // The copy of the old file is the user's now.
    backup_path.clear();
    backup_of.clear();
    return true;
}

void transfer_impl::restore_backup() {
    if (backup_path.empty()) return;
    // Only onto the name it was made from, and only while nothing is there.
    if (!ft::exists_beneath(destination_dir, backup_of)) {
        std::string error;
        if (!ft::rename_beneath(destination_dir, backup_path, backup_of, &error))
            log("Failed to restore backup " + backup_path + " (" + error + ")");
    }
    backup_path.clear();
    backup_of.clear();
}

} // namespace ft_impl
