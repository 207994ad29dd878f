// Reads transfer-channel packets as the receiving side does: the head, the
// routing decision and the fields of the packet's type. Every failure must be
// one of the two codec errors; a packet read whole must write back to a
// packet that reads the same.
//
// Input: a flags byte (bit 0 compression capability, bit 1 sync transfer,
// bits 2-3 which transfers exist, bits 4-7 piece size), then the packet.

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/transfer_packets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Aborting makes the fuzzer report the input as a crash; it is the only way any property in this
// file fails.
void check(bool ok) {
    if (!ok) std::abort();
}

// Reads the fields of the head's type from what follows the head. It then builds the packet again
// under the same wire id, pops its head and reads it a second time. Both readings must agree field
// by field, and the rebuilt buffer must be used up. zip and sync carry the flags byte's choices to
// the data and header readers.
void read_rest(const ft::packet_head& h, netbuf& rest, bool zip, bool sync) {
    switch (h.type) {
    case ft::pkt_start: {
        const auto f = ft::pop_start(rest);
        netbuf again = ft::build_start(h.wire_id, f);
        ft::pop_head(again);
        const auto g = ft::pop_start(again);
        check(g.total == f.total && g.kind == f.kind && g.destination == f.destination &&
              g.request_key == f.request_key && g.remote_initiated == f.remote_initiated && again.empty());
        break;
    }
    case ft::pkt_header: {
        const auto f = ft::pop_header(rest, sync);
        netbuf again = ft::build_header(h.wire_id, f);
        ft::pop_head(again);
        const auto g = ft::pop_header(again, sync);
        check(g.name == f.name && g.size == f.size && g.is_file == f.is_file && g.mtime == f.mtime &&
              g.ctime == f.ctime && g.directory == f.directory && again.empty());
        break;
    }
    case ft::pkt_data: {
        auto f = ft::pop_data(rest, zip);
        // A compressed data packet that reads without a throw must announce an uncompressed length
        // from 0 to ft::max_data_length.
        check(!zip || (f.uncompressed_length >= 0 && f.uncompressed_length <= ft::max_data_length));
        netbuf again = ft::build_data(h.wire_id, f);
        ft::pop_head(again);
        auto g = ft::pop_data(again, zip);
        // Blocks are compared by their bytes through to_string.
        check(g.block.to_string() == f.block.to_string() && g.has_check == f.has_check && g.crc == f.crc &&
              g.sequence == f.sequence && g.marker == f.marker && g.acknowledge == f.acknowledge &&
              again.empty());
        break;
    }
    case ft::pkt_ack: {
        const auto f = ft::pop_ack(rest);
        netbuf again = ft::build_ack(h.wire_id, f);
        ft::pop_head(again);
        const auto g = ft::pop_ack(again);
        check(g.reason == f.reason && g.offset == f.offset && g.text == f.text && again.empty());
        break;
    }
    // Options are only read, with no rebuild, so here only a throw other than the two codec errors
    // fails.
    case ft::pkt_option: ft::pop_option(rest); break;
    case ft::pkt_md5: {
        const auto f = ft::pop_md5(rest);
        netbuf again = ft::build_md5(h.wire_id, f);
        ft::pop_head(again);
        const auto g = ft::pop_md5(again);
        check(g.digest == f.digest && g.size == f.size && again.empty());
        break;
    }
    case ft::pkt_done: {
        const auto f = ft::pop_done(rest);
        netbuf again = ft::build_done(h.wire_id, f);
        ft::pop_head(again);
        const auto g = ft::pop_done(again);
        check(g.status == f.status && g.local_close == f.local_close && again.empty());
        break;
    }
    // Other types, unknown numbers among them, read nothing past the head and routing.
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const bool zip = flags & 1, sync = flags & 2, sender = flags & 4, receiver = flags & 8;
    // The piece size runs from 1 to 16: flags 0x35 turn on zip and sender and give 1 + 3 = 4, so a
    // 10-byte packet arrives as pieces of 4, 4 and 2.
    const size_t piece = 1 + (flags >> 4);
    const char* packet = reinterpret_cast<const char*>(data + 1);
    const size_t packet_size = size - 1;

    netbuf nb;
    for (size_t at = 0; at < packet_size; at += piece) {
        netbuf part(std::string(packet + at, std::min(piece, packet_size - at)));
        nb.append(part);
    }
    try {
        const ft::packet_head h = ft::pop_head(nb);
        const int32_t before = nb.size();
        // Starts at -2; after an ack that routes to ignore, it must have been set to
        // ft::reason_invalid.
        int64_t reason = -2;
        const auto route = ft::route_packet(h, nb, sender, receiver, &reason);
        // If routing consumed bytes, read_rest would start mid-packet, so the size must be
        // unchanged.
        check(nb.size() == before);  // routing reads a copy
        if (route == ft::packet_route::ignore && h.type == ft::pkt_ack) check(reason == ft::reason_invalid);
        read_rest(h, nb, zip, sync);
    } catch (const pelk::exception& e) {
        const std::string what = e.what();
        check(what == pelk::packet_parse_error || what == pelk::packet_number_error);
    }
    return 0;
}
