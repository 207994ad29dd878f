// The remote file manager between a desk and a client over the stand-in
// host: the desk's user interface asks, the client's user answers the
// consent dialog (from a script), the client's files change, and both sides
// audit what happened.

#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "tests/plugins/file_transfer/channel_pair.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using element = veskjson::element;
using ft_test::side;

const char* const dialog = "file_transfer.message.async";

element parsed(const std::string& json) {
    element e;
    e.parse(json);
    return e;
}

std::string outcome(const pelk::fut<element>& f) {
    if (f.is_pending()) return "pending";
    try {
        return f.get().to_javascript_string();
    } catch (const pelk::exception& e) {
        return "failed: " + e.message();
    }
}

// One field of a report; "" when missing.
std::string field(const test_support::stand_in_audit_sink::report_record& r, const std::string& key) {
    for (const auto& [k, v] : r.fields)
        if (k == key) return v;
    return {};
}

// The permission records of a side: "request:id_4", "grant:id_4", ...
std::vector<std::string> permission_events(side& s) {
    std::vector<std::string> out;
    for (const auto& r : s.sink.reports())
        if (r.kind == 2 && field(r, "type") == "permission" && field(r, "source").empty())
            out.push_back(field(r, "state") + ":" + field(r, "event_group_id"));
    return out;
}

class file_manager_test : public ft_test::channel_pair_test {
protected:
    void SetUp() override {
        channel_pair_test::SetUp();
        client.ft_node().child_node("").write_text("file_transfer.list", "true");
        user.attach(client.session.root);
    }
    void TearDown() override {
        channel_pair_test::TearDown();
    }
    // Runs everything that waits: the user's answers, the pool's tasks and
    // the packets between the sides.
    void settle() {
        for (int round = 0; round < 8; ++round) {
            user.wait_delivered();
            drain();
            pump();
        }
    }
    void drain() { ft_test::manual_pool::get().drain(); }
    pelk::fut<element> ask(const std::string& name, const std::string& json) {
        return desk.ft_node().request(name, parsed(json));
    }
    std::string path(const std::string& name) { return (dir / name).string(); }
    // The argument object {"files": [paths below dir]}.
    std::string files(std::initializer_list<std::string> names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "\"" : ",\"") + (n.front() == '/' ? path(n.substr(1)) : n) + "\"";
        return R"({"files":[)" + out + "]}";
    }
    std::string listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
        return out;
    }

    test_support::dialog_responder user;
    test_support::temp_dir dir;
};

TEST_F(file_manager_test, the_desk_manages_the_clients_folder_after_consent) {
    connect();
    user.script_action(dialog, "yes");
    auto a = ask("mkdir.remote", files({"/a"}));
    auto b = ask("mkdir.remote", files({"/b"}));
    auto list = ask("list.remote", R"({"c":10,"s":"name","n":")" + dir.path().string() + "\"}");
    settle();

    // One dialog served all three, with the short text (no topic link here).
    EXPECT_EQ(user.texts(), std::vector<std::string>{std::string(dialog) +
                                                     ":[output=html]The operator would like to manage your files."});
    const element shown = user.calls()[0].argument;
    EXPECT_EQ(shown.get_string_at("buttons"), "yes|no");
    EXPECT_EQ(shown.get_string_at("titlesForButtons.yes"), "Allow");
    EXPECT_EQ(shown.get_string_at("titlesForButtons.no"), "Deny");
    EXPECT_EQ(shown.get_string_at("title"), "[]Permissions");
    EXPECT_EQ(outcome(a), R"({"status":200})");
    EXPECT_EQ(outcome(b), R"({"status":200})");
    ASSERT_TRUE(list.has_value()) << outcome(list);
    const element listed = list.get();
    EXPECT_EQ(listed.get_string_at("n"), dir.path().string());
    EXPECT_EQ(listed.find("c")->to_javascript_string(), "2");
    EXPECT_EQ(listed.get_string_at("f[0].n") + listed.get_string_at("f[0].t") + listed.get_string_at("f[1].n"), "adb");
    EXPECT_EQ(listing(), "a b");

    // Three questions, each in its own group, and three answers to them.
    const auto events = permission_events(client);
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].substr(0, 8), "request:");
        EXPECT_EQ(events[i + 3], "grant:" + events[i].substr(8));
    }
    EXPECT_EQ(client.ft_node().text("permissions.files_managed_remotely"), "true");
    EXPECT_EQ(desk.ft_node().text("permissions.remote_files_managed_by_me"), "true");

    // Remembered: no dialog and no permission events from now on.
    auto mv = ask("mv.remote", files({"/a", "/c"}));
    auto rm = ask("rm.remote", files({"/b"}));
    settle();
    EXPECT_EQ(outcome(mv), R"({"status":200})");
    EXPECT_EQ(outcome(rm), R"({"status":200})");
    EXPECT_EQ(listing(), "c");
    EXPECT_EQ(user.dialogs(), 1u);
    // Audited on both sides: the client served the peer's "mv", the desk
    // asked for an "rm" on the other side.
    std::vector<std::string> client_records, desk_records, opened;
    for (const auto& r : client.sink.reports()) {
        if (r.kind == 1) opened.push_back(field(r, "type") + "/" + field(r, "state") + "/" + field(r, "origin") + ">" +
                                          field(r, "target"));
        if (r.kind == 2 && field(r, "type") == "mv")
            client_records.push_back(field(r, "state") + " " + field(r, "source") + " " + field(r, "destination") +
                                     " " + field(r, "origin") + ">" + field(r, "target") + " " + field(r, "status"));
    }
    for (const auto& r : desk.sink.reports())
        if (r.kind == 2 && field(r, "type") == "rm")
            desk_records.push_back(field(r, "state") + " " + field(r, "source") + " " + field(r, "origin") + ">" +
                                   field(r, "target") + " " + field(r, "status"));
    EXPECT_EQ(client_records, (std::vector<std::string>{"request " + path("a") + " " + path("c") + " desk>client ",
                                                        "done " + path("a") + " " + path("c") + " desk>client 200"}));
    EXPECT_EQ(desk_records, (std::vector<std::string>{"request " + path("b") + " desk>client ",
                                                      "done " + path("b") + " desk>client 200"}));
    EXPECT_EQ(opened, std::vector<std::string>{"manager/open/desk>client"});
    EXPECT_EQ(permission_events(client).size(), 6u);

    // Relative paths and ".." are refused and touch nothing.
    auto relative = ask("rm.remote", files({"c"}));
    auto dotdot = ask("rm.remote", files({"/../" + dir.path().filename().string() + "/c"}));
    settle();
    EXPECT_EQ(outcome(relative), R"({"status":400})");
    EXPECT_EQ(outcome(dotdot), R"({"status":400})");
    EXPECT_EQ(listing(), "c");
}

} // namespace
