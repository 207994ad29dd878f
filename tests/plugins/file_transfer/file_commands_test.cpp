// The file manager's commands on a temporary folder: what each one changes,
// the paths it refuses and the status it answers.

#include "pelk/exception.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/file_commands.h"
#include "tests/plugins/file_transfer/fake_bridge.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class commands_test : public ::testing::Test {
protected:
    void SetUp() override {
        plugin::set_host(&host);
        fs::create_directory(dir / "keep");
        std::ofstream(dir / "keep" / "a") << "a";
        std::ofstream(dir / "b") << "b";
    }
    // Clearing the host keeps the global from pointing at this fixture's member once the fixture
    // is destroyed.
    void TearDown() override { plugin::set_host(nullptr); }

    // The argument object with "files" from the list; names starting with
    // "~" are below the temporary folder.
    veskjson::element files(std::initializer_list<std::string> paths) {
        veskjson::element args;
        auto& list = args.get_or_create("files").set_array();
        for (const std::string& p : paths)
            list.emplace_back().set_string() = p.rfind('~', 0) == 0 ? dir.path().string() + p.substr(1) : p;
        return args;
    }
    std::string run(const std::string& command, const veskjson::element& args, bool granted = true,
                    bool from_remote = true) {
        // By default the caller is granted and the request counts as coming from the remote side;
        // the answer is compared as its JSON text.
        return ft_file::file_command(bridge, command, args, granted, from_remote).to_javascript_string();
    }
    // Every path below the folder, sorted.
    std::string tree() {
        std::vector<std::string> out;
        // Paths are made relative to the folder and sorted so the comparison does not depend on
        // directory iteration order.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            out.push_back(fs::relative(e.path(), dir.path()).string());
        std::sort(out.begin(), out.end());
        std::string joined;
        // Entries are joined by single spaces; an empty folder gives "".
        for (const auto& p : out) joined += (joined.empty() ? "" : " ") + p;
        return joined;
    }

    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::temp_dir dir;
    ft_test::fake_bridge bridge;
};

// The rows share one folder and run in order, so each row's tree_after is the starting tree of the
// next row; one status answers the whole command even when it lists several paths.
TEST_F(commands_test, effects_and_statuses) {
    struct row {
        const char* command;
        std::initializer_list<std::string> paths;
        const char* status;
        const char* tree_after;
    };
    const row rows[] = {
        // The same path twice: created once, then 409.
        {"mkdir", {"~/n", "~/n"}, "409", "b keep keep/a n"},
        {"mkdir", {"~/n", "~/m"}, "409", "b keep keep/a m n"},
        // A missing path answers 404 and the loop goes on.
        {"rm", {"~/nothing", "~/m"}, "404", "b keep keep/a n"},
        {"rm", {"~/keep"}, "200", "b n"},
        {"mv", {"~/b", "~/c"}, "200", "c n"},
        // The same path twice does nothing.
        {"mv", {"~/c", "~/c"}, "200", "c n"},
        // An existing target is never replaced; the next pair still moves.
        {"mv", {"~/c", "~/n", "~/c", "~/d"}, "409", "d n"},
        {"mv", {"~/d", "~/n/d"}, "400", "d n"},
        {"mv", {"~/d"}, "400", "d n"},
        // Refused paths stop the loop and touch nothing.
        {"rm", {"d"}, "400", "d n"},
        {"rm", {"~/n/../d"}, "400", "d n"},
        {"rm", {"~/./d"}, "400", "d n"},
        {"mkdir", {"~/x", "relative"}, "400", "d n x"},
        {"mv", {"~/d", "~/../d"}, "400", "d n x"},
        {"rm", {std::string("~/d\0/n", 6)}, "400", "d n x"},
        // Without "has_rpc_v2" doubled and trailing separators are normalised.
        {"rm", {"~//x/"}, "200", "d n"},
    };
    for (const row& r : rows) {
        // Failures are labelled with the command and its first path, since rows repeat commands.
        SCOPED_TRACE(std::string(r.command) + " " + *r.paths.begin());
        // The expected answer is assembled as {"status":NNN}, e.g. {"status":409} for a duplicate
        // mkdir.
        EXPECT_EQ(run(r.command, files(r.paths)), std::string(R"({"status":)") + r.status + "}");
        EXPECT_EQ(tree(), r.tree_after);
    }
}

TEST_F(commands_test, links_are_not_followed_and_a_dangling_one_is_missing) {
    fs::create_directory(dir / "outside");
    std::ofstream(dir / "outside" / "f") << "f";
    // Removing "link" must delete only the link; the file it points through, outside/f, is checked
    // to survive.
    fs::create_directory_symlink(dir / "outside", dir / "link");
    EXPECT_EQ(run("rm", files({"~/link"})), R"({"status":200})");
    EXPECT_TRUE(fs::exists(dir / "outside" / "f"));
    // A link to a missing target answers 404 for rm, and the link itself is left in place.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(run("rm", files({"~/dangling"})), R"({"status":404})");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    // A dangling link as the target of a rename still counts as taken.
    EXPECT_EQ(run("mv", files({"~/b", "~/dangling"})), R"({"status":409})");
    EXPECT_TRUE(fs::exists(dir / "b"));
}

