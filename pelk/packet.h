#pragma once
// Value-stack packets: pushing appends a field at the end, popping takes the
// last one, so messages read in the reverse order of writing. Every field is
// self-delimiting from its last byte. The netbuf and std::string forms share
// one byte format.
//
// Pops throw pelk::exception "error parsing packet" (too short, a length
// beyond what is left, a bad boolean byte) or "number too big to be stored in
// native variable" (a count above the width, a sign that does not fit).

#include "pelk/netbuf.h"

#include <cstdint>
#include <string>

namespace pelk {

inline constexpr const char* packet_parse_error = "error parsing packet";
inline constexpr const char* packet_number_error = "number too big to be stored in native variable";

// ---- netbuf form ----
void netbuf_push_bool(netbuf& p, bool v);
void netbuf_push_string(netbuf& p, const std::string& v);
void netbuf_push_cstring(netbuf& p, const char* v);
// The bytes are shared, not copied; p and v must be different netbufs.
void netbuf_push_netbuf(netbuf& p, const netbuf& v);
void netbuf_push_int64(netbuf& p, int64_t v);
void netbuf_push_uint64(netbuf& p, uint64_t v);
void netbuf_push_int32(netbuf& p, int32_t v);
void netbuf_push_uint32(netbuf& p, uint32_t v);
inline void netbuf_push_long(netbuf& p, int64_t v) { netbuf_push_int64(p, v); }
inline void netbuf_push_size(netbuf& p, uint64_t v) { netbuf_push_uint64(p, v); }

// A failed integer or boolean pop has removed the count or boolean byte; a
// failed string or netbuf pop has removed the length field.
void netbuf_pop_bool(netbuf& p, bool& v);
void netbuf_pop_string(netbuf& p, std::string& v);
// v shares the bytes.
void netbuf_pop_netbuf(netbuf& p, netbuf& v);
void netbuf_pop_int64(netbuf& p, long& v);
void netbuf_pop_int64(netbuf& p, long long& v);
void netbuf_pop_uint64(netbuf& p, unsigned long& v);
void netbuf_pop_uint64(netbuf& p, unsigned long long& v);
void netbuf_pop_int32(netbuf& p, int32_t& v);
void netbuf_pop_uint32(netbuf& p, uint32_t& v);
inline void netbuf_pop_long(netbuf& p, long& v) { netbuf_pop_int64(p, v); }
inline void netbuf_pop_long(netbuf& p, long long& v) { netbuf_pop_int64(p, v); }
inline void netbuf_pop_size(netbuf& p, unsigned long& v) { netbuf_pop_uint64(p, v); }
inline void netbuf_pop_size(netbuf& p, unsigned long long& v) { netbuf_pop_uint64(p, v); }

// ---- std::string form ----
void packet_push_bool(std::string& p, bool v);
void packet_push_string(std::string& p, const std::string& v);
void packet_push_cstring(std::string& p, const char* v);
void packet_push_int64(std::string& p, int64_t v);
void packet_push_uint64(std::string& p, uint64_t v);
void packet_push_int32(std::string& p, int32_t v);
void packet_push_uint32(std::string& p, uint32_t v);
inline void packet_push_long(std::string& p, int64_t v) { packet_push_int64(p, v); }
inline void packet_push_size(std::string& p, uint64_t v) { packet_push_uint64(p, v); }

// A failed integer or boolean pop leaves the packet unchanged; a failed
// string pop has removed the length field.
void packet_pop_bool(std::string& p, bool& v);
void packet_pop_string(std::string& p, std::string& v);
void packet_pop_int64(std::string& p, long& v);
void packet_pop_int64(std::string& p, long long& v);
void packet_pop_uint64(std::string& p, unsigned long& v);
void packet_pop_uint64(std::string& p, unsigned long long& v);
void packet_pop_int32(std::string& p, int32_t& v);
inline void packet_pop_size(std::string& p, unsigned long& v) { packet_pop_uint64(p, v); }
inline void packet_pop_size(std::string& p, unsigned long long& v) { packet_pop_uint64(p, v); }

} // namespace pelk
