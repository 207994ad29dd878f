/*
 * Decodes the id, driver and monitor lists in the peer's packets into the caller's containers, and
 * encodes a driver list in the layout the driver reader expects.
 */
#include "plugins/desktop/src/packet_readers.h"

#include "pelk/packet.h"

namespace desktop {

// Appends without clearing out, unlike the other readers; a negative id keeps its bits, so -1
// becomes 4294967295.
void pop_id_list(netbuf& packet, std::vector<uint32_t>& out) {
    uint32_t count = 0;
    pelk::netbuf_pop_uint32(packet, count);
    for (uint32_t i = 0; i < count; ++i) {
        int32_t id = 0;
        pelk::netbuf_pop_int32(packet, id);
        out.push_back(static_cast<uint32_t>(id));
    }
}

void pop_driver_list(netbuf& packet, std::map<int32_t, std::string>& out) {
    out.clear();
    uint32_t count = 0;
    pelk::netbuf_pop_uint32(packet, count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string text;
        int32_t id = 0;
        pelk::netbuf_pop_string(packet, text);
        pelk::netbuf_pop_int32(packet, id);
        // std::map::emplace leaves an existing key untouched: for ids 3 and 3 with texts "a" and
        // "b", the map ends as {3: "a"}.
        out.emplace(id, std::move(text));
    }
}

// Writes each entry's id before its text and the count last, the reverse of the order
// pop_driver_list reads them; an empty map yields only a zero count.
void push_driver_list(netbuf& packet, const std::map<int32_t, std::string>& drivers) {
    for (const auto& [id, text] : drivers) {
        pelk::netbuf_push_int32(packet, id);
        pelk::netbuf_push_string(packet, text);
    }
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(drivers.size()));
}

void pop_monitor_rects(netbuf& packet, std::map<int32_t, monitor_rect>& out) {
    out.clear();
    uint32_t count = 0;
    pelk::netbuf_pop_uint32(packet, count);
    for (uint32_t i = 0; i < count; ++i) {
        monitor_rect r;
        long long v = 0;
        pelk::netbuf_pop_int64(packet, v);
        // The int64 values come in the order bottom, right, left, top, not in the declaration
        // order of monitor_rect.
        r.bottom = v;
        pelk::netbuf_pop_int64(packet, v);
        r.right = v;
        pelk::netbuf_pop_int64(packet, v);
        r.left = v;
        pelk::netbuf_pop_int64(packet, v);
        r.top = v;
        int32_t position = 0;
        pelk::netbuf_pop_int32(packet, position);
        out.emplace(position, std::move(r));
    }
}

} // namespace desktop
