// check, delete and version through the command dispatcher, over a service
// whose three short commands are the service unit's own.

#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/service_commands.h"
#include "flag/item.h"
#include "pelk/packet.h"
#include "tests/support/error_text.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::error_text;

// Flag pinned per case by two tests; TearDown unpins it with the other two flags these tests pin,
// so no pinned value carries over into the next test.
const char* const update_flag = "2025-02-21 LIB-1524 daemon increase setup timeout and update check installed";

// "Compiled date " and the compiler's date form, as in "May  7 2025".
bool is_build_date_info(const std::string& info) {
    // The prefix is 14 characters and the date exactly 11, so "Compiled date May  7 2025" has
    // length 25 and anything longer or shorter fails at once.
    const std::string prefix = "Compiled date ";
    if (info.size() != prefix.size() + 11 || info.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string d = info.substr(prefix.size());
    // Month names packed three letters each: find returns an offset, and only multiples of 3 start
    // a real name, so "May" gives 12 (accepted) while "anF" gives 1 and is rejected by the % 3
    // test.
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t month = months.find(d.substr(0, 3));
    // Day is two characters, a space or 1 to 3 then a digit (" 7", "21"), then a space and a
    // four-digit year.
    return month != std::string::npos && month % 3 == 0 && d[3] == ' ' && (d[4] == ' ' || (d[4] >= '1' && d[4] <= '3')) &&
           digit(d[5]) && d[6] == ' ' && digit(d[7]) && digit(d[8]) && digit(d[9]) && digit(d[10]);
}

// Hands check, delete_instance and version straight to the daemon_impl service functions; install
// and start throw, so a test reaching them fails with that exception rather than doing work.
class unit_service final : public daemon_client::ifc {
public:
    bool check(const std::string& id) override { return daemon_impl::service_check(id); }
    std::string install(const std::string&, bool&) override { throw pelk::exception("not here"); }
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, int32_t&, const daemon_client::pipe_info*) override {
        throw pelk::exception("not here");
    }
    void delete_instance(const std::string& id) override { daemon_impl::service_delete_instance(id); }
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        return daemon_impl::service_version(version, info, runtime);
    }
};

// Arguments are pushed from last to first and the command after all of them; the result is passed
// unchanged to dispatch_command.
std::string request(const std::string& command, const std::vector<std::string>& strings) {
    std::string r;
    for (auto it = strings.rbegin(); it != strings.rend(); ++it) pelk::packet_push_string(r, *it);
    pelk::packet_push_string(r, command);
    return r;
}

