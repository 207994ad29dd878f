#include "plugins/file_transfer/src/sync_list.h"

#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/packet.h"
#include "pelk/path_access.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ft {

namespace {

// Lists are read in pieces of this size.
constexpr size_t read_piece = 8192;

[[noreturn]] void parse_error() { throw pelk::exception(pelk::packet_parse_error); }

// The integer field of the value stack that ends at end (value bytes, least
// significant first, then the count byte, 0x80 in it for a negative value),
// at most width value bytes: false when it is not there or does not fit.
// end moves to the field's start.
bool number_before(std::string_view bytes, size_t& end, size_t width, bool is_signed, uint64_t& magnitude) {
    if (end < 1) return false;
    const auto count = static_cast<unsigned char>(bytes[end - 1]);
    const size_t n = is_signed ? (count & 0x7fu) : count;
    if (n > width || n >= end) return false;
    magnitude = 0;
    for (size_t k = 0; k < n; ++k) magnitude = (magnitude << 8) | static_cast<unsigned char>(bytes[end - 2 - k]);
    // A negative length, or a negative zero, is no length.
    if (is_signed && ((count & 0x80) != 0 || magnitude >= (uint64_t{1} << (8 * width - 1)))) return false;
    end -= n + 1;
    return true;
}

// A string (unsigned length) or block (signed 32-bit length) ending at end:
// the bytes the length counts before it. end moves to their start.
bool piece_before(std::string_view bytes, size_t& end, bool block, std::string_view& piece) {
    uint64_t length = 0;
    if (!number_before(bytes, end, block ? 4 : 8, block, length) || length > end) return false;
    end -= static_cast<size_t>(length);
    piece = bytes.substr(end, static_cast<size_t>(length));
    return true;
}

// One entry of a list, ending at end: [name string][record block].
bool entry_before(std::string_view bytes, size_t& end, loaded_sync_list::entry& e) {
    return piece_before(bytes, end, true, e.record) && piece_before(bytes, end, false, e.name);
}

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

loaded_sync_list::loaded_sync_list(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() > static_cast<size_t>(sync_list_max_bytes)) parse_error();
    size_t end = bytes_.size();
    uint64_t count = 0;
    if (!number_before(bytes_, end, 8, false, count)) parse_error();
    // Every entry takes at least two bytes: a false count runs out of bytes
    // before it can cost anything.
    ends_.reserve(static_cast<size_t>(std::min<uint64_t>(count, end / 2)));
    for (uint64_t i = 0; i < count; ++i) {
        ends_.push_back(static_cast<uint32_t>(end));
        entry e;
        if (!entry_before(bytes_, end, e)) parse_error();
    }
    // This side writes the list whole; bytes before the first entry mean
    // the file is not one of ours.
    if (end != 0) parse_error();
    // Popped from the end, so a list this side wrote comes out descending.
    std::reverse(ends_.begin(), ends_.end());
    bool ascending = true;
    for (size_t i = 1; i < ends_.size() && ascending; ++i) ascending = name_at(ends_[i - 1]) < name_at(ends_[i]);
    if (ascending) return;
    // Another writer's order: sorted by name, and of a name seen twice the
    // entry popped first (the one nearer the end) stays.
    std::sort(ends_.begin(), ends_.end(), [this](uint32_t a, uint32_t b) {
        const std::string_view x = name_at(a), y = name_at(b);
        return x != y ? x < y : a > b;
    });
    ends_.erase(std::unique(ends_.begin(), ends_.end(),
                            [this](uint32_t a, uint32_t b) { return name_at(a) == name_at(b); }),
                ends_.end());
}

std::string_view loaded_sync_list::name_at(uint32_t end) const { return at_end(end).name; }

loaded_sync_list::entry loaded_sync_list::at_end(uint32_t end) const {
    size_t at = end;
    entry e;
    (void)entry_before(bytes_, at, e);  // checked when the list was read
    return e;
}

loaded_sync_list::entry loaded_sync_list::at(size_t i) const { return at_end(ends_[i]); }

std::optional<std::string_view> loaded_sync_list::find(std::string_view name) const {
    const auto it = std::lower_bound(ends_.begin(), ends_.end(), name,
                                     [this](uint32_t end, std::string_view n) { return name_at(end) < n; });
    if (it == ends_.end()) return std::nullopt;
    const entry e = at_end(*it);
    if (e.name != name) return std::nullopt;
    return e.record;
}

sync_list parse_sync_list(netbuf packet) {
    if (packet.size() > sync_list_max_bytes) parse_error();
    const loaded_sync_list loaded(packet.to_string());
    sync_list list;
    for (size_t i = 0; i < loaded.size(); ++i) {
        const loaded_sync_list::entry e = loaded.at(i);
        list.emplace_hint(list.end(), std::string(e.name), netbuf(std::string(e.record)));
    }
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

namespace {

// Closes the descriptor it holds.
struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole of a regular file, up to the cap on lists; false past the cap
// or on a read error. The size the file had when it was opened is read in
// one piece, what it grew by since in small ones.
bool read_list_bytes(int fd, off_t expected, std::string& bytes) {
    const size_t most = static_cast<size_t>(sync_list_max_bytes);
    bytes.resize(std::min(static_cast<size_t>(std::max<off_t>(expected, 0)), most + 1));
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {  // shrunk meanwhile
            bytes.resize(have);
            return true;
        }
        have += static_cast<size_t>(got);
    }
    char piece[read_piece];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return bytes.size() <= most;
        bytes.append(piece, static_cast<size_t>(got));
        if (bytes.size() > most) return false;
    }
}

