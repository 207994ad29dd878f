#include "plugins/file_transfer/src/transfer_reader.h"

#include "pelk/logger.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <string>

namespace ft {

namespace {
const pelk::logger ft_log("ft");
}

void read_transfer_packet(const pelk::refc_obj<transfer_session>& session, netbuf& packet) {
    netbuf rest(packet);
    const packet_head head = pop_head(rest);
    auto sender = session->find_transfer("send_" + head.wire_id);
    auto receiver = session->find_transfer("recv_" + head.wire_id);
    int64_t reason = -1;
    switch (route_packet(head, rest, static_cast<bool>(sender), static_cast<bool>(receiver), &reason)) {
    case packet_route::accept_start: ft_impl::accept_start(session, head.wire_id, rest); return;
    case packet_route::saved_notice: sender->on_saved_notice(rest); return;
    case packet_route::to_sender: sender->on_packet(head.type, rest); return;
    case packet_route::to_receiver: receiver->on_packet(head.type, rest); return;
    case packet_route::ignore: (void)session->probe_answered(head.type, head.wire_id); return;
    case packet_route::answer_invalid:
        ft_log.log_str("%1%", "unknown msg " + std::to_string(head.type) + "(" + std::to_string(reason) + ") on " +
                                  head.wire_id);
        ft_impl::send_ack_abort_packet(*session, head.wire_id, reason_invalid);
        return;
    }
}

} // namespace ft
