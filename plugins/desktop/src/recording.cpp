/*
 * Sends copies of stream packets to the host session as "rec.data", each followed by a
 * per-recorder header, and wraps a sink so that what it receives is recorded before being passed
 * on.
 */
#include "plugins/desktop/src/recording.h"

#include "pelk/packet.h"
#include "plugins/common/host_values.h"

#include <atomic>

namespace desktop {

namespace {
// Shared by every recorder in the process: the pre-increment makes the first number 1, and calling
// init again on a recorder gives it a fresh number.
std::atomic<int64_t> recorders{0};
}

void kavu_rec::init(plugin_abi::host_session* session) {
    session_ = plugin::host_ref<plugin_abi::host_session>(session);
    header_ = netbuf();
    pelk::netbuf_push_string(header_, std::to_string(++recorders));
    pelk::netbuf_push_string(header_, "vnc");
    pelk::netbuf_push_string(header_, session && session->is_desk() ? "desk" : "client");
}

void kavu_rec::record(const netbuf& data) {
    if (!session_) return;
    netbuf copy(data);
    copy.append(header_);
    const std::string name = "rec.data";
    session_->send_data(&plugin::string_reader_table, &name, copy.handle());
}

void kavu_rec::drop() { session_.reset(); }

kavu_sink_rec::kavu_sink_rec(plugin_abi::host_session* session, pelk::refc_obj<sink> wrapped)
    : wrapped_(std::move(wrapped)) {
    rec_.init(session);
}

void kavu_sink_rec::received(netbuf& bytes) {
    // Recorded before the wrapped sink sees the buffer, because received takes it by non-const
    // reference and could change it.
    rec_.record(bytes);
    wrapped_->received(bytes);
}

} // namespace desktop
