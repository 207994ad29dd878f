// The sync list a receiver reads back from a destination folder. Accepted
// lists must write back into bytes that parse to the same entries, be found
// entry by entry in their compact form, and every record must either parse
// or fail with a codec error.
//
// Input: byte 0 picks a piece size (1..16) so that reads cross the pieces of
// the netbuf; the rest is the list file.

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/sync_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Bodies freed during an input stay in the thread's cache with the segment
// rings they grew to; dropping them after each input keeps the leak check's
// malloc and free counts even, so that it stays on.
struct drop_kept_bodies {
    ~drop_kept_bodies() { netbuf_imp::trim_body_cache(); }
};

bool codec_error(const pelk::exception& e) {
    const std::string what = e.what();
    return what == pelk::packet_parse_error || what == pelk::packet_number_error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const drop_kept_bodies trim;
    const size_t piece = 1 + data[0] % 16;
    netbuf nb;
    for (size_t at = 1; at < size; at += piece) {
        netbuf part;
        part.append_bytes(data + at, static_cast<int32_t>(std::min(piece, size - at)));
        nb.append(part);
    }

    ft::sync_list list;
    try {
        list = ft::parse_sync_list(nb);
    } catch (const pelk::exception& e) {
        check(codec_error(e));
        return 0;
    }
    // Every entry took at least its two length bytes.
    check(list.size() * 2 < size);
    // The compact form a receiver keeps finds every entry, and holds no more
    // than the file and four bytes for each entry it names (two bytes at
    // least each).
    const ft::loaded_sync_list loaded(nb.to_string());
    check(loaded.size() == list.size());
    check(loaded.memory() <= 3 * size + 64);
    for (const auto& [name, record] : list) {
        const auto found = loaded.find(name);
        check(found && *found == netbuf(record).to_string());
    }

    for (const auto& [name, record] : list) {
        try {
            const ft::sync_fields f = ft::parse_sync_record(record);
            netbuf again = ft::build_sync_record(f);
            const ft::sync_fields g = ft::parse_sync_record(again);
            check(f.directory == g.directory && f.change_time == g.change_time &&
                  f.modification_time == g.modification_time && f.size == g.size);
        } catch (const pelk::exception& e) {
            check(codec_error(e));
        }
    }

    const std::string written = ft::build_sync_list(list).to_string();
    const ft::sync_list back = ft::parse_sync_list(netbuf(written));
    check(back.size() == list.size());
    for (const auto& [name, record] : list) {
        const auto found = back.find(name);
        check(found != back.end() && netbuf(found->second).to_string() == netbuf(record).to_string());
    }
    // Written lists are canonical: a second round gives the same bytes.
    check(ft::build_sync_list(back).to_string() == written);
    return 0;
}
