#pragma once
// The packets two transfer objects exchange on the file-transfer channel:
// builders, field readers, the abort-reason table and the routing decision
// of a received packet. Fields are pushed in the order of their numbers and
// popped in reverse; the wire id and then the type are pushed last.

#include "pelk/netbuf.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelk {
class exception;
}

namespace ft {

enum packet_type : int64_t {
    pkt_start = 0,
    pkt_header = 1,
    pkt_data = 2,
    pkt_ack = 3,
    pkt_option = 4,
    pkt_md5 = 5,
    pkt_done = 60,
};

enum transfer_kind : int32_t { kind_simple = 0, kind_sync = 1, kind_manager = 2 };

// The largest block or uncompressed length a data packet may announce.
inline constexpr int32_t max_data_length = 32 * 1024 * 1024;

// Abort reasons; 0, 20 and 21 are acknowledgements.
enum reason : int64_t {
    reason_ok = 0,
    reason_invalid = 1,
    reason_user_abort = 2,
    reason_eot = 3,
    reason_cannot_create_file = 4,
    reason_cannot_read_file = 5,
    reason_cannot_create_dir = 6,
    reason_disabled = 7,
    reason_notransfer = 8,
    reason_allfull = 9,
    reason_cannot_write_file = 10,
    reason_invalid_md5 = 11,
    reason_skip_file = 20,
    reason_get_md5 = 21,
};

// The reason's text; above 21 (or below 0) its decimal value.
std::string reason_text(int64_t reason);
bool is_acknowledgement(int64_t reason);
// An abort other than "eot".
bool is_error_reason(int64_t reason);

struct start_fields {
    std::string request_key;
    bool remote_initiated = false;  // the sender's own value
    std::string destination;
    int32_t kind = kind_simple;
    uint64_t total = 0;
};

struct header_fields {
    bool has_times = false;  // sync transfers only
    int64_t directory = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    uint64_t size = 0;
    bool is_file = true;
    std::string name;
};

struct data_fields {
    bool has_check = false;  // CRC and sequence present
    uint32_t crc = 0;
    uint64_t sequence = 0;
    netbuf block;
    bool has_zip_fields = false;
    int32_t uncompressed_length = 0;
    std::string marker;  // "z" when block is compressed
    bool acknowledge = false;
};

struct ack_fields {
    int64_t reason = reason_ok;
    std::optional<uint64_t> offset;  // reasons 20 and 21
    std::string text;                // other aborts
};

struct option_fields {
    std::string name;  // "pause" or "limit_bps"
    bool pause = false;
    int64_t limit_bps = 0;
};

struct md5_fields {
    uint64_t size = 0;
    std::string digest;
};

struct done_fields {
    bool local_close = false;
    int64_t status = 1;  // 1 completed, 2 cancelled
};

// Builders: the whole packet, ready to send.
netbuf build_start(const std::string& wire_id, const start_fields& f);
netbuf build_header(const std::string& wire_id, const header_fields& f);
netbuf build_data(const std::string& wire_id, const data_fields& f);
// The same in two steps: the fields up to the acknowledge flag (whose size
// decides the flag), then the flag, wire id and type.
netbuf build_data_body(const data_fields& f);
void finish_data(netbuf& body, const std::string& wire_id, bool acknowledge);
// offset is written for reasons 20 and 21 when set; text for other aborts
// when not empty.
netbuf build_ack(const std::string& wire_id, const ack_fields& f);
netbuf build_option_pause(const std::string& wire_id, bool pause);
netbuf build_option_limit(const std::string& wire_id, int64_t limit_bps);
netbuf build_md5(const std::string& wire_id, const md5_fields& f);
netbuf build_done(const std::string& wire_id, const done_fields& f);

// Readers. The head takes the type and the wire id and throws the codec's
// pelk::exception when the packet is not a transfer packet. The others read
// what is left after the head and throw on a missing mandatory field.
struct packet_head {
    int64_t type = -1;
    std::string wire_id;
};
packet_head pop_head(netbuf& p);
start_fields pop_start(netbuf& rest);
header_fields pop_header(netbuf& rest, bool sync);
// zip: the receiving session has the compression capability.
data_fields pop_data(netbuf& rest, bool zip);
ack_fields pop_ack(netbuf& rest);
option_fields pop_option(netbuf& rest);
md5_fields pop_md5(netbuf& rest);
done_fields pop_done(netbuf& rest);

// Whether e is a reader's failure above: a packet cut short, or a number
// too large for its field.
bool is_parse_error(const pelk::exception& e);

// Where a received packet goes, given which transfers exist for its wire id.
enum class packet_route {
    accept_start,       // type 0
    saved_notice,       // type 60 to the sending transfer
    to_sender,          // on_packet of "send_" + wire id
    to_receiver,        // on_packet of "recv_" + wire id
    ignore,             // done without a sender, or an unknown reason 1
    answer_invalid,     // send an abort of reason 1 for the wire id
};
// rest is read only for an unroutable type 3 (its reason).
packet_route route_packet(const packet_head& head, const netbuf& rest, bool has_sender, bool has_receiver,
                          int64_t* unknown_reason = nullptr);

} // namespace ft
