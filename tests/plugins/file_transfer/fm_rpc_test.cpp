// The file manager's calls over the channel: request and response bytes,
// the table of pending calls and what becomes of calls nobody answers.

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/audit.h"
#include "plugins/file_transfer/src/callback_handler.h"
#include "tests/plugins/file_transfer/fake_bridge.h"
#include "tests/plugins/file_transfer/rpc_outcome.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using element = veskjson::element;
using ft_test::outcome;
using ft_test::parsed;

// A response as the channel hands it on: "ioctl" and "rpc" already taken.
netbuf response(uint64_t id, const std::string& error, const std::optional<element>& result) {
    // The handler reads fields in the reverse of the order they are pushed. So "res" is pushed
    // last and the optional result first, matching the sent request below where "ioctl" comes
    // last.
    netbuf p;
    if (result) result->push(p);
    pelk::netbuf_push_string(p, error);
    pelk::netbuf_push_uint64(p, id);
    pelk::netbuf_push_cstring(p, "res");
    return p;
}

// Each test builds a fresh bridge and handler, so call ids start at 1 in every test;
// responses_complete_their_own_calls depends on that when it answers ids 1 and 2.
class rpc_test : public ::testing::Test {
protected:
    rpc_test()
        : bridge(new ft_test::fake_bridge),
          handler(new ft_file::callback_handler(bridge, ft_audit::create_audit(nullptr, bridge),
                                                pelk::inline_scheduler())) {}
    void deliver(netbuf p) { handler->handle_rpc(p); }

    pelk::refc_obj<ft_test::fake_bridge> bridge;
    pelk::refc_obj<ft_file::callback_handler> handler;
};

// The discarded call stays pending; only its outgoing bytes matter here.
TEST_F(rpc_test, a_request_has_the_documented_bytes) {
    (void)handler->remote_call("list", element());
    // The length 26 is passed explicitly because the literal starts with a NUL byte, and a plain
    // C-string constructor would stop there and give an empty string.
    const std::string want("\x00"
                           "list\x04\x01"
                           "\x01\x01"
                           "req\x03\x01"
                           "rpc\x03\x01"
                           "ioctl\x05\x01",
                           26);
    EXPECT_EQ(bridge->sent_packets(), std::vector<std::string>{want});
}

// Ids follow call order: "list" gets 1 and "mkdir" gets 2, and both stay in the pending table
// until answered.
TEST_F(rpc_test, responses_complete_their_own_calls) {
    const auto first = handler->remote_call("list", parsed(R"({"n":"/"})"));
    const auto second = handler->remote_call("mkdir", parsed(R"({"files":[]})"));
    EXPECT_EQ(handler->pending_calls(), 2u);

    // Answering id 2 first shows that completion is matched by id, not by the order the calls were
    // made.
    deliver(response(2, "", parsed(R"({"status":409})")));
    EXPECT_EQ(outcome(first), "pending");
    EXPECT_EQ(outcome(second), R"({"status":409})");
    // An unknown id and a second answer to the same id change nothing.
    deliver(response(7, "", parsed(R"({"status":1})")));
    deliver(response(2, "", parsed(R"({"status":2})")));
    EXPECT_EQ(outcome(second), R"({"status":409})");
    // A status of 500 is still a value at this layer.
    deliver(response(1, "", parsed(R"({"description":"x","status":500})")));
    EXPECT_EQ(outcome(first), R"({"description":"x","status":500})");
    // Once both ids are answered the table is empty, so later answers to them cannot reach
    // anything.
    EXPECT_EQ(handler->pending_calls(), 0u);

    // A failure response carries no result; ids go on from 3.
    const auto third = handler->remote_call("rm", element());
    // With a non-empty error and no result, the call fails, and the outcome text carries the error
    // after "remote error: ".
    deliver(response(3, "na", std::nullopt));
    EXPECT_EQ(outcome(third), "failed: remote error: na");
    // A string result is a plain string.
    const auto fourth = handler->remote_call("rm", element());
    element text;
    text.set_string() = "done";
    deliver(response(4, "", text));
    EXPECT_EQ(outcome(fourth), R"("done")");
}

// Dropping the fixture's reference destroys the handler, and every call still pending fails with
// "clearing" rather than staying unanswered.
TEST_F(rpc_test, pending_calls_fail_when_the_handler_goes) {
    const auto a = handler->remote_call("list", element());
    const auto b = handler->remote_call("list", element());
    handler.reset();
    EXPECT_EQ(outcome(a), "failed: clearing");
    EXPECT_EQ(outcome(b), "failed: clearing");
}

// A bare "req" and a "res" without an id throw, while an unknown tag is ignored quietly; none of
// the three sends a reply over the bridge.
TEST_F(rpc_test, malformed_packets_are_dropped_unanswered) {
    netbuf bare;
    pelk::netbuf_push_cstring(bare, "req");
    EXPECT_THROW(handler->handle_rpc(bare), pelk::exception);
    netbuf other;
    pelk::netbuf_push_cstring(other, "something");
    handler->handle_rpc(other);
    netbuf no_id;
    pelk::netbuf_push_cstring(no_id, "res");
    EXPECT_THROW(handler->handle_rpc(no_id), pelk::exception);
    EXPECT_TRUE(bridge->sent_packets().empty());
}

TEST_F(rpc_test, failure_responses_name_their_error) {
    // An exception with an empty message goes out with the error "na", as the first expected
    // packet shows, while "gone" is sent as it is.
    handler->rpc_resp_send(3, pelk::exception(""));
    handler->rpc_resp_send(4, pelk::exception("gone"));
    const std::string tail("res\x03\x01rpc\x03\x01ioctl\x05\x01", 17);
    EXPECT_EQ(bridge->sent_packets(), (std::vector<std::string>{std::string("na\x02\x01\x03\x01", 6) + tail,
                                                                 std::string("gone\x04\x01\x04\x01", 8) + tail}));
}

} // namespace
