#include "plugins/file_transfer/src/sync_list.h"

#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/packet.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace ft {

namespace {

// Lists are read in pieces of this size.
constexpr int32_t read_piece = 8192;

[[noreturn]] void parse_error() { throw pelk::exception(pelk::packet_parse_error); }

std::string name_part(const std::string& target) {
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

} // namespace

netbuf build_sync_record(const sync_fields& fields) {
    netbuf record;
    pelk::netbuf_push_int64(record, fields.directory);
    pelk::netbuf_push_int64(record, fields.change_time);
    pelk::netbuf_push_int64(record, fields.modification_time);
    pelk::netbuf_push_uint64(record, fields.size);
    return record;
}

sync_fields parse_sync_record(const netbuf& record) {
    netbuf copy(record);
    sync_fields f;
    uint64_t size = 0;
    long long value = 0;
    pelk::netbuf_pop_uint64(copy, size);
    f.size = size;
    pelk::netbuf_pop_int64(copy, value);
    f.modification_time = value;
    pelk::netbuf_pop_int64(copy, value);
    f.change_time = value;
    pelk::netbuf_pop_int64(copy, value);
    f.directory = value;
    return f;
}

netbuf build_sync_list(const sync_list& list) {
    netbuf packet;
    for (const auto& [name, record] : list) {
        pelk::netbuf_push_string(packet, name);
        pelk::netbuf_push_netbuf(packet, record);
    }
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(list.size()));
    return packet;
}

sync_list parse_sync_list(netbuf packet) {
    if (packet.size() > sync_list_max_bytes) parse_error();
    uint64_t count = 0;
    pelk::netbuf_pop_size(packet, count);
    sync_list list;
    // Every entry takes at least two bytes, so a false count runs out of
    // bytes long before it can cost anything.
    for (uint64_t i = 0; i < count; ++i) {
        netbuf record;
        std::string name;
        pelk::netbuf_pop_netbuf(packet, record);
        pelk::netbuf_pop_string(packet, name);
        list.emplace(std::move(name), std::move(record));  // the first popped stays
    }
    // This side writes the list whole; bytes before the first entry mean
    // the file is not one of ours.
    if (!packet.empty()) parse_error();
    return list;
}

std::string sync_list_path(const std::string& target) {
    static std::mutex mutex;
    static std::string last_target;
    static std::string last_path;
    std::lock_guard lock(mutex);
    if (last_path.empty() || target != last_target) {
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
        last_target = target;
        last_path = folder + "/" + sync_list_file_name;
    }
    return last_path;
}

namespace {

std::atomic<detail::sync_list_write_hook> write_hook{nullptr};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool same_bytes(const netbuf& a, const netbuf& b) {
    return a.size() == b.size() && netbuf(a).to_string() == netbuf(b).to_string();
}

} // namespace

void detail::set_sync_list_write_hook(sync_list_write_hook hook) { write_hook.store(hook); }

sync_list sync_lists::load(const std::string& list_path, file_identity& seen) {
    seen = {};
    try {
        pelk::file f(list_path, pelk::file::read, false);
        if (!f.is_open()) return {};
        struct stat st {};
        if (::fstat(::fileno(f.stream()), &st) == 0) seen = identity_of(st);
        netbuf bytes;
        while (f.read_into(bytes, read_piece)) {
            if (bytes.size() > sync_list_max_bytes) return {};
        }
        return parse_sync_list(std::move(bytes));
    } catch (const pelk::exception&) {
        return {};
    }
}

sync_lists::file_identity sync_lists::identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

sync_lists::file_identity sync_lists::identity_of(const std::string& list_path) {
    struct stat st {};
    return ::stat(list_path.c_str(), &st) == 0 ? identity_of(st) : file_identity{};
}

sync_list load_sync_list(const std::string& list_path) {
    sync_lists::file_identity ignored;
    return sync_lists::load(list_path, ignored);
}

bool store_sync_list(const std::string& list_path, const sync_list& list, std::string& error) {
    try {
        const netbuf packet = build_sync_list(list);
        pelk::replacement_file f(list_path);
        if (const detail::sync_list_write_hook hook = write_hook.load()) {
            const int32_t half = packet.size() / 2;
            f.write_netbuf(netbuf(packet, 0, half));
            hook(list_path);
            f.write_netbuf(netbuf(packet, half, packet.size() - half));
        } else {
            f.write_netbuf(packet);
        }
        f.commit();
        return true;
    } catch (const pelk::exception& e) {
        error = e.what();
        return false;
    }
}

