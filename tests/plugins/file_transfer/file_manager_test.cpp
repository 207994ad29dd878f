// The remote file manager between a desk and a client over the stand-in
// host: the desk's user interface asks, the client's user answers the
// consent dialog (from a script), the client's files change, and both sides
// audit what happened.

#include "pelk/crypto_hash.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "tests/plugins/file_transfer/channel_pair.h"
#include "tests/plugins/file_transfer/rpc_outcome.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_commands.h"
#include "tests/support/file_bytes.h"
#include "tests/support/pinned_flag.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using element = veskjson::element;
using ft_test::outcome;
using ft_test::parsed;
using ft_test::side;

const char* const dialog = "file_transfer.message.async";

// One field of a report; "" when missing.
std::string field(const test_support::stand_in_audit_sink::report_record& r, const std::string& key) {
    for (const auto& [k, v] : r.fields)
        if (k == key) return v;
    return {};
}

// Whether a side recorded a transfer's "done".
bool transfer_done(side& s) {
    for (const auto& r : s.sink.reports())
        if (r.kind == 2 && field(r, "type") == "transfer" && field(r, "state") == "done") return true;
    return false;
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
            if (links) links->wait_delivered();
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
    // Answers the client's topic-link calls, when a test sets it.
    test_support::dialog_responder* links = nullptr;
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

    // Three questions, each in its own group, and three answers to them
    // (the answers in no particular order).
    const auto events = permission_events(client);
    ASSERT_EQ(events.size(), 6u);
    std::set<std::string> asked, answered;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].substr(0, 8), "request:");
        asked.insert(events[i].substr(8));
        EXPECT_EQ(events[i + 3].substr(0, 6), "grant:");
        answered.insert(events[i + 3].substr(6));
    }
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked, answered);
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

TEST_F(file_manager_test, refusals_answer_403_and_are_remembered) {
    struct row {
        const char* how;  // the user's answer, "fail", or a setting
        const char* events;
        size_t dialogs;
        const char* remembered;
        const char* status;
        const char* told_desk;  // the desk stores the peer's answer only when it changes
    };
    const row rows[] = {
        {"no", "request deny", 1, "false", "403", ""},
        {"fail", "request deny", 1, "false", "403", ""},
        {"list off", "request deny", 0, "false", "403", ""},
        {"skip check", "request grant", 0, "true", "200", "true"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.how);
        const std::string how = r.how;
        client.ft_node().write("permissions.files_managed_remotely", element());
        client.ft_node().write("permissions.skip_permission_check", element());
        client.ft_node().child_node("").write_text("file_transfer.list", how == "list off" ? "false" : "true");
        if (how == "skip check") client.ft_node().write_text("permissions.skip_permission_check", "true");
        if (how == "fail") user.script_failure(dialog);
        if (how == "no") user.script_action(dialog, "no");
        const size_t dialogs_before = user.dialogs(), events_before = permission_events(client).size();
        connect();
        auto made = ask("mkdir.remote", files({"/n"}));
        settle();
        EXPECT_EQ(outcome(made), std::string(R"({"status":)") + r.status + "}");
        EXPECT_EQ(user.dialogs() - dialogs_before, r.dialogs);
        std::string events;
        const auto all = permission_events(client);
        for (size_t i = events_before; i < all.size(); ++i)
            events += (events.empty() ? "" : " ") + all[i].substr(0, all[i].find(':'));
        EXPECT_EQ(events, r.events);
        EXPECT_EQ(client.ft_node().text("permissions.files_managed_remotely"), r.remembered);
        EXPECT_EQ(desk.ft_node().text("permissions.remote_files_managed_by_me"), r.told_desk);
        EXPECT_EQ(listing(), r.status == std::string("200") ? "n" : "");
        fs::remove(dir / "n");
        desk.close();
        client.close();
    }
}

