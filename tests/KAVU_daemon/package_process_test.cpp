// A package command instance from its record file, argument substitution,
// and the owner note kept beside the record.

#include "KAVU_daemon/package_process.h"
#include "KAVU_daemon/service_commands.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using daemon_impl::package_process;

// A string field: its bytes, then its length (under 256) as a size field.
std::string str(const std::string& s) { return s + std::string(1, static_cast<char>(s.size())) + "\x01"; }

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class Record : public ::testing::Test {
protected:
    void SetUp() override { daemon_impl::detail::set_sessions_dir(dir.path().string()); }
    void TearDown() override { daemon_impl::detail::set_sessions_dir(""); }
    test_support::temp_dir dir;
};

TEST_F(Record, ReadsBackWhatItWrote) {
    package_process p;
    p.id = "inst";
    p.record_path = daemon_impl::record_path_of("inst");
    EXPECT_EQ(p.record_path, dir.path().string() + "/vesk_agent_inst.dat");
    p.binary = "/bin/tool";
    p.arguments = {"--a=%x%", "", "b"};
    p.env = {{"x", "1"}, {"continuous", "true"}, {"", "empty name"}};
    p.write_record();
    auto back = package_process::from_record(p.record_path);
    EXPECT_EQ(back->id, "inst");
    EXPECT_EQ(back->binary, "/bin/tool");
    EXPECT_EQ(back->arguments, (std::vector<std::string>{"--a=1", "", "b"}));
    auto env = p.env;
    env["DAEMON_FILE"] = p.record_path;
    env["DAEMON_ID"] = "inst";
    env["DAEMON_RUNTIME"] = "/opt/kavu_daemon/runtime";
    EXPECT_EQ(back->env, env);
    EXPECT_FALSE(back->running);
    EXPECT_EQ(back->start_tick, 0);
    // Never over what is there already, a link included.
    EXPECT_NE(test_support::error_text([&] { p.write_record(); }), "no exception");
    fs::remove(p.record_path);
    fs::create_symlink(dir.path() / "planted", p.record_path);
    EXPECT_NE(test_support::error_text([&] { p.write_record(); }), "no exception");
    EXPECT_FALSE(fs::exists(dir.path() / "planted"));
}

TEST_F(Record, TruncatedRecordKeepsWhatWasRead) {
    // Everything after the environment is missing: the id and the variables
    // were read, then the program's field fails.
    const std::string path = daemon_impl::record_path_of("t");
    put(path, std::string("\x09\x01", 2) + str("k") + str("v") + std::string("\x01\x01", 2) + str("t"));
    package_process p(path);
    EXPECT_EQ(p.id, "t");
    EXPECT_EQ(p.env, (daemon_impl::environment{{"k", "v"}}));  // no DAEMON_ variables
    EXPECT_EQ(p.binary, "");
    EXPECT_TRUE(p.arguments.empty());
    // Unreadable: nothing at all.
    package_process none(dir.path().string() + "/vesk_agent_none.dat");
    EXPECT_EQ(none.id, "");
    EXPECT_TRUE(none.env.empty());
}

TEST(Substitution, EachNameOnceInNameOrder) {
    struct row {
        daemon_impl::environment env;
        std::string argument, expected;
    };
    const std::vector<row> rows = {
        {{{"USER_ID", "42"}}, "--user=%USER_ID%", "--user=42"},
        {{{"A", "x"}}, "%A%%A%-%A", "xx-%A"},
        // A's value is looked at again only for the names after A.
        {{{"A", "%B%"}, {"B", "y"}}, "%A%", "y"},
        {{{"A", "%A%"}}, "%A%", "%A%"},
        {{{"B", "%A%"}, {"A", "y"}}, "%B%", "%A%"},
        {{}, "%NONE%", "%NONE%"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args{r.argument};
        daemon_impl::substitute_arguments(r.env, args);
        EXPECT_EQ(args[0], r.expected) << r.argument;
    }
}

TEST_F(Record, OwnerNoteBesideTheRecord) {
    const std::string record = daemon_impl::record_path_of("o");
    const std::string note = dir.path().string() + "/vesk_agent_o.owner";
    EXPECT_EQ(daemon_impl::owner_path_of(record), note);
    EXPECT_EQ(daemon_impl::read_instance_owner(record), 0u);  // none: root's
    daemon_impl::write_instance_owner(record, 65534);
    EXPECT_EQ(test_support::file_bytes(note), "65534");
    EXPECT_EQ(fs::status(note).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(daemon_impl::read_instance_owner(record), 65534u);
    // A link planted at the name is neither followed nor believed.
    put(dir.path().string() + "/claim", "65534");
    fs::remove(note);
    fs::create_symlink(dir.path() / "claim", note);
    EXPECT_EQ(daemon_impl::read_instance_owner(record), 0u);
    daemon_impl::write_instance_owner(record, 7);
    EXPECT_FALSE(fs::is_symlink(note));
    EXPECT_EQ(test_support::file_bytes(dir.path().string() + "/claim"), "65534");
    EXPECT_EQ(daemon_impl::read_instance_owner(record), 7u);
    for (const char* bad : {"", "12x", "99999999999"}) {
        fs::remove(note);
        put(note, bad);
        EXPECT_EQ(daemon_impl::read_instance_owner(record), 0u) << bad;
    }
    put(record, "r");
    daemon_impl::delete_record_files(record);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(note));
}

} // namespace