// The packet of a whole list, in ascending name order: for each name the
// record of ours, else of theirs, else of old.
std::string merged_list_bytes(const loaded_sync_list& old, const loaded_sync_list& theirs, const sync_list& ours) {
    std::string packet;
    packet.reserve(std::max(old.file_size(), theirs.file_size()) + ours.size() * 64);
    size_t i = 0, j = 0, count = 0;
    auto k = ours.begin();
    for (;;) {
        std::optional<std::string_view> name;
        const auto take = [&](std::string_view n) {
            if (!name || n < *name) name = n;
        };
        if (i < old.size()) take(old.at(i).name);
        if (j < theirs.size()) take(theirs.at(j).name);
        if (k != ours.end()) take(k->first);
        if (!name) break;
        // Copied: the views go with the steps below.
        const std::string n(*name);
        std::optional<std::string> record;
        if (k != ours.end() && k->first == n) {
            record = netbuf(k->second).to_string();
            ++k;
        }
        if (j < theirs.size() && theirs.at(j).name == n) {
            if (!record) record = std::string(theirs.at(j).record);
            ++j;
        }
        if (i < old.size() && old.at(i).name == n) {
            if (!record) record = std::string(old.at(i).record);
            ++i;
        }
        pelk::packet_push_string(packet, n);
        packet += *record;
        pelk::packet_push_int32(packet, static_cast<int32_t>(record->size()));
        ++count;
    }
    pelk::packet_push_uint32(packet, static_cast<uint32_t>(count));
    if (packet.capacity() > packet.size() + packet.size() / 8) packet.shrink_to_fit();
    return packet;
}

bool store_list_bytes(const std::string& list_path, const std::string& packet, std::string& error) {
    try {
        // A link or FIFO planted at the path is replaced, never written through.
        pelk::replacement_file f(list_path);
        if (const detail::sync_list_write_hook hook = write_hook.load()) {
            const size_t half = packet.size() / 2;
            f.write(packet.data(), half);
            hook(list_path);
            f.write(packet.data() + half, packet.size() - half);
        } else {
            f.write(packet.data(), packet.size());
        }
        f.commit();
        return true;
    } catch (const pelk::exception& e) {
        error = e.what();
        return false;
    }
}

} // namespace

loaded_sync_list sync_lists::load(const std::string& list_path, file_identity& seen) {
    seen = identity_of(list_path);
    pelk::notify_path_access(list_path, pelk::access_read);
    // Only a regular file of the folder's own is a list: a link is not
    // followed, and the open does not wait for a FIFO's writer.
    const descriptor d{::open(list_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st {};
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    seen = identity_of(st);
    std::string bytes;
    if (!read_list_bytes(d.fd, st.st_size, bytes)) return {};
    try {
        return loaded_sync_list(std::move(bytes));
    } catch (const pelk::exception&) {
        return {};
    }
}

sync_lists::file_identity sync_lists::identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// The entry at the path itself, a link too.
sync_lists::file_identity sync_lists::identity_of(const std::string& list_path) {
    struct stat st {};
    return ::lstat(list_path.c_str(), &st) == 0 ? identity_of(st) : file_identity{};
}

sync_list load_sync_list(const std::string& list_path) {
    sync_lists::file_identity ignored;
    const loaded_sync_list loaded = sync_lists::load(list_path, ignored);
    sync_list list;
    for (size_t i = 0; i < loaded.size(); ++i) {
        const loaded_sync_list::entry e = loaded.at(i);
        list.emplace_hint(list.end(), std::string(e.name), netbuf(std::string(e.record)));
    }
    return list;
}

bool store_sync_list(const std::string& list_path, const sync_list& list, std::string& error) {
    return store_list_bytes(list_path, build_sync_list(list).to_string(), error);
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

std::optional<netbuf> sync_lists::record_of(const folder& f, const std::string& name) {
    const auto mine = f.ours.find(name);
    if (mine != f.ours.end()) return mine->second;
    const auto read = f.list.find(name);
    if (read) return netbuf(std::string(*read));
    return std::nullopt;
}

netbuf sync_lists::sync_record_for(const std::string& target) {
    const std::optional<netbuf> record = record_of(folder_for(sync_list_path(target)), name_part(target));
    let_go_of_old_folders();
    return record ? *record : netbuf();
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
    const std::optional<netbuf> record = record_of(f, name);
    if (!record || !same_bytes(*record, header)) {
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
    loaded_sync_list theirs;
    if (identity_of(list_path) != f.seen) theirs = load(list_path, f.seen);
    std::string packet = merged_list_bytes(f.list, theirs, f.ours);
    std::string error;
    const bool stored = store_list_bytes(list_path, packet, error);
    // What was written, or would have been: the list as this side knows it.
    // One grown past the cap on lists reads as empty, as its file will.
    try {
        f.list = loaded_sync_list(std::move(packet));
    } catch (const pelk::exception&) {
        f.list = {};
    }
    if (!stored) {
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
    for (;;) {
        size_t held = 0;
        for (const auto& [list_path, f] : folders_) held += f.list.memory();
        if (folders_.size() <= kept_folders + 1 && held <= kept_bytes) return;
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
