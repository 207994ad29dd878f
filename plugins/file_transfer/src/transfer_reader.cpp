#include "plugins/file_transfer/src/transfer_reader.h"

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_session.h"

#include <string>

namespace ft {

namespace {
const pelk::logger ft_log("ft");

// No transfer is ever under the probes' id, so that nothing the peer sends
// under it reaches one (a start under it is refused), and no transfer takes
// a probe's answer for its own. The peer's probe is answered as a packet of
// no transfer is, with one plain line.
void answer_on_probe_id(transfer_session& session, int64_t type, const netbuf& rest) {
    int64_t reason = -1;
    if (type == pkt_ack) {
        netbuf copy(rest);
        try {
            pelk::netbuf_pop_int64(copy, reason);
        } catch (const pelk::exception&) {
            reason = -1;
        }
    }
    if (reason == reason_invalid) {
        (void)session.probe_answered(type, transfer_session::probe_id);
        return;
    }
    ft_log.log_str("%1%", type == pkt_ack && reason == reason_ok
                              ? std::string("link probe answered")
                              : "refused " + std::to_string(type) + "(" + std::to_string(reason) + ") on the probes' id");
    netbuf answer;
    pelk::netbuf_push_int64(answer, reason_invalid);
    pelk::netbuf_push_string(answer, transfer_session::probe_id);
    pelk::netbuf_push_int64(answer, pkt_ack);
    session.send(answer);
}
} // namespace

void read_transfer_packet(const pelk::refc_obj<transfer_session>& session, netbuf& packet) {
    netbuf rest(packet);
    const packet_head head = pop_head(rest);
    if (head.wire_id == transfer_session::probe_id) {
        answer_on_probe_id(*session, head.type, rest);
        return;
    }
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
