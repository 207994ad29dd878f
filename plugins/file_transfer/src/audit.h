#pragma once
// The session's audit object: the plug-in's side of the host's audit sink.
// Reports go to the sink while the session is attached.

#include "pelk/abi/audit.h"
#include "pelk/refc.h"

namespace ft_common {
class ft_common_ifc;
}

namespace ft_audit {

// The counted base comes first; the host-boundary interface second, on the
// same reference count.
class audit_ifc : public pelk::refc_obj_class, public plugin_abi::audit_ifc {
public:
    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
};

// A new audit object over the host's sink (null allowed) and the session's
// bridge; it holds a reference to both.
pelk::refc_obj<audit_ifc> create_audit(plugin_abi::audit_ifc* sink, pelk::refc_obj<ft_common::ft_common_ifc> bridge);

} // namespace ft_audit
