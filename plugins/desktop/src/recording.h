#pragma once
// Stream packets handed to the host's recorder: each goes as "rec.data" with
// a header naming the recorder, the protocol and this side.

#include "pelk/abi/host_session.h"
#include "pelk/netbuf.h"
#include "plugins/common/state.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/sink.h"

namespace desktop {

class kavu_rec {
public:
    // Header: the process's next recorder number ("1" first), "vnc", and
    // "desk" on the operator's side, else "client".
    void init(plugin_abi::host_session* session);
    // A copy of the data followed by the header; nothing once dropped.
    void record(const netbuf& data);
    // Forgets the host session.
    void drop();

private:
    netbuf header_;
    plugin::host_ref<plugin_abi::host_session> session_;
};

// Records what a runner receives, then hands it on.
class kavu_sink_rec final : public sink {
public:
    kavu_sink_rec(plugin_abi::host_session* session, pelk::refc_obj<sink> wrapped);
    // Records under an existing recorder's header.
    kavu_sink_rec(const kavu_rec& rec, pelk::refc_obj<sink> wrapped) : rec_(rec), wrapped_(std::move(wrapped)) {}

    void close() override { wrapped_->close(); }
    void received(netbuf& bytes) override;
    std::string ioctl(const std::string& name, const std::string& input) override {
        return wrapped_->ioctl(name, input);
    }
    bool alive() override { return wrapped_->alive(); }
    void read_shortcuts(const std::string& name, settings_ifc* s) override { wrapped_->read_shortcuts(name, s); }

private:
    kavu_rec rec_;
    pelk::refc_obj<sink> wrapped_;
    plugin::counted<plugin::counter::desktop_kavu_sink> counted_;
};

} // namespace desktop
