// The host's named requests on a desktop connection and the sharing side's
// answer to the streaming-request dialog.

#include "tests/support/xvfb.h"

#include "pelk/ptask.h"
#include "plugins/desktop/src/host_requests.h"
#include "tests/support/dialog_responder.h"
#include "tests/plugins/desktop_stream/stream_fixture.h"

namespace stream_test {
namespace {

// Pinned on, the "stream" request answers with a number (0 or 1) instead of null;
// request_to_stream runs every case with the flag off and then on, and unpins it after each round.
const char* const answer_flag = "2024-09-12 VAVUVAZEV-6804 show msg on both sides when operator requests streaming";
// Pinned on for the whole of resolutions_on_linux and unpinned at its end, so later tests see the
// flag's default.
const char* const resolution_flag = "2022-10-24 VAVUVAZEV-6145 change remote resolution v4";

// Every member becomes a JSON string, so "true" here is text, not a boolean; the requests under
// test compare such text, as the "True" and "yes" cases below show.
veskjson::element object(const string_map& members) {
    veskjson::element e;
    auto& o = e.set_object();
    for (const auto& [k, v] : members) o[k].set_string() = v;
    return e;
}
// A bare JSON string argument, for requests whose answer depends on whether they got text or a
// number.
veskjson::element text(const std::string& v) {
    veskjson::element e;
    e.set_string() = v;
    return e;
}
// A bare JSON integer argument; set_whiteboard_timeout and req_black_screen treat it differently
// from the same value as text.
veskjson::element number(int64_t v) {
    veskjson::element e;
    e.set_int() = v;
    return e;
}

// The connection's own node under the plug-in's branch.
test_support::state_tree_node& options(connection& c) { return c.branch().child_node(""); }

// The host asks and waits for the answer.
veskjson::element ask(connection& c, const std::string& name, const veskjson::element& argument = {}) {
    // A request that fails throws a pelk::exception out of this wait, which fails the calling
    // test; failure_of catches it instead.
    auto answer = options(c).request(name, argument);
    answer.wait(10000, true);
    return answer.get();
}
// Returns the exception's text, or "no failure" when the request succeeds, so EXPECT_EQ reports a
// missing failure as a wrong string rather than a thrown exception.
std::string failure_of(connection& c, const std::string& name) {
    try {
        (void)options(c).request(name, {}).wait(10000, true);
        return "no failure";
    } catch (const pelk::exception& e) {
        return e.what();
    }
}

// Pops n strings off rest and consumes them; a netbuf gives back the most recently pushed field
// first, so out holds the packet's fields from last to first.
std::vector<std::string> pop_texts(netbuf& rest, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string s;
        pelk::netbuf_pop_string(rest, s);
        out.push_back(s);
    }
    return out;
}

// Case by case: a leading double backslash is dropped before the domain, "a@b" splits into user
// and domain, a backslash takes precedence over "@", a bare user gets domain ".", "alice@" is left
// whole, a given domain leaves the user untouched, and an admin peer gets no credentials at all.
TEST(desktop_host_requests, admin_credentials_are_normalised) {
    struct credential_case {
        std::string user, domain;
        bool admin_peer;
        std::string want_user, want_domain;
        bool want_dialog;
    };
    const std::vector<credential_case> cases{
        {"\\\\corp\\alice", "", false, "alice", "corp", false},
        {"a@b", "", false, "a", "b", false},
        {"corp\\a@b", "", false, "a@b", "corp", false},  // a backslash wins over "@"
        {"alice", "", false, "alice", ".", false},
        {"alice@", "", false, "alice@", ".", false},  // no second part: unchanged
        {"corp\\alice", "given", false, "corp\\alice", "given", false},
        {"alice", "corp", true, "", "", true},
    };
    for (const auto& k : cases) {
        sharing s;
        // This "handles" command with admin_mode makes the peer an admin one: user, domain and
        // password then go out empty and the dialog flag is set, so the peer asks for them itself.
        if (k.admin_peer) s->command_on_socket(command("handles").b(false).b(true).b(true).s("admin_mode").done());
        const auto answer = ask(*s, "admin_enable",
                                object({{"username", k.user}, {"password", "pw"}, {"domain", k.domain}}));
        EXPECT_TRUE(answer.is_null());
        auto sent = last_command(*s, "admin_pwd");
        ASSERT_TRUE(sent) << k.user;
        // Popped from a copy, so the recorded packet stays as it was.
        netbuf tail = sent->rest;
        const auto fields = pop_texts(tail, 3);  // user, domain, password: pushed last
        EXPECT_EQ(fields[0], k.want_user) << k.user;
        EXPECT_EQ(fields[1], k.want_domain) << k.user;
        EXPECT_EQ(fields[2], k.want_dialog ? "" : "pw") << k.user;
        // Starts at the opposite of the expected value, so a pop that leaves it unchanged fails
        // the check below.
        bool dialog = !k.want_dialog;
        pelk::netbuf_pop_bool(tail, dialog);
        EXPECT_EQ(dialog, k.want_dialog) << k.user;
        // Below the password and the dialog flag come an empty string and the command name itself,
        // the packet's first fields.
        EXPECT_EQ(pop_texts(tail, 2), (std::vector<std::string>{"", "admin_pwd"}));
        EXPECT_EQ(tail.size(), 0u);
    }
}

// Each request is forwarded to the peer as one command: req_reboot forces only on the exact text
// "true" and sends "normal" when no type is given, req_black_screen enables only on the text
// "enable", and set_whiteboard_timeout takes its value only from a number, falling back to 10 for
// text.
TEST(desktop_host_requests, commands_to_the_peer_as_one_table) {
    struct command_case {
        std::string request;
        veskjson::element argument;
        std::string command;
        std::string fields;  // the rest of the packet, as bytes
    };
    // Builds the expected bytes with the same push calls the plugin uses, so the comparison is
    // byte for byte without spelling out the wire format.
    auto packet = [](const std::function<void(netbuf&)>& fill) {
        netbuf p;
        fill(p);
        return p.to_string();
    };
    const std::vector<command_case> cases{
        {"restart_enable", {}, "restart_init", ""},
        {"restart_stop", {}, "restart_stop", ""},
        {"req_reboot", object({{"force", "true"}}), "req_reboot", packet([](netbuf& p) {
             pelk::netbuf_push_bool(p, true);
             pelk::netbuf_push_string(p, "normal");
         })},
        {"req_reboot", object({{"force", "True"}, {"type", "safe"}}), "req_reboot", packet([](netbuf& p) {
             pelk::netbuf_push_bool(p, false);
             pelk::netbuf_push_string(p, "safe");
         })},
        {"req_black_screen", text("enable"), "req_black_screen",
         packet([](netbuf& p) { pelk::netbuf_push_bool(p, true); })},
        {"req_black_screen", number(1), "req_black_screen",
         packet([](netbuf& p) { pelk::netbuf_push_bool(p, false); })},
        {"set_whiteboard_timeout", number(25), "WhiteboardTimeout=25", ""},
        {"set_whiteboard_timeout", text("25"), "WhiteboardTimeout=10", ""},
    };
    for (const auto& k : cases) {
        sharing s;
        EXPECT_TRUE(ask(*s, k.request, k.argument).is_null()) << k.request;
        auto sent = last_command(*s, k.command);
        ASSERT_TRUE(sent) << k.request << " " << k.argument.to_javascript_string();
        EXPECT_EQ(sent->rest.to_string(), k.fields) << k.request << " " << k.argument.to_javascript_string();
    }
}

TEST(desktop_host_requests, request_to_view) {
    // Refused by the policy: the user is told, nothing goes to the peer.
    {
        sharing s(10, [](connection& c) {
            // The refusal text is looked up through the host's translations; mapping it to "NO
            // VIEW" proves the user sees the translated text. No desktop.view policy is written,
            // so viewing is refused.
            c.host.translations["desktop|[]You are not allowed to view remote desktop. Please contact your system "
                                "administrator."] = "NO VIEW";
        });
        EXPECT_TRUE(ask(*s, "request", object({{"control", "true"}})).is_null());
        EXPECT_TRUE(logged("desktop plugin features: viewing is disabled"));
        const auto calls = s->session.root.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "message.async");
        EXPECT_EQ(calls[0].argument.get_string_at("text"), "NO VIEW");
        EXPECT_EQ(calls[0].flag, 1);
        EXPECT_TRUE(s->socket.sent().empty());
    }
    // high_speed "true" takes precedence over best_quality when both are given; with no quality
    // option nothing is written. Only "control" equal to "true" asks for show_desktop_control;
    // "yes" asks for plain viewing.
    struct quality_case {
        string_map options;
        std::string written;  // "" when nothing is
        std::string command;
    };
    const std::vector<quality_case> cases{
        {{{"high_speed", "true"}, {"best_quality", "false"}, {"control", "true"}}, "high_speed",
         "show_desktop_control"},
        {{{"high_speed", "true"}, {"best_quality", "true"}}, "best_quality", "show_desktop"},
        {{{"control", "yes"}}, "", "show_desktop"},
    };
    for (const auto& k : cases) {
        sharing s(10, [](connection& c) { c.session.root.write_text("desktop.view", "true"); });
        EXPECT_TRUE(ask(*s, "request", object(k.options)).is_null());
        const auto writes = s->session.root.setting_writes();
        if (k.written.empty()) {
            EXPECT_TRUE(writes.empty());
        } else {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].key, "desktop.view_quality");
            EXPECT_EQ(writes[0].json, "\"" + k.written + "\"");
            // The quality is stored as a JSON string at level 7.
            EXPECT_EQ(writes[0].level, 7);
        }
        // The peer is asked once the connection settled.
        const auto asked = [&] {
            const auto names = command_names(*s);
            const auto forwarded = s->session.forwarded();
            return std::count(names.begin(), names.end(), k.command) +
                   std::count_if(forwarded.begin(), forwarded.end(),
                                 [&](const std::string& f) { return f == k.command; });
        };
        // The request is held back until the connection settles; start_connection releases it.
        EXPECT_EQ(asked(), 0);
        s->desktop().start_connection();
        EXPECT_TRUE(eventually([&] { return asked() == 1; })) << k.command;
        EXPECT_EQ(s->session.messages().at(0).at("text"), "has requested desktop viewing.");
    }
    // A connection closed before it settled asks nothing.
    {
        // The request is queued, but close comes before start_connection, so nothing is ever sent.
        sharing s(10, [](connection& c) { c.session.root.write_text("desktop.view", "true"); });
        (void)ask(*s, "request", object({{"control", "true"}}));
        s->close();
        EXPECT_TRUE(command_names(*s).empty());
    }
}

