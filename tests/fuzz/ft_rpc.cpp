// The file manager's "rpc" packets as the peer sends them (after the channel
// took "ioctl" and "rpc"): requests and responses to a handler with two calls
// pending. The handler's user refuses everything, so no request touches a
// file. Reading may fail only with the codec's errors; every request whose id
// could be read gets exactly one well-formed response.

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/audit.h"
#include "plugins/file_transfer/src/callback_handler.h"
#include "tests/plugins/file_transfer/fake_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

bool codec_error(const pelk::exception& e) {
    const std::string what = e.what();
    return what == pelk::packet_parse_error || what == pelk::packet_number_error;
}

// A response as this side writes it; false when it does not read back.
bool well_formed_response(const std::string& bytes, unsigned long long& id) {
    try {
        netbuf p(bytes);
        std::string text;
        for (const char* want : {"ioctl", "rpc", "res"}) {
            pelk::netbuf_pop_string(p, text);
            if (text != want) return false;
        }
        pelk::netbuf_pop_uint64(p, id);
        pelk::netbuf_pop_string(p, text);
        if (text.empty()) {
            veskjson::element result;
            result.pop(p, false);
        }
        return p.size() == 0;
    } catch (...) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (pelk::set_log_filter(&drop_log_line), true);
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    pelk::refc_obj<ft_test::fake_bridge> bridge(new ft_test::fake_bridge);
    bridge->list = false;
    bridge->send_allowed = false;
    pelk::refc_obj<ft_file::callback_handler> handler(
        new ft_file::callback_handler(bridge, ft_audit::create_audit(nullptr, bridge), pelk::inline_scheduler()));
    const auto first = handler->remote_call("list", veskjson::element());
    const auto second = handler->remote_call("mkdir", veskjson::element());
    const size_t requests_sent = bridge->sent_packets().size();

    // What the handler should make of it, read independently.
    std::string marker;
    unsigned long long request_id = 0;
    bool request = false;
    try {
        netbuf p(bytes);
        pelk::netbuf_pop_string(p, marker);
        if (marker == "req") {
            pelk::netbuf_pop_uint64(p, request_id);
            request = true;
        }
    } catch (const pelk::exception&) {
    }

    netbuf packet(bytes);
    try {
        handler->handle_rpc(packet);
    } catch (const pelk::exception& e) {
        check(codec_error(e));
    }
    const auto sent = bridge->sent_packets();
    check(sent.size() == requests_sent + (request ? 1 : 0));
    if (request) {
        unsigned long long id = 0;
        check(well_formed_response(sent.back(), id));
        check(id == request_id);
    }
    // A completed call holds a value or a failure, never half of one.
    for (const auto* call : {&first, &second}) {
        if (call->is_pending()) continue;
        try {
            (void)call->get();
        } catch (const pelk::exception&) {
        }
    }
    handler.reset();
    check(!first.is_pending() && !second.is_pending());
    return 0;
}
