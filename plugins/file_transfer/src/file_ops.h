#pragma once
// The channel's file manager: it answers the peer's "rpc" packets.

#include "pelk/netbuf.h"
#include "pelk/refc.h"

namespace ft {
class transfer_session;
}
namespace ft_common {
class v4_ifc;
}

namespace ft_file {

class file_ops : public pelk::refc_obj_class {
public:
    // The rest of an "rpc" command from the peer.
    virtual void on_rpc(netbuf& packet) = 0;
    // The channel is closing: pending calls end.
    virtual void close() = 0;
};

// The file manager is not built yet: this one drops every packet.
pelk::refc_obj<file_ops> alloc_file_ops(const pelk::refc_obj<ft::transfer_session>& session,
                                        const pelk::refc_obj<ft_common::v4_ifc>& bridge);

} // namespace ft_file
