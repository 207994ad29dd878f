/*
 * Checks that an id may stand in a file name (not empty; only ASCII letters, digits, "-", "." and
 * "_"; no ".."; accepted by pelk::is_valid_path), and pops such an id from a packet.
 */
#include "KAVU_daemon/safe_id.h"

#include "KAVU_daemon/line_error.h"
#include "pelk/fs.h"
#include "pelk/packet.h"

namespace daemon_client {

bool is_safe_id(const std::string& id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.' && c != '_') return false;
    }
    // Checked after the character scan, so "a..b" is refused here although each of its characters
    // is allowed.
    if (id.find("..") != std::string::npos) return false;
    return pelk::is_valid_path(id);
}

std::string pop_safe_id(std::string& packet) {
    std::string id;
    pelk::packet_pop_string(packet, id);
    if (!is_safe_id(id)) throw make_error("unsafe id", 37);
    return id;
}

} // namespace daemon_client