TEST_F(file_manager_test, a_permission_request_asks_again_with_the_topic_link) {
    test_support::dialog_responder topic_links;
    links = &topic_links;
    topic_links.attach(client.ft_node());
    element link;
    link.set_string() = "https://help.example/ft";
    topic_links.script("get_topic_link", link);
    topic_links.script("get_topic_link", link);
    client.sink.level = 2;
    connect();

    user.script_action(dialog, "yes");
    auto first = ask("permission.remote", R"({"action":"request"})");
    settle();
    EXPECT_EQ(outcome(first), R"({"granted":1,"status":200})");
    ASSERT_EQ(user.dialogs(), 1u);
    EXPECT_EQ(user.calls()[0].argument.get_string_at("text"),
              "[output=html]The operator would like to manage your files. All File Manager actions and file transfer "
              "related metadata will be logged. <a _TC=\"link1\" href=\"https://help.example/ft\">Learn more</a>");

    // Decided: a forced request asks again.
    user.script_action(dialog, "no");
    auto second = ask("permission.remote", R"({"action":"request"})");
    settle();
    EXPECT_EQ(outcome(second), R"({"granted":0,"status":200})");
    EXPECT_EQ(user.dialogs(), 2u);
    EXPECT_EQ(desk.ft_node().text("permissions.remote_files_managed_by_me"), "false");
    // The remembered "false" answers without a dialog.
    auto refused = ask("list.remote", R"({"n":"/"})");
    settle();
    EXPECT_EQ(outcome(refused), R"({"status":403})");
    EXPECT_EQ(user.dialogs(), 2u);
    // "permission.remote" is not audited on the asking side.
    for (const auto& r : desk.sink.reports()) EXPECT_NE(field(r, "type"), "permission");
}

// A request as the peer sends it, and the response the client sends back.
std::string request_bytes(uint64_t id, const std::string& command, const element& args) {
    netbuf p;
    args.push(p);
    pelk::netbuf_push_string(p, command);
    pelk::netbuf_push_uint64(p, id);
    pelk::netbuf_push_cstring(p, "req");
    ft::push_command(p, "rpc");
    return p.to_string();
}

std::string response_of(const std::string& bytes, uint64_t id) {
    netbuf p(bytes);
    std::string text;
    for (const char* want : {"ioctl", "rpc", "res"}) {
        pelk::netbuf_pop_string(p, text);
        if (text != want) return "not a response";
    }
    unsigned long long got = 0;
    pelk::netbuf_pop_uint64(p, got);
    pelk::netbuf_pop_string(p, text);
    if (got != id || !text.empty()) return "id " + std::to_string(got) + " error " + text;
    element result;
    result.pop(p, false);
    return result.to_javascript_string();
}

TEST_F(file_manager_test, failures_and_unknown_commands) {
    desk.open();
    client.open();
    // Before the peer announced "has_rpc".
    EXPECT_EQ(outcome(ask("list.remote", "{}")), "failed: :Error in 'handle_callback_ex'");
    EXPECT_TRUE(desk.sink.reports().empty());
    EXPECT_TRUE(desk.socket.sent().empty());
    desk.channel->connected();
    client.channel->connected();
    pump();

    EXPECT_EQ(outcome(desk.ft_node().request("bogus", element(), "list")), "failed: unknown cmd");
    EXPECT_EQ(outcome(ask("permission", R"({"action":"request"})")), "failed: unknown cmd");

    // The peer learns nothing of the cause; the client audits the request.
    const size_t sent = client.socket.sent().size();
    client.receive(request_bytes(9, "bogus", element()));
    client.receive(request_bytes(10, "permission", parsed(R"({"action":"other"})")));
    // A request without its id is dropped.
    client.receive(std::string("req\x03\x01rpc\x03\x01ioctl\x05\x01", 17));
    const auto answers = client.socket.sent();
    ASSERT_EQ(answers.size(), sent + 2);
    EXPECT_EQ(response_of(answers[sent], 9), R"({"description":"unknown cmd","status":500})");
    EXPECT_EQ(response_of(answers[sent + 1], 10), R"({"description":"unknown cmd","status":500})");
    const auto records = client.sink.reports();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(field(records.back(), "type"), "permission");
    EXPECT_EQ(field(records.back(), "state"), "other");
    EXPECT_EQ(field(records.back(), "error"), "unknown cmd");

    // A message the client's user interface fails; not audited here.
    user.script_failure("message.async", "closed");
    auto message = ask("message.remote", R"({"text":"hello"})");
    settle();
    EXPECT_EQ(outcome(message), "failed: remote error: closed");
    EXPECT_EQ(user.calls().back().argument.get_string_at("text"), "hello");
    EXPECT_TRUE(desk.sink.reports().empty());

    // Sending refused by the client's settings: no dialog, no permission event.
    const size_t dialogs = user.dialogs(), events = permission_events(client).size();
    client.ft_node().write_text("permissions.send", "false");
    auto send = ask("send_dest.remote", R"({"files":["/x"],"destination":"/y"})");
    settle();
    EXPECT_EQ(outcome(send), R"({"status":403})");
    // Only the message that tells the asking side why.
    ASSERT_EQ(user.dialogs(), dialogs + 1);
    EXPECT_EQ(user.texts().back(),
              "file_transfer.message.remote:[]You do not have permission to transfer files in this direction.");
    EXPECT_EQ(permission_events(client).size(), events);

    // A call the peer never answers ends with the channel.
    auto unanswered = ask("list.remote", "{}");
    desk.close();
    EXPECT_EQ(outcome(unanswered), R"({"description":"clearing","status":500})");
}