TEST(desktop_host_requests, request_to_stream) {
    for (const bool flag_on : {false, true}) {
        flag::testing::pin(answer_flag, flag_on);
        {
            // desktop.stream written as empty counts as no policy: the request is refused, the
            // user gets one message and no runner starts.
            sharing s(10, [](connection& c) { c.session.root.write("desktop.stream", {}); });
            const auto answer = ask(*s, "stream", object({}));
            EXPECT_EQ(answer.to_javascript_string(), flag_on ? "0" : "null");
            EXPECT_TRUE(logged("desktop plugin features: streaming is disabled"));
            ASSERT_EQ(s->session.root.calls().size(), 1u);
            EXPECT_EQ(s->session.root.calls()[0].name, "message.async");
            EXPECT_FALSE(s.runner());
        }
        {
            sharing s;
            // The fixture's default connection allows streaming; with the flag on, a started
            // stream answers 1.
            EXPECT_EQ(ask(*s, "stream", object({{"control", "true"}})).to_javascript_string(), flag_on ? "1" : "null");
            ASSERT_TRUE(s.runner());
            // The runner from the first request is still there, so this one starts nothing and
            // answers 0 with the flag on.
            EXPECT_EQ(ask(*s, "stream", object({})).to_javascript_string(), flag_on ? "0" : "null");  // already
        }
        flag::testing::unpin(answer_flag);
    }
}

