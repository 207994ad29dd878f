#pragma once
// The channel's file manager: it answers the peer's "rpc" packets and the
// host's file-manager requests on the session's "file_transfer" node.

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
    // Not supported: throws error_in("handle_callback_ex").
    virtual void handle_callback_ex() = 0;
    // The channel is closing: the host's requests are unregistered and
    // pending calls end.
    virtual void close() = 0;
};

// Registers the 18 request names on the session's "file_transfer" node.
pelk::refc_obj<file_ops> alloc_file_ops(const pelk::refc_obj<ft::transfer_session>& session,
                                        const pelk::refc_obj<ft_common::v4_ifc>& bridge);

} // namespace ft_file