class ServiceCommands : public ::testing::Test {
protected:
    // The v2 switch is pinned on for every test here, and the sessions directory points at a
    // per-test temp folder so delete acts only on records the test itself creates.
    void SetUp() override {
        flag::testing::pin("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true);
        daemon_impl::detail::set_sessions_dir(sessions.path().string());
    }
    // Clearing the override restores the default beside the executable, as the SessionsDir test
    // checks.
    void TearDown() override {
        daemon_impl::detail::set_sessions_dir("");
        for (const char* f : {"2023-09-19 LIB-1386 raise daemon version 3", "2024-10-03 ZIVAREVOZA-1925 assert locked",
                              update_flag})
            flag::testing::unpin(f);
        // The error_code form keeps a missing packages folder from throwing during cleanup.
        std::error_code ec;
        fs::remove_all("/opt/kavu_daemon/packages", ec);
    }
    // The reply's error text, leaving the fields before it in reply.
    std::string call(const std::string& command, const std::vector<std::string>& args, std::string& reply) {
        std::string r = request(command, args);
        reply = daemon_client::dispatch_command(0, r, &service);
        std::string error;
        pelk::packet_pop_string(reply, error);
        return error;
    }
    // Expects the dispatcher to report no error, then reads the one bool that follows the error
    // field.
    bool check(const std::string& id) {
        std::string reply;
        EXPECT_EQ(call("check", {id}, reply), "");
        bool b = false;
        pelk::packet_pop_bool(reply, b);
        return b;
    }

    unit_service service;
    test_support::temp_dir sessions;
};

TEST_F(ServiceCommands, CheckFollowsTheUpdateFlag) {
    REQUIRE_PRIVATE_ETC();
    fs::create_directories("/opt/kavu_daemon/packages/abc");
    for (const bool update : {false, true}) {
        flag::testing::pin(update_flag, update);
        // With the update flag off, a bare package folder already counts as present; with it on,
        // the folder also needs its manifest.
        EXPECT_EQ(check("abc"), !update) << update;  // a folder without its manifest
        EXPECT_FALSE(check("none"));
    }
    // Once the manifest exists, the folder counts under both flag settings.
    std::ofstream("/opt/kavu_daemon/packages/abc/kavu_daemon.json") << "{}";
    for (const bool update : {false, true}) {
        flag::testing::pin(update_flag, update);
        EXPECT_TRUE(check("abc")) << update;
    }
    // A file where the folder belongs is no package.
    std::ofstream("/opt/kavu_daemon/packages/file") << "x";
    flag::testing::pin(update_flag, false);
    EXPECT_FALSE(check("file"));
    // Ids with ".." or a slash are refused by service_check itself before any path lookup, so they
    // are called directly rather than through the dispatcher.
    for (const char* id : {"../abc", "a/b", ".."})
        EXPECT_EQ(error_text([&] { daemon_impl::service_check(id); }), "unsafe id (line:370)") << id;
}

TEST_F(ServiceCommands, DeleteRemovesTheRecordOnce) {
    // A session record is the file vesk_agent_<id>.dat inside the sessions directory; delete
    // removes it.
    const std::string record = sessions.path().string() + "/vesk_agent_i1.dat";
    std::ofstream(record) << "r";
    std::string reply;
    EXPECT_EQ(call("delete", {"i1"}, reply), "");
    EXPECT_FALSE(fs::exists(record));
    // A second delete of the same id fails, as does a directory carrying a record's name.
    EXPECT_EQ(call("delete", {"i1"}, reply), "instance does not exist (line:689)");
    fs::create_directory(sessions.path().string() + "/vesk_agent_dir.dat");
    EXPECT_EQ(call("delete", {"dir"}, reply), "instance does not exist (line:689)");
    EXPECT_EQ(error_text([&] { daemon_impl::service_delete_instance("../x"); }), "unsafe id (line:684)");
}

TEST_F(ServiceCommands, VersionListsByFlags) {
    struct row {
        bool v3, locked, update;
        const char* list;
    };
    // Each disabled flag caps the answer to the requested "1,2,3,4,5": v3 off leaves "1,2", locked
    // off "1,2,3", update off "1,2,3,4", all on the full list.
    const row rows[] = {{false, true, true, "1,2"},
                        {true, false, true, "1,2,3"},
                        {true, true, false, "1,2,3,4"},
                        {true, true, true, "1,2,3,4,5"}};
    for (const row& r : rows) {
        flag::testing::pin("2023-09-19 LIB-1386 raise daemon version 3", r.v3);
        flag::testing::pin("2024-10-03 ZIVAREVOZA-1925 assert locked", r.locked);
        flag::testing::pin(update_flag, r.update);
        std::string reply;
        ASSERT_EQ(call("version", {"1,2,3,4,5"}, reply), "");
        std::string list, runtime, info;
        int64_t version = 0;
        // After the error field the reply carries version, info, runtime and the list, read in
        // that order.
        pelk::packet_pop_int64(reply, version);
        pelk::packet_pop_string(reply, info);
        pelk::packet_pop_string(reply, runtime);
        pelk::packet_pop_string(reply, list);
        EXPECT_EQ(list, r.list);
        EXPECT_EQ(runtime, "/opt/kavu_daemon/runtime");
        EXPECT_EQ(version, 1);
        EXPECT_TRUE(is_build_date_info(info)) << info;
    }
}

TEST(SessionsDir, BesideTheExecutable) {
    // The executable's real path comes from /proc/self/exe; the default sessions directory is
    // "sessions" next to it, and an empty override returns to that default.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(daemon_impl::sessions_dir(), exe.parent_path().string() + "/sessions");
    daemon_impl::detail::set_sessions_dir("/x");
    EXPECT_EQ(daemon_impl::sessions_dir(), "/x");
    daemon_impl::detail::set_sessions_dir("");
    EXPECT_EQ(daemon_impl::sessions_dir(), exe.parent_path().string() + "/sessions");
}

} // namespace
