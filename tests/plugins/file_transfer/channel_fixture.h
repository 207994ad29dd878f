#pragma once
// One file-transfer channel over the stand-in host's session and socket, with
// a scheduler pool the test drains by hand so that posted work runs at known
// points.

#include "pelk/abi/state_node.h"
#include "pelk/executor.h"
#include "pelk/refc.h"
#include "pelk/thread_pool.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "tests/plugins/file_transfer/manual_pool.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ft_test {

// Counts the host's change notices of one key.
class change_counter final : public plugin_abi::state_notify_ifc {
public:
    void add_ref() override {}
    void release() override {}
    int32_t notify(const pelk_abi::string_reader*, const void*) override {
        ++changes;
        return 0;
    }
    std::atomic<int> changes{0};
};

class channel_test : public ::testing::Test {
protected:
    void SetUp() override {
        manual_pool::install();
        plugin::set_host(&host);
        session.audit = &sink;
        session.session_key_text = "session-key-1";
    }
    void TearDown() override {
        if (ts) ts->detach();
        ts.reset();
        manual_pool::get().drain();
        plugin::set_host(nullptr);
        manual_pool::uninstall();
    }
    // The channel as the socket builds it.
    void open() {
        ts = pelk::refc_obj<ft::transfer_session>(new ft::transfer_session(&session, &socket));
        ts->apply_permissions();
    }
    void drain() { manual_pool::get().drain(); }
    test_support::state_tree_node& ft_node() { return session.root.child_node("file_transfer"); }

    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    pelk::refc_obj<ft::transfer_session> ts;
};

} // namespace ft_test
