#pragma once
// The session's audit object: the plug-in's side of the host's audit sink,
// the history of records of the session key, and the audited file-manager
// requests. Reports go to the sink while the session is attached; records
// (kind 2) enter the history whether or not there is a sink.

#include "pelk/abi/audit.h"
#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/refc.h"
#include "plugins/file_transfer/src/audit_history.h"

#include <cstdint>
#include <string>
#include <variant>

namespace ft_common {
class v4_ifc;
}

namespace ft_audit {

inline constexpr int32_t kind_event = 1;
inline constexpr int32_t kind_record = 2;
inline constexpr const char* category = "file_transfer";

// A request's answer, or what it failed with.
using outcome = std::variant<veskjson::element, pelk::exception>;

// One file-manager request under audit: its start is reported when it is
// created, its end by the first finish (or, never finished, when dropped).
class audit_request : public pelk::refc_obj_class {
public:
    // The answer to the request: the value with "status" (200 unless given),
    // or {"status": 500, "description": the failure's text}.
    virtual veskjson::element finish(const outcome& result) = 0;
    // A successful end is then not reported.
    virtual void set_quiet() = 0;
    virtual std::string event_group_id() = 0;
};

// The counted base comes first; the host-boundary interface second, on the
// same reference count.
class audit_ifc : public pelk::refc_obj_class, public plugin_abi::audit_ifc {
public:
    void add_ref() override { pelk::refc_obj_class::add_ref(); }
    void release() override { pelk::refc_obj_class::release(); }
    // A page of the session key's history; see audit_history::query.
    virtual veskjson::element query_history(const veskjson::element& request) = 0;
    // name: the file-manager request; remote_origin: it came from the peer.
    virtual pelk::refc_obj<audit_request> create_request(const std::string& name, const veskjson::element& args,
                                                         bool remote_origin) = 0;
};

// A new audit object over the host's sink (null allowed) and the session's
// bridge, bound to the history of the bridge's session key; it holds a
// reference to all three. Throws what the bridge's session_key throws.
pelk::refc_obj<audit_ifc> create_audit(plugin_abi::audit_ifc* sink, pelk::refc_obj<ft_common::v4_ifc> bridge);

// Reports through the host-boundary operation, category "file_transfer",
// no description (the audit object makes one), the result dropped.
void report(plugin_abi::audit_ifc& audit, int32_t kind, const field_list& fields);

// The host-boundary table over a field_list handle (const field_list*).
extern const pelk_abi::string_pair_list field_list_table;

} // namespace ft_audit