sync_lists::sync_lists(failure on_failure, clock now)
    : on_failure_(std::move(on_failure)), now_(now ? std::move(now) : clock(&steady_ms)) {}

sync_lists::~sync_lists() {
    try {
        flush();
    } catch (...) {
    }
}

sync_lists::folder& sync_lists::folder_for(const std::string& list_path) {
    auto found = folders_.find(list_path);
    if (found == folders_.end()) {
        folder f;
        f.list = load(list_path, f.seen);
        f.last_write_ms = now_();
        found = folders_.emplace(list_path, std::move(f)).first;
    }
    found->second.last_use = ++uses_;
    return found->second;
}

netbuf sync_lists::sync_record_for(const std::string& target) {
    const folder& f = folder_for(sync_list_path(target));
    const auto found = f.list.find(name_part(target));
    netbuf record = found == f.list.end() ? netbuf() : found->second;
    let_go_of_old_folders();
    return record;
}

void sync_lists::write_sync_record(const std::string& target, const netbuf& header) {
    const std::string path = sync_list_path(target);
    const int64_t now = now_();
    if (path != current_) {
        // Leaving a folder may mean its last file is in: written now, unless
        // it was within the second.
        const auto left = folders_.find(current_);
        if (left != folders_.end() && left->second.dirty &&
            (!left->second.written || now - left->second.last_write_ms >= 1000))
            write(left->first, left->second);
        current_ = path;
    }
    folder& f = folder_for(path);
    f.last_target = target;
    const std::string name = name_part(target);
    const auto found = f.list.find(name);
    if (found == f.list.end() || !same_bytes(found->second, header)) {
        f.list[name] = header;
        f.ours[name] = header;
        f.dirty = true;
    }
    for (auto& [list_path, g] : folders_)
        if (g.dirty && now - g.last_write_ms >= 1000) write(list_path, g);
    let_go_of_old_folders();
}

void sync_lists::flush() {
    for (auto& [list_path, f] : folders_)
        if (f.dirty) write(list_path, f);
}

void sync_lists::write(const std::string& list_path, folder& f) {
    f.last_write_ms = now_();
    // Another transfer into the folder may have written the list since: its
    // records stay, with this transfer's over them.
    if (identity_of(list_path) != f.seen) {
        for (auto& [name, record] : load(list_path, f.seen))
            if (f.ours.find(name) == f.ours.end()) f.list[name] = std::move(record);
    }
    std::string error;
    if (!store_sync_list(list_path, f.list, error)) {
        // Still changed: tried again a second later, or at the end.
        if (on_failure_) on_failure_(f.last_target, error);
        return;
    }
    f.seen = identity_of(list_path);
    f.dirty = false;
    f.written = true;
    ++writes_;
}

void sync_lists::let_go_of_old_folders() {
    while (folders_.size() > kept_folders + 1) {
        auto oldest = folders_.end();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (!it->second.dirty && it->first != current_ &&
                (oldest == folders_.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        if (oldest == folders_.end()) return;
        folders_.erase(oldest);
    }
}

int check_sync_status(const std::string& target, const netbuf& header, bool& same_kind, int64_t& done,
                      sync_lists& lists) {
    same_kind = false;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return sync_overwrite;  // missing: simply received
    const int64_t local_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    const uint64_t local_size = static_cast<uint64_t>(st.st_size);
    const int64_t local_mtime = st.st_mtime;
    try {
        const sync_fields h = parse_sync_record(header);
        if (h.size == local_size && (h.directory & 1) == local_dir) {
            same_kind = true;
            if (h.modification_time == local_mtime) {
                done += static_cast<int64_t>(local_size);
                return sync_identical;
            }
        }
        const netbuf record = lists.sync_record_for(target);
        if (record.empty()) return sync_backup;
        const sync_fields r = parse_sync_record(record);
        const bool unchanged = r.size == local_size && (r.directory & 1) == local_dir && r.change_time == 0 &&
                               r.modification_time == local_mtime;
        return unchanged ? sync_overwrite : sync_backup;
    } catch (const pelk::exception&) {
        // The local file exists: keep a copy rather than lose it.
        return sync_backup;
    }
}

} // namespace ft
