// Pops peer packets with both codec forms and checks that they agree, that
// every failure is one of the two codec errors and that accepted values
// round-trip.
//
// Input: op count k (low 4 bits), k op bytes, a piece-size byte, then the
// packet. The netbuf form gets the packet in pieces of that size so that
// reads cross piece boundaries.

#include "pelk/exception.h"
#include "pelk/packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The message of a codec failure, or nothing on success; anything else
// escaping a pop is a fault.
template <typename F>
std::optional<std::string> attempt(F&& f) {
    try {
        f();
    } catch (const pelk::exception& e) {
        const std::string what = e.what();
        check(what == pelk::packet_parse_error || what == pelk::packet_number_error);
        return what;
    }
    return std::nullopt;
}

// Pops one field kind from both forms; returns false once the packet failed.
template <typename T, typename PopNb, typename PopStr, typename PushNb, typename PushStr>
bool both(netbuf& nb, std::string& s, PopNb pop_nb, PopStr pop_str, PushNb push_nb, PushStr push_str) {
    T a{}, b{};
    const auto ea = attempt([&] { pop_nb(nb, a); });
    const auto eb = attempt([&] { pop_str(s, b); });
    check(ea == eb);
    if (ea) return false;
    check(a == b);
    check(static_cast<size_t>(nb.size()) == s.size());
    // Accepted values write back to the same field and read again.
    netbuf again;
    std::string again_s;
    push_nb(again, a);
    push_str(again_s, a);
    check(netbuf(again).to_string() == again_s);
    T c{};
    pop_nb(again, c);
    check(c == a && again.empty());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t ops = data[0] & 0x0f;
    if (size < 2 + ops) return 0;
    const uint8_t* op = data + 1;
    const size_t piece = 1 + data[1 + ops] % 16;
    const char* packet = reinterpret_cast<const char*>(data + 2 + ops);
    const size_t packet_size = size - 2 - ops;

    netbuf nb;
    for (size_t at = 0; at < packet_size; at += piece) {
        netbuf part(std::string(packet + at, std::min(piece, packet_size - at)));
        nb.append(part);
    }
    std::string s(packet, packet_size);

    for (size_t i = 0; i < ops; ++i) {
        bool ok = true;
        switch (op[i] % 9) {
        case 0:
            ok = both<bool>(nb, s, pelk::netbuf_pop_bool, pelk::packet_pop_bool, pelk::netbuf_push_bool,
                            pelk::packet_push_bool);
            break;
        case 1:
            ok = both<std::string>(nb, s, pelk::netbuf_pop_string, pelk::packet_pop_string,
                                   pelk::netbuf_push_string, pelk::packet_push_string);
            break;
        case 2:
            ok = both<int64_t>(
                nb, s, [](netbuf& p, int64_t& v) { pelk::netbuf_pop_int64(p, v); },
                [](std::string& p, int64_t& v) { pelk::packet_pop_int64(p, v); }, pelk::netbuf_push_int64,
                pelk::packet_push_int64);
            break;
        case 3:
            ok = both<uint64_t>(
                nb, s, [](netbuf& p, uint64_t& v) { pelk::netbuf_pop_uint64(p, v); },
                [](std::string& p, uint64_t& v) { pelk::packet_pop_uint64(p, v); }, pelk::netbuf_push_uint64,
                pelk::packet_push_uint64);
            break;
        case 4:
            ok = both<int32_t>(nb, s, pelk::netbuf_pop_int32, pelk::packet_pop_int32, pelk::netbuf_push_int32,
                               pelk::packet_push_int32);
            break;
        default: {
            // Readers of the netbuf form only; the string form follows the
            // netbuf afterwards.
            const int32_t before = nb.size();
            const auto e = attempt([&] {
                switch (op[i] % 9) {
                case 5: {
                    uint32_t v = 0;
                    pelk::netbuf_pop_uint32(nb, v);
                    break;
                }
                case 6: {
                    netbuf v;
                    pelk::netbuf_pop_netbuf(nb, v);
                    check(v.size() < before);
                    break;
                }
                case 7: {
                    std::vector<std::string> v;
                    netbuf::pop_string_vector(nb, v);
                    check(v.capacity() <= static_cast<size_t>(before));
                    break;
                }
                default: {
                    std::map<std::string, std::string> v;
                    netbuf::pop_string_map(nb, v);
                    break;
                }
                }
            });
            check(nb.size() <= before);
            if (e) {
                ok = false;
            } else {
                s = netbuf(nb).to_string();
            }
        }
        }
        if (!ok) break;  // a packet is not read further after a failure
    }
    return 0;
}