TEST(desktop_host_requests, resolutions_on_linux) {
    flag::testing::pin(resolution_flag, true);
    {
        sharing s;
        // The remote side's resolutions cannot be queried on Linux; the local ones need an X
        // server, so that part runs only where Xvfb is installed.
        EXPECT_EQ(failure_of(*s, "query_resolutions"), "call not supported on linux");
        if (test_support::xvfb::installed()) {
            test_support::xvfb x({"800x600x24"});
            test_support::display_env env(x.display());
            const veskjson::element local = ask(*s, "query_resolutions.local");
            ASSERT_EQ(local.kind(), veskjson::element::array_kind);
            ASSERT_EQ(local.array_ptr()->size(), 1u);
            const veskjson::element& display = local.array_ptr()->at(0);
            int64_t w = 0, h = 0;
            ASSERT_TRUE(display.find("w") && display.find("w")->get_int(w));
            ASSERT_TRUE(display.find("h") && display.find("h")->get_int(h));
            EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), "800x600");
        }

        // Asking for a resolution name that does not exist answers 0, and nothing is saved under
        // local.resolutions for a restore on disconnect.
        EXPECT_EQ(ask(*s, "change_resolution", object({{"name", "x"}})).to_javascript_string(), "0");
        EXPECT_TRUE(logged("desktop: cannot restore resolution on disconnect, change_resolution failed"));
        veskjson::element saved;
        EXPECT_FALSE(s->session.root.read("local.resolutions", saved));

        // The metric is counted only when a size is picked: with a local 1920x1080 the expected
        // pick is DP-1 at 1600x900 rather than 2560x1440, and the count goes up by one.
        const uint32_t before = metric_count("optimize.resolution", 7, 2);
        veskjson::element argument;
        argument.parse(R"({"method":"","local_monitor":{"w":1920,"h":1080},)"
                                   R"("remote_monitor":{"name":"DP-1","values":[{"w":2560,"h":1440},{"w":1600,"h":900}]}})");
        EXPECT_EQ(ask(*s, "calculate_optimal_resolution", argument).to_javascript_string(),
                  R"({"height":900,"name":"DP-1","width":1600})");
        EXPECT_EQ(metric_count("optimize.resolution", 7, 2), before + 1);
        // Nothing to pick from.
        argument.parse(R"({"local_monitor":{"w":800,"h":600},"remote_monitor":{"name":"DP-1"}})");
        // A remote monitor without values answers an empty string and leaves the metric unchanged.
        EXPECT_EQ(ask(*s, "calculate_optimal_resolution", argument).to_javascript_string(), "\"\"");
        EXPECT_EQ(metric_count("optimize.resolution", 7, 2), before + 1);
    }
    flag::testing::unpin(resolution_flag);
}

