#pragma once
// One transfer as the session's map of running transfers holds it: a real
// transfer, or the stand-in that drops the packets of an aborted one. Every
// object of either kind is counted in "transfer_impl_count".

#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "plugins/file_transfer/src/counters.h"

#include <cstdint>
#include <string>

namespace ft {

class transfer_ifc : public pelk::refc_obj_class {
public:
    // The key in the session's map: "send_" or "recv_" and the wire id.
    virtual std::string id() = 0;
    virtual void cancel() = 0;
    virtual void on_packet(int64_t type, netbuf& rest) = 0;
    virtual void on_saved_notice(netbuf& rest) = 0;
    // False for the stand-in of an aborted transfer; the same for the
    // object's whole life.
    virtual bool accepts_data() { return true; }
    // A finished transfer the session lets go of: dropped as the host's
    // "clear" drops it; nothing for one still running.
    virtual void clear_if_finished() {}
    // The transfer this entry is: itself, or the one a stand-in stands for.
    virtual const transfer_ifc* stands_for() const { return this; }

private:
    counted<counter::transfer_impl> counted_;
};

} // namespace ft