TEST_F(commands_test, refusals_before_the_paths) {
    // With rpc_v2 set, a doubled or trailing separator is not normalised as in the table's last
    // row but answered with 500.
    bridge.rpc_v2 = true;
    EXPECT_EQ(run("rm", files({"~//b"})), R"({"status":500})");
    EXPECT_EQ(run("mkdir", files({"~/n/"})), R"({"status":500})");
    EXPECT_EQ(run("mkdir", files({"~/n"}), false), R"({"status":403})");
    veskjson::element as_string;
    as_string.get_or_create("files").set_string() = dir.path().string() + "/n";
    // A "files" value that is a string rather than an array is refused with 403.
    EXPECT_EQ(run("mkdir", as_string), R"({"status":403})");
    veskjson::element numbers;
    numbers.get_or_create("files").set_array().emplace_back().set_int() = 7;
    // An array of numbers answers 200 yet creates nothing, as the following tree check confirms.
    EXPECT_EQ(run("mkdir", numbers), R"({"status":200})");
    EXPECT_EQ(tree(), "b keep keep/a");
    // An inactive session answers before the permission is looked at.
    bridge.inactive = true;
    // 503 comes back even though permission is withheld, and the check below shows no message
    // reaches the user.
    EXPECT_EQ(run("mkdir", files({"~/n"}), false), R"({"status":503})");
    EXPECT_EQ(ft_file::directory_info(bridge, "drop_location", {}, true).to_javascript_string(), R"({"status":503})");
    EXPECT_TRUE(bridge.messages.empty());
}

TEST_F(commands_test, a_failed_rename_fails_the_command) {
    try {
        (void)run("mv", files({"~/missing", "~/c", "~/b", "~/d"}));
        FAIL() << "no failure";
    } catch (const pelk::exception& e) {
        // errno is set to ENOENT just before the expected exception is built, so that its message
        // matches the one from the failed rename of "~/missing".
        errno = ENOENT;
        EXPECT_EQ(e.message(), pelk::errno_error("file_command", "rename").message());
    }
    // The rename failure ends the command, so the later pair b to d is not moved either.
    EXPECT_EQ(tree(), "b keep keep/a");
}

TEST_F(commands_test, send_dest_starts_a_manager_transfer) {
    veskjson::element args = files({"/a", "/b"});
    // Without a destination the command answers 403 before any transfer is started.
    EXPECT_EQ(run("send_dest", args), R"({"status":403})");  // no destination
    args.get_or_create("destination").set_string() = "/dest";
    args.get_or_create("event_group_id").set_string() = "id_7";
    args.get_or_create("remote_rpc_blob").set_string() = "blob_3";
    // Here a transfer is started, but the bridge reports no id, so the answer is still 403; this
    // start is why two starts are counted below.
    EXPECT_EQ(run("send_dest", args), R"({"status":403})");  // nothing started
    bridge.transfer_id = "1000000001";
    EXPECT_EQ(run("send_dest", args), R"({"status":200,"transfer":"1000000001"})");
    ASSERT_EQ(bridge.started.size(), 2u);
    // The second start belongs to the successful call and carries the paths, destination, group
    // and blob given in the arguments.
    const auto& s = bridge.started[1];
    EXPECT_EQ(s.paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(s.destination, "/dest");
    EXPECT_TRUE(s.from_remote);
    EXPECT_EQ(s.group, "id_7");
    EXPECT_EQ(s.blob, "blob_3");

    bridge.send_allowed = false;
    // With sending disallowed, 403 comes back with no new start and no message to the user.
    EXPECT_EQ(run("send_dest", args), R"({"status":403})");
    EXPECT_EQ(bridge.started.size(), 2u);
    EXPECT_TRUE(bridge.messages.empty());
}

TEST_F(commands_test, send_dest_without_permission_tells_the_user_where_asked) {
    veskjson::element args = files({"/a"});
    args.get_or_create("destination").set_string() = "/dest";
    // Without permission a message is sent each time, to the remote side when from_remote is true
    // and to the local side otherwise.
    EXPECT_EQ(run("send_dest", args, false, true), R"({"status":403})");
    EXPECT_EQ(run("send_dest", args, false, false), R"({"status":403})");
    ASSERT_EQ(bridge.messages.size(), 2u);
    EXPECT_TRUE(bridge.messages[0].remote);
    EXPECT_FALSE(bridge.messages[1].remote);
    EXPECT_FALSE(bridge.messages[0].generic);  // the flag's default
    const auto& m = bridge.messages[0].content;
    EXPECT_EQ(m.get_string_at("text"), "[]You do not have permission to transfer files in this direction.");
    EXPECT_EQ(m.get_string_at("title"), "[]Permissions");
    EXPECT_TRUE(bridge.started.empty());
}

TEST_F(commands_test, directory_info_answers_the_bridges_paths) {
    EXPECT_EQ(ft_file::directory_info(bridge, "desktop_directory", {}, true).to_javascript_string(),
              R"({"path":"/home/u/Desktop","status":200})");
    EXPECT_EQ(ft_file::directory_info(bridge, "drop_location", {}, true).to_javascript_string(),
              R"({"path":"/home/u/Drop","status":200})");
    // Even a known folder is withheld with 403 when permission is not granted.
    EXPECT_EQ(ft_file::directory_info(bridge, "drop_location", {}, false).to_javascript_string(), R"({"status":403})");
}

} // namespace
