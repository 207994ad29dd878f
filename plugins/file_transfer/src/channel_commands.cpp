/*
 * Reads and writes the channel's control commands, and turns the command line's and the host's
 * send requests into send_request values. parse_command pops fields from the packet's end in the
 * reverse of push order, so a payload pushed before push_command comes out after the tag and the
 * name.
 */
#include "plugins/file_transfer/src/channel_commands.h"

#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/strings.h"

namespace ft {

namespace {
const pelk::logger recv_log("ft_recv");
}

// A first field other than command_tag returns an empty name with nothing more read. Any name
// besides "permissions" and "audit_level", such as "rpc", leaves its payload in the packet for the
// caller.
channel_command parse_command(netbuf& packet) {
    channel_command command;
    std::string tag;
    pelk::netbuf_pop_string(packet, tag);
    PELK_LOG_ARG(recv_log, str, "command %1%", tag);
    if (tag != command_tag) return command;
    std::string name;
    pelk::netbuf_pop_string(packet, name);
    PELK_LOG_ARG(recv_log, str, "ioctl %1%", name);
    if (name == "permissions") {
        pelk::netbuf_pop_bool(packet, command.peer_send_disabled);
        pelk::netbuf_pop_bool(packet, command.peer_recv_disabled);
    } else if (name == "audit_level") {
        long long level = 0;
        pelk::netbuf_pop_int64(packet, level);
        command.audit_level = level;
    }
    command.name = std::move(name);
    return command;
}

void push_command(netbuf& packet, const char* name) {
    pelk::netbuf_push_cstring(packet, name);
    pelk::netbuf_push_cstring(packet, command_tag);
}

std::optional<send_request> command_line_send(const std::map<std::string, std::string>& parameters,
                                              bool send_disabled) {
    // Example: {"transfer": "/a;/b", "sync": "true"} gives a sync request for /a and /b. "sync"
    // alone gives nothing, and "sync": "TRUE" gives a simple request.
    if (!parameters.count("transfer") && !parameters.count("sync")) return std::nullopt;
    auto transfer = parameters.find("transfer");
    const std::string text = transfer == parameters.end() ? std::string() : transfer->second;
    if (text.empty() || send_disabled) return std::nullopt;
    send_request request;
    auto sync = parameters.find("sync");
    request.type = sync != parameters.end() && sync->second == "true" ? transfer_sync : transfer_simple;
    pelk::split_all_any(request.paths, text, ";");
    return request;
}

send_request host_send_request(const std::string& name, const veskjson::element& argument) {
    send_request request;
    // Any name but "sync" gives a simple transfer; a non-array argument gives no paths, and
    // non-text items are skipped.
    request.type = name == "sync" ? transfer_sync : transfer_simple;
    if (const auto* items = argument.array_ptr())
        for (const auto& item : *items) {
            std::string path;
            if (item.get_string(path)) request.paths.push_back(std::move(path));
        }
    return request;
}

} // namespace ft
