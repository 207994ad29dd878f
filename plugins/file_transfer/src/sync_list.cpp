#include "plugins/file_transfer/src/sync_list.h"

#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/packet.h"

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

sync_list load_sync_list(const std::string& list_path) {
    try {
        pelk::file f(list_path, pelk::file::read, false);
        if (!f.is_open()) return {};
        netbuf bytes;
        while (f.read_into(bytes, read_piece)) {
            if (bytes.size() > sync_list_max_bytes) return {};
        }
        return parse_sync_list(std::move(bytes));
    } catch (const pelk::exception&) {
        return {};
    }
}

bool store_sync_list(const std::string& list_path, const sync_list& list, std::string& error) {
    try {
        pelk::file f(list_path, pelk::file::write_new, true);
        f.write_netbuf(build_sync_list(list));
        f.close();
        return true;
    } catch (const pelk::exception& e) {
        error = e.what();
        return false;
    }
}

netbuf sync_record_for(const std::string& target) {
    const sync_list list = load_sync_list(sync_list_path(target));
    const auto found = list.find(name_part(target));
    return found == list.end() ? netbuf() : found->second;
}

int check_sync_status(const std::string& target, const netbuf& header, bool& same_kind, int64_t& done) {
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
        const netbuf record = sync_record_for(target);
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

bool write_sync_record(const std::string& target, const netbuf& header, std::string& error) {
    const std::string path = sync_list_path(target);
    sync_list list = load_sync_list(path);
    list[name_part(target)] = header;
    return store_sync_list(path, list, error);
}

} // namespace ft