// The peer asks ten times for the desktop folder and ten times for the drop
// location (none stored: the desktop folder): the desktop lookup, a program
// started through a shell, runs at most once, and every answer is its folder.
TEST_F(file_manager_test, peer_directory_requests_share_one_desktop_lookup) {
    test_support::fake_commands commands;
    commands.add("xdg-user-dir", "/srv/Bureau\n");
    test_support::pinned_flag localized("2024-08-21 LIB-1480 desktop dir localization linux", true);
    ft::forget_desktop_dir();
    // Looked up on a thread of its own; its answer is in first.
    ASSERT_TRUE(test_support::eventually([] { return ft::desktop_directory() == "/srv/Bureau"; }));
    connect();
    user.script_action(dialog, "yes");
    std::vector<pelk::fut<element>> answers;
    for (int i = 0; i < 10; ++i) {
        answers.push_back(ask("desktop_directory.remote", "{}"));
        answers.push_back(ask("drop_location.remote", "{}"));
    }
    settle();
    for (const auto& a : answers) EXPECT_EQ(outcome(a), R"({"path":"/srv/Bureau","status":200})");
    const std::string calls = commands.calls();
    EXPECT_LE(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    ft::forget_desktop_dir();
    // PATH is put back next: no lookup may be reading it.
    ft::detail::wait_for_desktop_lookup();
}

TEST_F(file_manager_test, requests_on_this_computer) {
    desk.ft_node().child_node("").write_text("file_transfer.list", "true");
    connect();
    auto made = ask("mkdir", files({"/local"}));
    EXPECT_EQ(outcome(made), "pending");  // the body runs on the pool
    settle();
    EXPECT_EQ(outcome(made), R"({"status":200})");
    EXPECT_EQ(listing(), "local");
    const auto records = desk.sink.reports();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(field(records[1], "origin") + ">" + field(records[1], "target"), "desk>desk");

    // Answered before the call returns.
    auto history = ask("audit.history", R"({"from":0,"to":1})");
    ASSERT_TRUE(history.has_value());
    // The history of a session key outlives its channels: other tests' records count too.
    EXPECT_EQ(history.get().find("data")->array_ptr()->size(), 1u);
    EXPECT_GE(*history.get().find("total")->int_ptr(), 2);

    auto granted = ask("permission", R"({"action":"grant"})");
    settle();
    EXPECT_EQ(outcome(granted), R"({"status":200})");
    EXPECT_EQ(desk.ft_node().text("permissions.files_managed_remotely"), "true");
    EXPECT_EQ(client.ft_node().text("permissions.remote_files_managed_by_me"), "true");
    const auto after = desk.sink.reports();
    ASSERT_EQ(after.size(), 3u);  // no start for "permission"
    EXPECT_EQ(field(after[2], "type") + "/" + field(after[2], "state"), "permission/grant");

    // No destination, so no transfer starts: both ends answer 403 and
    // record the cancel.
    user.script_action(dialog, "yes");
    auto send = ask("send_dest.remote", R"({"files":["/x"]})");
    settle();
    EXPECT_EQ(outcome(send), R"({"status":403})");
    std::string blob;
    {
        pelk::scoped_lock hold(desk.ts().lock);
        ASSERT_EQ(desk.ts().pending_values.size(), 1u);
        blob = desk.ts().pending_values.begin()->first;
        EXPECT_EQ(desk.ts().pending_values.begin()->second, field(desk.sink.reports().back(), "event_group_id"));
    }
    // "blob_" and the process-wide counter's value.
    ASSERT_GT(blob.size(), 5u);
    EXPECT_EQ(blob.substr(0, 5), "blob_");
    EXPECT_GT(std::stoll(blob.substr(5)), 0);
    EXPECT_EQ(blob.substr(5), std::to_string(std::stoll(blob.substr(5))));
    EXPECT_EQ(field(desk.sink.reports().back(), "state"), "cancel");
    EXPECT_EQ(field(client.sink.reports().back(), "state"), "cancel");
    EXPECT_EQ(field(client.sink.reports().back(), "status"), "403");

    auto local_send = ask("send_dest", R"({"files":["/x"]})");
    settle();
    EXPECT_EQ(outcome(local_send), R"({"status":403})");
}

// "send_dest.remote": after consent the client sends its file to the desk's
// folder in a manager transfer the desk asked for, and both sides audit it.
TEST_F(file_manager_test, send_dest_remote_sends_a_file_to_the_desk) {
    connect();
    const fs::path src = dir / "src", dst = dir / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    std::string source(300000, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 7919) >> 5);
    std::ofstream(src / "f.bin", std::ios::binary) << source;
    user.script_action(dialog, "yes");
    auto send = ask("send_dest.remote",
                    R"({"files":[")" + (src / "f.bin").string() + R"("],"destination":")" + dst.string() + "\"}");
    auto arrived = [&] { return test_support::file_bytes((dst / "f.bin").string()) == source; };
    // Each side writes its own "done" record, the receiver on its own thread.
    auto both_done = [&] { return transfer_done(client) && transfer_done(desk); };
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return arrived() && both_done() && !send.is_pending();
    }, 20000)) << outcome(send);
    ASSERT_TRUE(send.has_value()) << outcome(send);
    EXPECT_EQ(send.get().find("status")->to_javascript_string(), "200");
    EXPECT_FALSE(send.get().get_string_at("transfer").empty());
    EXPECT_FALSE(fs::exists(dst / "f.bin.file_part"));

    // Each side records the request and the transfer in one group: the desk
    // receives, the client sends; the desk asked for it; both finish records
    // name the file's SHA-256.
    xstd::sha256 hash;
    hash.update(source.data(), source.size());
    const std::string sha = pelk::to_hex(hash.finish());
    for (auto [s, operation] : {std::pair{&desk, "recv"}, std::pair{&client, "send"}}) {
        const std::string op = operation;
        std::vector<std::string> states;
        std::set<std::string> groups;
        for (const auto& r : s->sink.reports()) {
            if (r.kind != 2 || field(r, "type") != "transfer") continue;
            states.push_back(field(r, "state") + "/" + field(r, "operation") + "/" + field(r, "origin"));
            groups.insert(field(r, "event_group_id"));
            if (field(r, "state") == "finish") {
                EXPECT_EQ(field(r, "file_hash"), sha) << op;
                EXPECT_EQ(field(r, "file_size"), "300000") << op;
            }
        }
        EXPECT_EQ(states, (std::vector<std::string>{"request//desk", "start/" + op + "/desk", "finish/" + op + "/desk",
                                                    "done/" + op + "/desk"}));
        EXPECT_EQ(groups.size(), 1u) << op;
    }
}

} // namespace