// What reached the sockets' start, by the user's answer to the dialog.
struct answered : recorded_services {
    answered() {
        desktop::install_session_services();
        desktop::services().start_streaming = [this](desktop::desktop_socket&, const string_map& o) {
            std::lock_guard l(mutex);
            streams.push_back(o);
        };
    }
    // Returns a copy taken under the lock, so the test compares a stable list.
    std::vector<string_map> started() {
        std::lock_guard l(mutex);
        return streams;
    }
};

// "continue" starts with the answer's own text members, "cancel" starts nothing and tells the user
// the request was denied, any other action starts nothing, and a null answer or one without text
// members starts with best_quality and control on. A failed dialog starts nothing and is not
// reported as denied.
TEST(desktop_host_requests, the_users_answer_to_a_request_to_view) {
    struct answer_case {
        std::string answer;  // JSON; "fail" for a failed dialog
        std::vector<string_map> started;
        bool denied = false;
    };
    const std::vector<answer_case> cases{
        {R"({"action":"continue","quality":"high_speed"})", {{{"quality", "high_speed"}}}},
        {R"({"action":"cancel"})", {}, true},
        {R"({"action":"other","control":"true"})", {}},
        {"null", {{{"best_quality", "true"}, {"control", "true"}}}},
        {R"({"action":1})", {{{"best_quality", "true"}, {"control", "true"}}}},  // no text members
        {"fail", {}},
    };
    for (const auto& k : cases) {
        answered services;
        test_support::dialog_responder user;
        if (k.answer == "fail") {
            user.script_failure("streaming_request");
        } else {
            veskjson::element e;
            e.parse(k.answer);
            user.script("streaming_request", e);
        }
        connection c(10);
        c.channel().init_sent = true;
        user.attach(options(c));
        // The peer's show_desktop_control opens exactly one streaming_request dialog, whose
        // request_string is that command's name.
        c.command_on_socket(command("show_desktop_control").done());
        ASSERT_EQ(user.dialogs(), 1u);
        EXPECT_EQ(user.calls()[0].argument.get_string_at("request_string"), "show_desktop_control");
        user.wait_delivered();
        // The dialog's task, then the answer's task it chained.
        for (int i = 0; i < 2; ++i) pelk::pcall(c.desktop().executor().get_scheduler(), [] { return 0; }).wait(10000, true);
        EXPECT_EQ(services.started(), k.started) << k.answer;
        const auto messages = c.session.messages();
        const bool denied = std::any_of(messages.begin(), messages.end(), [](const auto& m) {
            return m.count("text") && m.at("text") == "request for desktop sharing has been denied";
        });
        EXPECT_EQ(denied, k.denied) << k.answer;
    }
}

} // namespace
} // namespace stream_test
