#pragma once
// The commands the two plug-ins exchange over the channel: the payload
// fields, then the name, then "ioctl", each pushed at the end (so the
// receiver reads "ioctl" first). Also the send requests that the command
// line and the host's requests make.

#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "plugins/file_transfer/src/send_start.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ft {

inline constexpr const char* command_tag = "ioctl";

// One received command, read as far as its name says.
struct channel_command {
    // "" when the first field is not "ioctl".
    std::string name;
    // "permissions": the peer's own restrictions.
    bool peer_send_disabled = false;
    bool peer_recv_disabled = false;
    // "audit_level"
    int64_t audit_level = 0;
};

// Pops the command from the packet; for "rpc" the packet keeps the rest.
// Logs "command %1%" and "ioctl %1%" (logger "ft_recv") as it reads. A
// malformed packet throws the codec's pelk::exception.
channel_command parse_command(netbuf& packet);

// Appends the name and "ioctl" after whatever payload the packet holds.
void push_command(netbuf& packet, const char* name);

// The send that the connection parameters ask for: "transfer" split at every
// ";" (empty fields kept), type sync when "sync" is "true". Nothing when
// neither key is there, the text is empty or sending is disabled.
std::optional<send_request> command_line_send(const std::map<std::string, std::string>& parameters,
                                              bool send_disabled);

// The host's "send" or "sync" request: the texts of the array, in order.
send_request host_send_request(const std::string& name, const veskjson::element& argument);

} // namespace ft
