/*
 * Implements every virtual of ft_common::v4_ifc, so tests can build file-manager pieces directly.
 * Permission, session and RPC answers come from public fields that a test sets beforehand. Started
 * transfers and messages are appended to vectors, and sent packets are kept as strings. Only send
 * and sent_packets take the mutex, so packets sent from another thread can be read during sending.
 * started and messages are unguarded.
 */
#pragma once
// A host bridge that answers from its fields and records what it is asked,
// for the file-manager pieces that need no host.

#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <mutex>
#include <string>
#include <vector>

namespace ft_test {

class fake_bridge final : public ft_common::v4_ifc {
public:
    std::string start_manager_transfer(const std::vector<std::string>& paths, const std::string& destination,
                                       bool from_remote, const std::string& group, const std::string& blob) override {
        started.push_back({paths, destination, from_remote, group, blob});
        return transfer_id;
    }
    bool user_session_inactive() override { return inactive; }
    bool has_permission(const std::string& name) override {
        // Only "list" and "send" are known names; any other permission is refused.
        return name == "list" ? list : name == "send" ? send_allowed : false;
    }
    pelk::fut<veskjson::element> message(const veskjson::element& content, bool remote, bool generic) override {
        messages.push_back({content, remote, generic});
        return {};
    }
    pelk::fut<std::string> get_topic_link(const std::string&) override { return {}; }
    std::string translate(const std::string& text) override { return text; }
    std::string desktop_directory() override { return "/home/u/Desktop"; }
    std::string drop_location() override { return "/home/u/Drop"; }
    bool has_rpc() override { return rpc; }
    bool has_rpc_v2() override { return rpc_v2; }
    bool skip_permission_check() override { return false; }
    void set_remote_files_managed_by_me(bool) override {}
    bool set_files_managed_remotely(bool on) override { return on; }
    bool files_managed_remotely(bool* known) override {
        // known may be null. When it is given, it always reports that the remote-management state
        // is unknown.
        if (known) *known = false;
        return false;
    }
    bool eventlog_opened() override { return false; }
    void set_eventlog_opened() override {}
    void open_eventlog() override {}
    void set_pending_value(const std::string&, const std::string&) override {}
    std::string empty_text() override { return {}; }
    void set_audit_count(uint64_t) override {}
    bool is_client() override { return true; }
    void send(netbuf& packet) override {
        std::lock_guard lock(mutex);
        // Stores a string copy, so later changes to the caller's packet leave the record alone.
        sent.push_back(packet.to_string());
    }
    std::string session_key() override { return "fake-bridge"; }
    pelk::tr_callback* translator() override { return plugin::get_translator(); }
    void reserved() override {}

    std::vector<std::string> sent_packets() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, so the test can iterate over it while sends go on.
        return sent;
    }

    struct start {
        std::vector<std::string> paths;
        std::string destination;
        bool from_remote;
        std::string group, blob;
    };
    struct message_call {
        veskjson::element content;
        bool remote, generic;
    };
    // By default the session is active, listing and sending are allowed, and only the first RPC is
    // present. transfer_id starts empty and is what every start_manager_transfer returns.
    bool inactive = false, list = true, send_allowed = true, rpc = true, rpc_v2 = false;
    std::string transfer_id;
    std::vector<start> started;
    std::vector<message_call> messages;
    std::mutex mutex;
    std::vector<std::string> sent;  // guarded by mutex
};

} // namespace ft_test
