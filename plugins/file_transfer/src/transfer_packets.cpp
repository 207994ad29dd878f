/*
 * Serializes and parses the packets exchanged on the file-transfer channel, and decides where a
 * received packet is routed. Each builder pushes its fields onto a netbuf and calls finish, which
 * puts the wire id and then the type on top. pop_head takes those two back off first, and the
 * matching pop_ function then reads the remaining fields in the reverse of their push order.
 * Optional trailing fields let older peers' shorter packets still parse.
 */
#include "plugins/file_transfer/src/transfer_packets.h"

#include "pelk/exception.h"
#include "pelk/packet.h"

#include <array>

namespace ft {
namespace {

// The type goes last so that pop_head can read it first and choose the reader before the body is
// touched.
void finish(netbuf& p, const std::string& wire_id, int64_t type) {
    pelk::netbuf_push_string(p, wire_id);
    pelk::netbuf_push_int64(p, type);
}

// A pop that may be absent: false (and the field untouched) when it fails.
template <typename F>
bool optional_pop(F&& f) {
    // Any pelk::exception thrown by f counts as an absent field. Pops that succeeded before the
    // throw keep their values.
    try {
        f();
        return true;
    } catch (const pelk::exception&) {
        return false;
    }
}

} // namespace

std::string reason_text(int64_t reason) {
    static const std::array<const char*, 22> texts = {
        "ok",
        "Invalid message was received.",
        "User aborted operation.",
        "eot",
        "Unable to create file.",
        "Unable to read file.",
        "Unable to create directory.",
        "File Transfer is disabled.",
        "notransfer",
        "allfull",
        "Unable to write file.",
        "invalid_md5",
        "12", "13", "14", "15", "16", "17", "18", "19",
        "skip_file",
        "get_md5",
    };
    // Out-of-range values fall back to their decimal text: 25 gives "25" and -1 gives "-1".
    if (reason >= 0 && reason < static_cast<int64_t>(texts.size())) return texts[static_cast<size_t>(reason)];
    return std::to_string(reason);
}

bool is_acknowledgement(int64_t reason) {
    // Only 0, 20 and 21 are acknowledgements; every other value, 3 included, is some kind of
    // abort.
    return reason == reason_ok || reason == reason_skip_file || reason == reason_get_md5;
}

// For example, 2 counts as an error while 3 and 20 do not.
bool is_error_reason(int64_t reason) { return !is_acknowledgement(reason) && reason != reason_eot; }

netbuf build_start(const std::string& wire_id, const start_fields& f) {
    netbuf p;
    pelk::netbuf_push_string(p, f.request_key);
    pelk::netbuf_push_bool(p, f.remote_initiated);
    pelk::netbuf_push_string(p, f.destination);
    pelk::netbuf_push_int32(p, f.kind);
    // The sync flag duplicates kind so that a peer reading only the flag still learns whether the
    // transfer is a sync one.
    pelk::netbuf_push_bool(p, f.kind == kind_sync);
    pelk::netbuf_push_uint64(p, f.total);
    finish(p, wire_id, pkt_start);
    return p;
}

netbuf build_header(const std::string& wire_id, const header_fields& f) {
    netbuf p;
    // These three fields are pushed first, so they are popped last. They are read only when
    // pop_header is called with sync true, so both sides must agree on whether the transfer is
    // sync.
    if (f.has_times) {
        pelk::netbuf_push_int64(p, f.directory);
        pelk::netbuf_push_int64(p, f.ctime);
        pelk::netbuf_push_int64(p, f.mtime);
    }
    pelk::netbuf_push_uint64(p, f.size);
    pelk::netbuf_push_bool(p, f.is_file);
    pelk::netbuf_push_string(p, f.name);
    finish(p, wire_id, pkt_header);
    return p;
}

netbuf build_data(const std::string& wire_id, const data_fields& f) {
    netbuf p = build_data_body(f);
    finish_data(p, wire_id, f.acknowledge);
    return p;
}

netbuf build_data_body(const data_fields& f) {
    netbuf p;
    if (f.has_check) {
        pelk::netbuf_push_uint32(p, f.crc);
        pelk::netbuf_push_uint64(p, f.sequence);
    }
    pelk::netbuf_push_netbuf(p, f.block);
    if (f.has_zip_fields) {
        pelk::netbuf_push_int32(p, f.uncompressed_length);
        pelk::netbuf_push_string(p, f.marker);
    }
    return p;
}

void finish_data(netbuf& body, const std::string& wire_id, bool acknowledge) {
    pelk::netbuf_push_bool(body, acknowledge);
    finish(body, wire_id, pkt_data);
}

netbuf build_ack(const std::string& wire_id, const ack_fields& f) {
    netbuf p;
    // The offset goes out only when set. pop_ack treats it as optional and leaves it empty when it
    // is absent.
    if (f.reason == reason_skip_file || f.reason == reason_get_md5) {
        if (f.offset) pelk::netbuf_push_uint64(p, *f.offset);
    } else if (f.reason != reason_ok && f.reason != reason_eot && !f.text.empty()) {
        pelk::netbuf_push_string(p, f.text);
    }
    pelk::netbuf_push_int64(p, f.reason);
    finish(p, wire_id, pkt_ack);
    return p;
}

netbuf build_option_pause(const std::string& wire_id, bool pause) {
    netbuf p;
    pelk::netbuf_push_bool(p, pause);
    // The option name is pushed last so that pop_option reads it first and then knows which value
    // type follows.
    pelk::netbuf_push_string(p, "pause");
    finish(p, wire_id, pkt_option);
    return p;
}

netbuf build_option_limit(const std::string& wire_id, int64_t limit_bps) {
    netbuf p;
    pelk::netbuf_push_int64(p, limit_bps);
    pelk::netbuf_push_string(p, "limit_bps");
    finish(p, wire_id, pkt_option);
    return p;
}

netbuf build_md5(const std::string& wire_id, const md5_fields& f) {
    netbuf p;
    pelk::netbuf_push_uint64(p, f.size);
    pelk::netbuf_push_string(p, f.digest);
    finish(p, wire_id, pkt_md5);
    return p;
}

netbuf build_done(const std::string& wire_id, const done_fields& f) {
    netbuf p;
    pelk::netbuf_push_bool(p, f.local_close);
    pelk::netbuf_push_int64(p, f.status);
    finish(p, wire_id, pkt_done);
    return p;
}

packet_head pop_head(netbuf& p) {
    packet_head h;
    // The type is read into a local first because the enum-typed field needs the conversion.
    int64_t type = 0;
    pelk::netbuf_pop_int64(p, type);
    pelk::netbuf_pop_string(p, h.wire_id);
    h.type = type;
    return h;
}

start_fields pop_start(netbuf& rest) {
    start_fields f;
    // Total is the last field pushed, so it is always present; a missing total throws.
    pelk::netbuf_pop_uint64(rest, f.total);
    // Older peers stop after the total or the sync flag.
    optional_pop([&] {
        bool sync = false;
        pelk::netbuf_pop_bool(rest, sync);
        // The kind is first derived from the sync flag. If the explicit kind is missing, a peer
        // that sent only total and sync=true still yields kind_sync.
        f.kind = sync ? kind_sync : kind_simple;
        int32_t kind = 0;
        pelk::netbuf_pop_int32(rest, kind);
        f.kind = kind;
        pelk::netbuf_pop_string(rest, f.destination);
        pelk::netbuf_pop_bool(rest, f.remote_initiated);
        pelk::netbuf_pop_string(rest, f.request_key);
    });
    return f;
}

header_fields pop_header(netbuf& rest, bool sync) {
    header_fields f;
    pelk::netbuf_pop_string(rest, f.name);
    pelk::netbuf_pop_bool(rest, f.is_file);
    pelk::netbuf_pop_uint64(rest, f.size);
    if (sync) {
        pelk::netbuf_pop_int64(rest, f.mtime);
        pelk::netbuf_pop_int64(rest, f.ctime);
        pelk::netbuf_pop_int64(rest, f.directory);
        f.has_times = true;
    }
    return f;
}

data_fields pop_data(netbuf& rest, bool zip) {
    data_fields f;
    // Acknowledge is pushed by finish_data after the whole body, so it comes off first.
    pelk::netbuf_pop_bool(rest, f.acknowledge);
    if (zip) {
        pelk::netbuf_pop_string(rest, f.marker);
        pelk::netbuf_pop_int32(rest, f.uncompressed_length);
        f.has_zip_fields = true;
        // The receiver sizes its inflate output from this; refuse what no
        // sender produces.
        if (f.uncompressed_length < 0 || f.uncompressed_length > max_data_length)
            throw pelk::exception(pelk::packet_parse_error);
    }
    pelk::netbuf_pop_netbuf(rest, f.block);
    // CRC and sequence were pushed before the block, so they are whatever bytes remain after it.
    // An empty remainder means the sender omitted them.
    if (zip && !rest.empty()) {
        pelk::netbuf_pop_uint64(rest, f.sequence);
        pelk::netbuf_pop_uint32(rest, f.crc);
        f.has_check = true;
    }
    return f;
}

ack_fields pop_ack(netbuf& rest) {
    ack_fields f;
    pelk::netbuf_pop_int64(rest, f.reason);
    if (f.reason == reason_skip_file || f.reason == reason_get_md5) {
        uint64_t offset = 0;
        if (optional_pop([&] { pelk::netbuf_pop_uint64(rest, offset); })) f.offset = offset;
    } else if (f.reason != reason_ok && f.reason != reason_eot && !rest.empty()) {
        std::string text;
        if (optional_pop([&] { pelk::netbuf_pop_string(rest, text); })) f.text = std::move(text);
    }
    return f;
}

option_fields pop_option(netbuf& rest) {
    option_fields f;
    pelk::netbuf_pop_string(rest, f.name);
    // For an unknown name, pause and limit_bps keep their defaults and the rest of the payload is
    // left unread.
    if (f.name == "pause") pelk::netbuf_pop_bool(rest, f.pause);
    else if (f.name == "limit_bps") pelk::netbuf_pop_int64(rest, f.limit_bps);
    return f;
}

md5_fields pop_md5(netbuf& rest) {
    md5_fields f;
    pelk::netbuf_pop_string(rest, f.digest);
    pelk::netbuf_pop_uint64(rest, f.size);
    return f;
}

done_fields pop_done(netbuf& rest) {
    done_fields f;
    pelk::netbuf_pop_int64(rest, f.status);
    pelk::netbuf_pop_bool(rest, f.local_close);
    return f;
}

packet_route route_packet(const packet_head& head, const netbuf& rest, bool has_sender, bool has_receiver,
                          int64_t* unknown_reason) {
    switch (head.type) {
    // A done packet only concerns the sending side. Without a sender it is dropped.
    case pkt_done: return has_sender ? packet_route::saved_notice : packet_route::ignore;
    // A start packet is accepted whether or not transfers already exist for the wire id.
    case pkt_start: return packet_route::accept_start;
    case pkt_ack:
    case pkt_option:
        if (has_sender) return packet_route::to_sender;
        if (has_receiver) return packet_route::to_receiver;
        break;
    case pkt_header:
    case pkt_data:
    case pkt_md5:
        if (has_receiver) return packet_route::to_receiver;
        break;
    default: break;
    }
    // Types other than 3 keep -1 here, so an unroutable one is always answered as invalid.
    int64_t reason = -1;
    if (head.type == pkt_ack) {
        // The reason is read from a copy so the caller's payload stays intact.
        netbuf copy(rest);
        optional_pop([&] { pelk::netbuf_pop_int64(copy, reason); });
    }
    if (unknown_reason) *unknown_reason = reason;
    // Never answer a reason 1, or two sides would answer each other forever.
    return reason == reason_invalid ? packet_route::ignore : packet_route::answer_invalid;
}

bool is_parse_error(const pelk::exception& e) {
    const std::string what = e.what();
    // The exception is classified by comparing its message with the codec's two parse-error
    // messages.
    return what == pelk::packet_parse_error || what == pelk::packet_number_error;
}

} // namespace ft