// Several files in one manager transfer: each side's records go start, then
// finish per file (the receiver's start per file), and every finish names its
// own file, size and SHA-256 however the reports are timed around the
// answers to the headers.
TEST_F(file_manager_test, send_dest_remote_records_each_file_with_its_own_hash) {
    connect();
    const fs::path src = dir / "src", dst = dir / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    const std::vector<std::pair<std::string, std::string>> sources{
        {"a.bin", std::string(70000, 'a') + "tail"}, {"b.txt", ""}, {"c.txt", "third file\n"}};
    std::string list;
    for (const auto& [name, bytes] : sources) {
        std::ofstream(src / name, std::ios::binary) << bytes;
        list += (list.empty() ? "\"" : ",\"") + (src / name).string() + "\"";
    }
    user.script_action(dialog, "yes");
    auto send = ask("send_dest.remote", R"({"files":[)" + list + R"(],"destination":")" + dst.string() + "\"}");
    auto both_done = [&] { return transfer_done(client) && transfer_done(desk); };
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return both_done() && !send.is_pending();
    }, 20000)) << outcome(send);
    for (const auto& [name, bytes] : sources) EXPECT_EQ(test_support::file_bytes((dst / name).string()), bytes) << name;

    for (auto [s, operation] : {std::pair{&desk, "recv"}, std::pair{&client, "send"}}) {
        const std::string op = operation;
        std::vector<std::string> states, expected{"request"};
        if (op == "send") expected.push_back("start");
        for (const auto& [name, bytes] : sources) {
            if (op == "recv") expected.push_back("start");
            expected.push_back("finish " + name);
        }
        expected.push_back("done");
        size_t finished = 0;
        for (const auto& r : s->sink.reports()) {
            if (r.kind != 2 || field(r, "type") != "transfer") continue;
            if (field(r, "state") != "finish") {
                states.push_back(field(r, "state"));
                continue;
            }
            const std::string source = field(r, "source");
            states.push_back("finish " + fs::path(source).filename().string());
            ASSERT_LT(finished, sources.size()) << op;
            const std::string& bytes = sources[finished++].second;
            xstd::sha256 hash;
            hash.update(bytes.data(), bytes.size());
            EXPECT_EQ(field(r, "file_hash"), pelk::to_hex(hash.finish())) << op << " " << source;
            EXPECT_EQ(field(r, "file_size"), std::to_string(bytes.size())) << op << " " << source;
        }
        EXPECT_EQ(states, expected) << op;
    }
}
