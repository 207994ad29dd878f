// A caller other than root starts programs only in its own session, in the
// console's only while it is the console, and ends only its own instances.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/service.h"
#include "tests/KAVU_daemon_service/service_fixture.h"
#include "tests/support/error_text.h"

namespace service_test {
namespace {

using test_support::error_text;

constexpr const char* refused_start = "caller not allowed (line:634)";
constexpr const char* refused_delete = "caller not allowed (line:686)";

class caller_rights : public started_service {
protected:
    void before_start() override { runs::auto_exit() = 0; }
    static std::string start(const std::string& instance, const std::string& command,
                             const std::map<std::string, std::string>& params) {
        int32_t code = 0;
        daemon_client::get_ifc()->start(instance, "pkg1", command, params, code, nullptr);
        return "";
    }
};

TEST_P(caller_rights, SessionsAreTheCallersOwn) {
    // The caller's session (c1) is the console.
    EXPECT_EQ(as_nobody([] { start("a", "once", {{"session", "c7"}}); }), refused_start);
    EXPECT_EQ(as_nobody([] { start("a", "once", {{"session", "c1"}}); }), "ok");
    EXPECT_EQ(as_nobody([] { start("a", "once", {{"session", "%DAEMON_PIPE_SESSION%"}}); }), "ok");
    EXPECT_EQ(as_nobody([] { start("a", "once", {{"session", "console"}}); }), "ok");
    EXPECT_EQ(as_nobody([] { start("a", "once", {}); }), "ok");
    // Another user holds the console now.
    active_session() = "c2";
    for (const char* s : {"console", ""})
        EXPECT_EQ(as_nobody([s] { start("a", "once", {{"session", s}}); }), refused_start) << s;
    EXPECT_EQ(as_nobody([] { start("a", "once", {{"session", "c1"}}); }), "ok");
    // A continuous instance runs in the console's session whatever it names.
    EXPECT_EQ(as_nobody([] { start("k", "keep", {{"session", "c1"}}); }), refused_start);
    EXPECT_FALSE(fs::exists(record("k")));
    EXPECT_FALSE(fs::exists(sessions() + "/vesk_agent_k.owner"));
    // Root is not bound.
    EXPECT_EQ(error_text([] { start("a", "once", {{"session", "c7"}}); }), "no exception");
    EXPECT_TRUE(eventually([] { return runs::count() == 6; }));
}

TEST_P(caller_rights, OnlyTheCreatorDeletes) {
    EXPECT_EQ(as_nobody([] { start("mine", "keep", {}); }), "ok");
    EXPECT_EQ(file_bytes(sessions() + "/vesk_agent_mine.owner"), std::to_string(nobody));
    start("roots", "keep", {});
    EXPECT_EQ(as_nobody([] { daemon_client::get_ifc()->delete_instance("roots"); }), refused_delete);
    EXPECT_TRUE(fs::exists(record("roots")));
    // A record without its owner note is root's.
    fs::remove(sessions() + "/vesk_agent_roots.owner");
    EXPECT_EQ(as_nobody([] { daemon_client::get_ifc()->delete_instance("roots"); }), refused_delete);
    EXPECT_EQ(as_nobody([] { daemon_client::get_ifc()->delete_instance("mine"); }), "ok");
    EXPECT_FALSE(fs::exists(record("mine")));
    EXPECT_FALSE(fs::exists(sessions() + "/vesk_agent_mine.owner"));
    EXPECT_EQ(as_nobody([] { daemon_client::get_ifc()->delete_instance("mine"); }), "instance does not exist (line:689)");
    // Root deletes any.
    daemon_client::get_ifc()->delete_instance("roots");
    EXPECT_FALSE(fs::exists(record("roots")));
}

INSTANTIATE_TEST_SUITE_P(update_flag, caller_rights, ::testing::Bool());

} // namespace
} // namespace service_test
