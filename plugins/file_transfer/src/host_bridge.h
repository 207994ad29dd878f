#pragma once
// The file-transfer code's one way to the host session, the host's state tree
// and the peer: the audit, the file manager and parts of the transfer engine
// ask and tell the host through this interface only.

#include "pelk/fut.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "pelk/refc.h"
#include "pelk/tr_callback.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ft {
class transfer_session;
}

namespace ft_common {

class ft_common_ifc : public pelk::refc_obj_class {};

// Operations in the order of their slots (3 to 27).
class v4_ifc : public ft_common_ifc {
public:
    // Starts an outgoing file-manager transfer; its number as text, "" when
    // anything failed.
    virtual std::string start_manager_transfer(const std::vector<std::string>& paths, const std::string& a, bool b,
                                               const std::string& c, const std::string& d) = 0;
    // The user's session is reported and not "active".
    virtual bool user_session_inactive() = 0;
    // "list", "send" or "recv"; false for any other name.
    virtual bool has_permission(const std::string& name) = 0;
    // A message through the host's user interface; the host's answer.
    virtual pelk::fut<veskjson::element> message(const veskjson::element& content, bool remote, bool generic) = 0;
    // The host's link for a help topic; "" when the answer is no text.
    virtual pelk::fut<std::string> get_topic_link(const std::string& topic) = 0;
    virtual std::string translate(const std::string& text) = 0;
    virtual std::string desktop_directory() = 0;
    virtual std::string drop_location() = 0;
    virtual bool has_rpc() = 0;
    virtual bool has_rpc_v2() = 0;
    virtual bool skip_permission_check() = 0;
    virtual void set_remote_files_managed_by_me(bool on) = 0;
    virtual bool set_files_managed_remotely(bool on) = 0;
    // known (may be null) tells whether any value is stored.
    virtual bool files_managed_remotely(bool* known) = 0;
    virtual bool eventlog_opened() = 0;
    virtual void set_eventlog_opened() = 0;
    virtual void open_eventlog() = 0;
    virtual void set_pending_value(const std::string& key, const std::string& value) = 0;
    virtual std::string empty_text() = 0;
    virtual void set_audit_count(uint64_t n) = 0;
    virtual bool is_client() = 0;
    virtual void send(netbuf& packet) = 0;
    // Throws the null-object failure once the session is detached.
    virtual std::string session_key() = 0;
    virtual pelk::tr_callback* translator() = 0;
    virtual void reserved() = 0;
};

// State keys the bridge reads and writes.
namespace keys {
inline constexpr const char* list = "file_transfer.list";
inline constexpr const char* permission_send = "permissions.send";
inline constexpr const char* permission_recv = "permissions.recv";
inline constexpr const char* skip_permission_check = "permissions.skip_permission_check";
inline constexpr const char* remote_files_managed_by_me = "permissions.remote_files_managed_by_me";
inline constexpr const char* files_managed_remotely = "permissions.files_managed_remotely";
inline constexpr const char* eventlog_open = "eventlog_open";
inline constexpr const char* audit_count = "audit.count";
inline constexpr const char* session_status = "win_session_status";
} // namespace keys

// A bridge over the session, holding a reference to it.
pelk::refc_obj<v4_ifc> create_v4(const pelk::refc_obj<ft::transfer_session>& session);

} // namespace ft_common
