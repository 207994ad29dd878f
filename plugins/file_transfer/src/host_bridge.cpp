/*
 * Implements the bridge interface over one transfer session. Each operation does one of three
 * things: forwards to the session (its lock-guarded flags, its send, its host session), reads or
 * writes keys on the session's file-transfer state node, or calls the host through that node and
 * hands back a future. create_v4 wraps a session reference in a v4_impl, which holds that
 * reference for its own life. Most failures come back as an empty or false result; a refused peer
 * send and a missing host or session throw instead.
 */
#include "plugins/file_transfer/src/host_bridge.h"

#include "pelk/abi/host.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/element_bool.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_session.h"

namespace ft_common {

namespace {

// Transfers requested through the file manager.
constexpr int32_t manager_transfer = 2;

// The text form used for truth values on the node, which the readers below compare against "true".
const char* text_of(bool on) { return on ? "true" : "false"; }

class v4_impl final : public v4_ifc {
public:
    explicit v4_impl(pelk::refc_obj<ft::transfer_session> session) : session_(std::move(session)) {}

    std::string start_manager_transfer(const std::vector<std::string>& paths, const std::string& a, bool b,
                                       const std::string& c, const std::string& d) override {
        // Only peer_send_refused escapes. Any other exception becomes the empty number, which the
        // header defines as failure.
        try {
            return ft::start_send_transfer(session_, manager_transfer, paths, a, b, c, d);
        } catch (const ft::peer_send_refused&) {
            // The peer is told why, not only that nothing started.
            throw;
        } catch (...) {
            return {};
        }
    }

    bool user_session_inactive() override {
        plugin_abi::host* h = plugin::host();
        if (!h) pelk::throw_null_object();
        const plugin::state root{plugin::node_ref(h->root_state())};
        std::string status;
        // A missing or empty status counts as active, so only a stored, nonempty value other than
        // "active" yields true.
        return root.get_string(keys::session_status, status) && !status.empty() && status != "active";
    }

    bool has_permission(const std::string& name) override {
        if (name == "list") {
            // "list" is read as plain text from the node's child "" after attach, not through
            // element_to_bool as send and recv are. Only the exact text "true" grants it.
            const plugin::state node{plugin::node_ref(node_().child(""))};
            node.attach();
            return node.get_text(keys::list) == "true";
        }
        if (name == "send") return stored_bool(keys::permission_send);
        if (name == "recv") return stored_bool(keys::permission_recv);
        return false;
    }

    pelk::fut<veskjson::element> message(const veskjson::element& content, bool remote, bool generic) override {
        // remote takes precedence: with both remote and generic true, the remote callback is used.
        const char* callback = remote    ? "file_transfer.message.remote"
                               : generic ? "message.async"
                                         : "file_transfer.message.async";
        return session_->root_node().call(callback, content, 1);
    }

    pelk::fut<std::string> get_topic_link(const std::string& topic) override {
        veskjson::element argument;
        argument.set_string() = topic;
        pelk::fut<std::string> link;
        // The answer is converted when it arrives. A failed answer passes its exception on to
        // link, while a non-string answer or a throw while reading it resolves link with "".
        plugin::when_answered(node_().call("get_topic_link", argument, 1),
                              [link](const pelk::fut_arg<veskjson::element>& answer) mutable {
                                  if (auto failure = answer.failed_exception()) {
                                      (void)link.set_exception(*failure);
                                      return;
                                  }
                                  std::string text;
                                  try {
                                      (void)answer.get().get_string(text);
                                  } catch (...) {
                                      text.clear();
                                  }
                                  link.set_value(std::move(text));
                              });
        return link;
    }

    std::string translate(const std::string& text) override {
        return plugin::translate_via_host(plugin::host(), "file_transfer", text);
    }

    std::string desktop_directory() override { return ft::desktop_directory_or_empty(); }
    std::string drop_location() override { return ft::drop_location(session_->root_node().node()); }

    bool has_rpc() override {
        // has_rpc and the eventlog flag are read under the session lock; has_rpc_v2 and is_client
        // are read without it.
        pelk::scoped_lock hold(session_->lock);
        return session_->has_rpc;
    }
    bool has_rpc_v2() override { return session_->has_rpc_v2; }
    bool skip_permission_check() override { return stored_bool(keys::skip_permission_check); }

    void set_remote_files_managed_by_me(bool on) override {
        // The write is skipped when the stored text already matches. A missing value counts as
        // false, so on=false with nothing stored writes nothing.
        if (on == (node_().get_text(keys::remote_files_managed_by_me) == "true")) return;
        (void)node_().set_text(keys::remote_files_managed_by_me, text_of(on), 0);
    }

    // Unlike the setter above, this one always stores the value and notifies "permission.remote",
    // even when nothing changed. It returns the requested value whether or not the write or the
    // call succeeded.
    bool set_files_managed_remotely(bool on) override {
        (void)node_().set_text(keys::files_managed_remotely, text_of(on), 0);
        veskjson::element notice;
        notice.get_or_create("action").set_string() = "notify_changed";
        notice.get_or_create("permission").set_string() = text_of(on);
        (void)node_().call("permission.remote", notice, 0);
        return on;
    }

    bool files_managed_remotely(bool* known) override {
        const std::string text = node_().get_text(keys::files_managed_remotely);
        // An empty text means nothing is stored; known then becomes false and the result is false.
        if (known) *known = !text.empty();
        return text == "true";
    }

    bool eventlog_opened() override {
        pelk::scoped_lock hold(session_->lock);
        return session_->eventlog_opened;
    }
    void set_eventlog_opened() override {
        pelk::scoped_lock hold(session_->lock);
        session_->eventlog_opened = true;
    }
    void open_eventlog() override { (void)node_().set_int(keys::eventlog_open, 1, 0); }

    void set_pending_value(const std::string& key, const std::string& value) override {
        pelk::scoped_lock hold(session_->lock);
        session_->pending_values[key] = value;
    }

    std::string empty_text() override { return {}; }

    void set_audit_count(uint64_t n) override {
        // Written on the child "" of the node, the same place the "list" permission is read from.
        const plugin::state node{plugin::node_ref(node_().child(""))};
        (void)node.set_int(keys::audit_count, static_cast<int64_t>(n), 0);
    }

    bool is_client() override { return session_->is_client; }
    void send(netbuf& packet) override { session_->send(packet); }

    std::string session_key() override {
        auto session = session_->host_session();
        // A detached host session throws the null-object failure, as the header states. The key is
        // filled through the host's string writer.
        if (!session) pelk::throw_null_object();
        std::string key;
        session->session_key(&plugin::string_writer_table, &key);
        return key;
    }

    pelk::tr_callback* translator() override { return plugin::get_translator(); }
    void reserved() override {}

private:
    const plugin::state& node_() const { return session_->file_transfer_node(); }

    // A truth value stored on the session's node; false when missing or unreadable.
    bool stored_bool(const char* key) {
        veskjson::element value;
        bool on = false;
        // A missing key, a value element_to_bool cannot convert, or a converted false all give
        // false.
        return node_().get(key, value) && ft::element_to_bool(&value, on) && on;
    }

    pelk::refc_obj<ft::transfer_session> session_;
};

} // namespace

// Each call makes a new bridge, returned as a reference-counted interface.
pelk::refc_obj<v4_ifc> create_v4(const pelk::refc_obj<ft::transfer_session>& session) {
    return pelk::refc_obj<v4_ifc>(new v4_impl(session));
}

} // namespace ft_common
