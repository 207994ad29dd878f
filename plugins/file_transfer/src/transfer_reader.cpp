#include "plugins/file_transfer/src/transfer_reader.h"

#include "pelk/packet.h"

#include <string>

namespace ft {

void read_transfer_packet(const pelk::refc_obj<transfer_session>&, netbuf& packet) {
    long long type = 0;
    std::string wire_id;
    pelk::netbuf_pop_int64(packet, type);
    pelk::netbuf_pop_string(packet, wire_id);
}

} // namespace ft
