// The command dispatcher: every command of the peer on stand-in runners.

#include "pelk/file.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace channel_test {
namespace {

// Which recorders a case registers: the stream recorder under id 1 and the view recorder under id
// 2, only the view recorder, or neither.
enum class runners { both, view_only, none };

// Reads a key from the connection's branch and returns its JSON text. A failed read returns
// "missing", so absent keys compare as plain strings in the table.
std::string json_at(connection& c, const std::string& key) {
    veskjson::element v;
    return c.branch().read(key, v) ? v.to_javascript_string() : "missing";
}

// A table row, matched by position in the initializers below. The packet factory is called once
// per case after setup. The expected lists are each recorder's ioctls followed by one "close" per
// close, state maps branch keys to JSON, and every log line must appear. check runs last with the
// connection and the recorded services.
struct dispatch_case {
    std::string what;
    std::function<netbuf()> packet;
    runners present = runners::both;
    std::vector<std::string> stream_ioctls = {}, view_ioctls = {};
    std::map<std::string, std::string> state = {};  // key in the branch -> JSON ("missing" when absent)
    std::vector<std::string> logs = {};
    std::function<void(connection&)> setup = {};
    std::function<void(connection&, recorded_services&)> check = {};
};

// Each case gets fresh recorded services, a version 10 connection and two recorders. The log is
// cleared before setup and dispatch, so only their lines count. After the checks the connection is
// closed, and live_objects must be zero, so a leak fails the case that caused it.
TEST(desktop_dispatcher, every_command_as_one_table) {
    // The i32 0 field of res_black_screen reaches the view as this single byte. The field is
    // handed on as packed, not converted to text.
    const std::string raw_zero = bytes({0x00});
    // Cases with only a name and a packet expect no ioctl, no close, no state and no check on
    // either recorder. That is how "is ignored" is shown.
    const std::vector<dispatch_case> cases{
        {"select_monitor without a field asks for -1", [] { return command("select_monitor").done(); },
         runners::both, {"select_monitor=-1"}},
        {"select_monitor", [] { return command("select_monitor").i32(2).done(); }, runners::both,
         {"select_monitor=2"}},
        {"clipboard from the sharing side goes to the view",
         [] { return command("clipboard").b(true).b(false).done(); }, runners::both, {}, {"clipboard=true"}},
        {"clipboard from the viewer goes to the stream",
         [] { return command("clipboard").b(false).b(true).done(); }, runners::both, {"clipboard=false"}},
        {"desktop_driver_up", [] { return command("desktop_driver_up").i64(1).s("X11").done(); }, runners::both,
         {}, {"desktop_driver_up=X11"}},
        {"desktop_driver", [] { return command("desktop_driver").i64(4).done(); }, runners::both,
         {"desktop_driver=4"}},
        {"req_control passes the rest on", [] { return command("req_control").done(); }, runners::both,
         {"req_control="}},
        {"req_control_f12", [] { return command("req_control_f12").done(); }, runners::both, {"req_control_f12="}},
        {"res_black_screen passes the raw field", [] { return command("res_black_screen").i32(0).done(); },
         runners::both, {}, {"res_black_screen=" + raw_zero}},
        {"WhiteboardTimeout with letters writes 0 and passes the letters",
         [] { return command("WhiteboardTimeout=abc").done(); }, runners::both, {"whiteboard_timeout=abc"}, {},
         {{"whiteboard_timeout", "0"}}},
        {"WhiteboardTimeout", [] { return command("WhiteboardTimeout=25").done(); }, runners::both,
         {"whiteboard_timeout=25"}, {}, {{"whiteboard_timeout", "25"}}},
        {"view notices", [] { return command("remote_control_enable").done(); }, runners::both, {},
         {"remote_control_enable="}},
        {"a pause code is not read", [] { return command("remote_stream_pause").i32(3).done(); }, runners::both,
         {}, {"remote_stream_pause="}},
        {"local_user_pasive", [] { return command("local_user_pasive").done(); }, runners::both, {},
         {"local_user_pasive="}},
        {"an unknown command writes only its cmd line", [] { return command("frobnicate").i32(1).done(); },
         runners::both, {}, {}, {}, {"handle_cmds: cmd frobnicate"},
         {}, [](connection&, recorded_services&) { EXPECT_EQ(log_lines().size(), 1u); }},
        {"view_colors is ignored", [] { return command("view_colors 8").done(); }},
        {"instant_view is ignored", [] { return command("instant_view").done(); }},
        {"rfb_virtual with flag false still switches RFB on",
         [] { return command("handles").b(false).s("rfb_virtual").done(); }, runners::both, {}, {}, {},
         {"handle_cmds:  rfb_virtual=0"},
         [](connection& c) { c.channel().rfb = false; },  // as a version 5 peer: by the host route
         [](connection& c, recorded_services&) { EXPECT_TRUE(c.channel().rfb); }},
        {"admin_mode with its two extra fields",
         [] { return command("handles").b(true).b(true).b(true).s("admin_mode").done(); }, runners::both, {}, {},
         {{"remote.can_handle_admin", "\"true\""}, {"remote.is_admin", "\"true\""}, {"remote.is_vista", "\"true\""}},
         {}, {}, [](connection& c, recorded_services&) {
             // admin_mode with all three flags true sets both caps fields as well as the three
             // branch values in state.
             EXPECT_TRUE(c.channel().caps()->is_admin);
             EXPECT_TRUE(c.channel().caps()->is_vista);
         }},
        {"admin_mode off writes no admin values",
         [] { return command("handles").b(true).b(false).b(false).s("admin_mode").done(); }, runners::both, {}, {},
         {{"remote.can_handle_admin", "\"false\""}, {"remote.is_admin", "missing"}}},
        {"a plain capability", [] { return command("handles").b(true).s("can_handle_restart").done(); },
         runners::both, {}, {}, {{"remote.can_handle_restart", "\"true\""}}, {"handle_cmds:  can_handle_restart=1"},
         {}, [](connection& c, recorded_services&) { EXPECT_TRUE(c.channel().caps()->handles_restart); }},
        {"the peer's drivers",
         [] {
             // Fields are popped from the end, as the admin_pwd case shows. The reader meets the
             // flag, then the count 2, then the pairs 9/Wayland and 3/X11, and stores them as the
             // id-keyed map in state.
             return command("handles").i32(3).s("X11").i32(9).s("Wayland").u32(2).b(true).s("desktop_driver").done();
         },
         runners::both, {}, {},
         {{"remote.can_desktop_driver", "\"true\""}, {"remote.desktop_driver.values", R"({"3":"X11","9":"Wayland"})"}}},
        {"an unknown capability", [] { return command("handles").b(true).s("teleport").done(); }, runners::both, {},
         {}, {{"remote.teleport", "missing"}}, {"handle_cmds: unknown status teleport"}},
        {"module levels", [] { return command("module_whiteboard_new").done(); }, runners::both, {}, {}, {}, {}, {},
         [](connection& c, recorded_services&) { EXPECT_EQ(c.desktop().whiteboard_module_version(), 1); }},
        {"my_resolutions",
         [] {
             // my_resolutions has no command builder form: the JSON element is pushed first and
             // the name last. The stored value comes back with its keys sorted, "h" before "w".
             veskjson::element e;
             e.parse(R"([{"w":1920,"h":1080}])");
             netbuf p;
             e.push(p);
             pelk::netbuf_push_string(p, "my_resolutions");
             return p;
         },
         runners::none, {}, {}, {{"remote.resolutions", R"([{"h":1080,"w":1920}])"}}},
        {"req_reboot goes to the stream runner in a task",
         [] { return command("req_reboot").b(true).s("safe").done(); }, runners::both,
         {"req_reboot=" + bytes({0x54}) + "safe" + bytes({0x04, 0x01})}},
        {"admin_pwd hands on the credentials",
         [] { return command("admin_pwd").s("admin_pwd").s("").b(false).s("pw").s(".").s("u").done(); },
         runners::none, {}, {}, {}, {}, {}, [](connection&, recorded_services& s) {
             // With no runners, admin_pwd still reaches the admin_mode service. Popping one string
             // from the handed-on packet gives "u", the last field pushed before the command name.
             ASSERT_EQ(s.admin_packets.size(), 1u);
             netbuf rest(s.admin_packets[0]);
             std::string user;
             pelk::netbuf_pop_string(rest, user);
             EXPECT_EQ(user, "u");
         }},
        {"restart_init refused", [] { return command("restart_init").done(); }, runners::none, {}, {}, {}, {},
         [](connection& c) { c.desktop().set_restart_allowed(false); },
         [](connection& c, recorded_services& s) {
             // With restart refused, no enable is recorded and one remote message gives the
             // reason.
             EXPECT_EQ(s.restart_enables, 0);
             const auto named = c.session.root.calls();
             ASSERT_EQ(named.size(), 1u);
             EXPECT_EQ(named[0].name, "message.remote");
             EXPECT_EQ(named[0].argument.get_string_at("text"),
                       "[output=html]Restart and Resume cannot be used during this session.");
         }},
        {"restart_init", [] { return command("restart_init").done(); }, runners::none, {}, {}, {}, {}, {},
         [](connection&, recorded_services& s) { EXPECT_EQ(s.restart_enables, 1); }},
        {"restart_stop", [] { return command("restart_stop").done(); }, runners::none, {}, {}, {}, {}, {},
         [](connection&, recorded_services& s) { EXPECT_EQ(s.restart_disables, 1); }},
        {"req_black_screen refused under the disable flag",
         [] { return command("req_black_screen").b(true).done(); }, runners::both, {}, {}, {}, {},
         [](connection&) { flag::testing::pin("2024-12-11 VAVUVAZEV-6969 disable black screen", true); },
         [](connection& c, recorded_services&) {
             // The unpin comes first, so an ASSERT that returns early below cannot leave the flag
             // pinned for later cases.
             flag::testing::unpin("2024-12-11 VAVUVAZEV-6969 disable black screen");
             const auto named = c.session.root.calls();
             ASSERT_EQ(named.size(), 1u);
             EXPECT_EQ(named[0].argument.get_string_at("text"),
                       "[]You are not allowed to start black screen (curtain mode). Please contact your system "
                       "administrator.");
         }},
        {"req_black_screen allowed by the policy", [] { return command("req_black_screen").b(true).done(); },
         runners::both,
         {"black_screen=[]Remote user is working on this computer ...<br/>Press ESC to stop screen blackout (few "
          "seconds delay)."},
         {}, {}, {},
         [](connection& c) {
             // The disable flag is pinned on, yet desktop.allow_black_screen "true" on the session
             // root lets the request through. The stream recorder gets the black_screen text.
             flag::testing::pin("2024-12-11 VAVUVAZEV-6969 disable black screen", true);
             c.session.root.write_text("desktop.allow_black_screen", "true");
         },
         [](connection&, recorded_services&) {
             // check is the only place to undo setup's pin, which is why this case supplies one.
             flag::testing::unpin("2024-12-11 VAVUVAZEV-6969 disable black screen");
         }},
        {"req_black_screen without a field turns it off", [] { return command("req_black_screen").done(); },
         runners::both, {"black_screen="}},
        {"show_desktop asks the local user",
         [] { return command("show_desktop_control").done(); }, runners::view_only, {}, {}, {}, {}, {},
         [](connection& c, recorded_services& s) {
             // With only a view runner, show_desktop_control asks the local user through one
             // streaming_request call on the branch's root child. The answer hook receives the
             // request string.
             const auto named = c.branch().child_node("").calls();
             ASSERT_EQ(named.size(), 1u);
             EXPECT_EQ(named[0].name, "streaming_request");
             EXPECT_EQ(named[0].flag, 1);
             EXPECT_EQ(named[0].argument.get_string_at("text"),
                       "[]Operator would like to view and control your desktop.");
             EXPECT_EQ(named[0].argument.get_string_at("checkbox"), "[]Allow remote control");
             EXPECT_EQ(named[0].argument.get_string_at("request_string"), "show_desktop_control");
             EXPECT_EQ(s.streaming_answers, std::vector<std::string>{"show_desktop_control"});
         }},
        {"show_desktop while sharing does nothing", [] { return command("show_desktop").done(); }, runners::both,
         {}, {}, {}, {}, {}, [](connection& c, recorded_services& s) {
             // With a stream runner present, show_desktop neither asks the user nor answers.
             EXPECT_TRUE(c.branch().child_node("").calls().empty());
             EXPECT_TRUE(s.streaming_answers.empty());
         }},
        {"display_desktop while sharing closes the offered stream",
         [] { return command("display_desktop").i32(7).i32(1).done(); }, runners::both, {}, {}, {}, {},
         [](connection& c) { c.session.root.write_text("desktop.view", "true"); },
         [](connection& c, recorded_services& s) {
             // With a stream runner present, display_desktop makes no view and answers the offered
             // stream 7 with a close notice on the socket.
             EXPECT_TRUE(s.views.empty());
             EXPECT_EQ(c.socket.sent().back(),
                       bytes({0x07, 0x01}) + "desk_connection_closed_0" + bytes({0x18, 0x01, 'c', 0x01, 0x01}));
         }},
        {"display_desktop with viewing not allowed",
         [] { return command("display_desktop").i32(7).i32(1).done(); }, runners::view_only, {}, {}, {},
         {"handle_cmds: view disabled"}, [](connection& c) { c.session.root.write_text("desktop.view", "yes"); },
         [](connection& c, recorded_services& s) {
             // "yes" is not "true", so viewing counts as disabled. The view disabled line is
             // logged, and the offered stream is closed the same way as while sharing.
             EXPECT_TRUE(s.views.empty());
             EXPECT_EQ(c.socket.sent().back(),
                       bytes({0x07, 0x01}) + "desk_connection_closed_0" + bytes({0x18, 0x01, 'c', 0x01, 0x01}));
         }},
        {"display_desktop starts a view",
         [] { return command("display_desktop").i32(7).i32(1).done(); }, runners::view_only, {}, {"close"}, {},
         {"handle_cmds: receiving color: 1", "handle_cmds: receiving stream: 7"},
         [](connection& c) {
             // These settings are read when the view starts. direct_keys and high_speed reach the
             // new view, and "quality=best_quality" follows them.
             c.session.root.write_text("desktop.view", "true");
             c.session.root.write_text("desktop.view_quality", "high_speed");
             c.session.root.write_text("desktop.direct_keys", "VK_F1");
         },
         [](connection& c, recorded_services& s) {
             // One view is built for stream 7. The old view recorder at id 2 is closed once and
             // removed, and a new view runner replaces it, leaving one sink object alive.
             ASSERT_EQ(s.views.size(), 1u);
             EXPECT_EQ(s.view_streams, std::vector<int32_t>{7});
             EXPECT_EQ(s.views[0]->ioctl_list(), (std::vector<std::string>{"direct_keys=VK_F1", "quality=high_speed",
                                                                           "quality=best_quality"}));
             EXPECT_EQ(s.views[0]->alives, 1);
             EXPECT_FALSE(c.desktop().find_runner(2, false));  // the old view
             EXPECT_TRUE(c.desktop().view_runner(false));
             EXPECT_EQ(plugin::count_of(counter::desktop_kavu_sink), 1);
             // Data for the stream now reaches the view, recorded on the way.
             netbuf data(std::string("RFB"));
             pelk::netbuf_push_int32(data, 7);
             pelk::netbuf_push_string(data, "r");
             c.sink->data(data.handle());
             EXPECT_EQ(s.views[0]->packets, std::vector<std::string>{"RFB"});
             ASSERT_EQ(c.session.sent_data().size(), 1u);
             EXPECT_EQ(c.session.sent_data()[0].name, "rec.data");
         }},
        {"desk_connection_closed_1 without an id closes stream 1",
         [] { return command("desk_connection_closed_1").done(); }, runners::both, {"close"}, {}, {}, {}, {},
         [](connection& c, recorded_services& s) {
             // Without an id, stream 1 is assumed. Its runner is closed and cleared, and no new
             // stream is started.
             EXPECT_FALSE(c.desktop().stream_runner(false));
             EXPECT_TRUE(s.streams.empty());
         }},
        {"the restart signal and the peer's answer restart the stream",
         [] { return command("desk_connection_closed_0").i32(1).done(); }, runners::both, {"close", "close"}, {},
         {}, {"desktop: signaling restart ...", "desktop: restarting stream"},
         [](connection& c) {
             // restart_streaming goes first and is answered with restart_streaming_view. Then the
             // dispatched close for stream 1 restarts the stream, so the stream recorder is closed
             // twice and one new stream starts at quality "best".
             c.command_on_socket(command("restart_streaming").done());
             EXPECT_EQ(c.socket.sent().back(), "restart_streaming_view" + bytes({0x16, 0x01, 'c', 0x01, 0x01}));
         },
         [](connection&, recorded_services& s) {
             EXPECT_EQ(s.streams, (std::vector<std::map<std::string, std::string>>{{{"quality", "best"}}}));
         }},
        {"ready starts the connection", [] { return command("ready").done(); }, runners::none, {}, {}, {},
         {"desktop: connected_and_running"}, {},
         [](connection& c, recorded_services&) {
             veskjson::element ready;
             ASSERT_TRUE(c.session.root.read("desktop.ready", ready));  // the session's own node
             EXPECT_EQ(ready.to_javascript_string(), "1");
         }},
    };

    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        recorded_services services;
        connection c(10);
        auto stream = pelk::make_refc<recording_runner>();
        auto view = pelk::make_refc<recording_runner>();
        // The ids are fixed: stream 1 and view 2. Checks such as find_runner(2) and the stream 7
        // routing rely on them.
        if (k.present == runners::both) {
            c.desktop().add_runner(1, pelk::refc_obj<desktop::sink>(stream));
            c.desktop().set_stream_runner_id(1);
        }
        if (k.present != runners::none) {
            c.desktop().add_runner(2, pelk::refc_obj<desktop::sink>(view));
            c.desktop().set_view_runner_id(2);
        }
        clear_log();
        if (k.setup) k.setup(c);
        // A setup may turn rfb off. The packet then goes by the host route, as it would from a
        // peer that never switched to RFB.
        if (c.channel().rfb)
            c.command_on_socket(k.packet());
        else
            c.forwarded(k.packet());
        // Each close is appended as "close" after the ioctls, so one list per recorder checks
        // both.
        auto with_closes = [](recording_runner& r) {
            auto list = r.ioctl_list();
            for (int i = 0; i < r.closes; ++i) list.push_back("close");
            return list;
        };
        EXPECT_EQ(with_closes(*stream), k.stream_ioctls);
        EXPECT_EQ(with_closes(*view), k.view_ioctls);
        for (const auto& [key, json] : k.state) EXPECT_EQ(json_at(c, key), json) << key;
        for (const auto& line : k.logs) EXPECT_TRUE(logged(line)) << line;
        if (k.check) k.check(c, services);
        // The connection is closed before the leak check, so objects it still holds are not
        // counted as leaked.
        c.close();
        EXPECT_EQ(live_objects(), 0);
    }
}

// No runners are registered. The clipboard command on the socket logs only its cmd line, while the
// forwarded desktop_driver fails and logs its name and size.
TEST(desktop_dispatcher, a_missing_runner_ends_the_command) {
    connection c(10);
    clear_log();
    c.command_on_socket(command("clipboard").b(true).b(false).done());  // dropped quietly
    EXPECT_EQ(log_lines(), std::vector<std::string>{"handle_cmds: cmd clipboard"});
    c.forwarded(command("desktop_driver").i64(1).done());
    // The expected size comes from building the same packet again.
    EXPECT_TRUE(logged("fwd_cmd: err: desktop_driver (" + std::to_string(command("desktop_driver").i64(1).done().size()) +
                       " bytes)"));
}

TEST(desktop_dispatcher, monitor_layouts_by_both_readers) {
    // Two monitors; names for neither (fixed reader) or both (older reader).
    auto layout = [](bool names) {
        command m("my_monitors");
        if (names) m.s("right").s("left").u32(2);
        m.i32(0).i64(0).i64(0).i64(1920).i64(1080);     // position, top, left, right, bottom
        // Worked second monitor: width 3200 - 1920 = 1280 and height 1124 - 100 = 1024, as the
        // expected JSON shows.
        m.i32(1).i64(100).i64(1920).i64(3200).i64(1124);
        m.u32(2);
        m.i32(11).i32(10).u32(2);  // ids from last to first
        return m.done();
    };
    struct monitor_case {
        bool fixed_reader, names_flag, int_ids;
        std::string want;
    };
    const std::vector<monitor_case> cases{
        {true, true, true,
         R"([{"height":1080,"id":"10","id_":10,"left":0,"name":"monitor_0","top":0,"width":1920},)"
         R"({"height":1024,"id":"11","id_":11,"left":1920,"name":"monitor_1","top":100,"width":1280}])"},
        {false, true, false,
         R"([{"height":1080,"id":"10","left":0,"name":"left","top":0,"width":1920},)"
         R"({"height":1024,"id":"11","left":1920,"name":"right","top":100,"width":1280}])"},
        {false, false, false,
         R"([{"height":1080,"id":"10","left":0,"top":0,"width":1920},)"
         R"({"height":1024,"id":"11","left":1920,"top":100,"width":1280}])"},
    };
    // Names are sent only to the older reader with the names flag on. The fixed reader makes names
    // "monitor_N" and adds the numeric id_ under the third flag. The caps get ids 10 and 11 and
    // two rects in every case.
    for (const auto& k : cases) {
        flag::testing::pin("2025-04-25 LIB-1552 fix monitor read", k.fixed_reader);
        flag::testing::pin("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", k.names_flag);
        flag::testing::pin("2025-03-07 VAVUVAZEV-7072 monitor keyboard shortcuts with exploded windows", k.int_ids);
        connection c(10);
        c.command_on_socket(layout(!k.fixed_reader && k.names_flag));
        EXPECT_EQ(json_at(c, "monitors"), k.want);
        EXPECT_EQ(c.channel().caps()->monitor_ids, (std::vector<uint32_t>{10, 11}));
        EXPECT_EQ(c.channel().caps()->monitor_rects.size(), 2u);
    }
    // The flags are unpinned once after the loop, so later tests start from their defaults.
    for (const char* f : {"2025-04-25 LIB-1552 fix monitor read", "2022-10-24 VAVUVAZEV-6145 change remote resolution v4",
                          "2025-03-07 VAVUVAZEV-7072 monitor keyboard shortcuts with exploded windows"})
        flag::testing::unpin(f);
}

// The image, then the file name, then the command name are pushed, so they are popped in reverse.
// A ".png" name writes pointer.png into the session folder, stores its path and sends
// whiteboard_file to the stream runner. A ".gif" name writes nothing.
TEST(desktop_dispatcher, the_pointer_image_lands_in_the_session_folder) {
    test_support::temp_dir dir;
    flag::testing::pin("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer", true);
    for (const std::string name : {"arrow.png", "arrow.gif"}) {
        // The callback sets the client and folder during construction, before the connection's
        // setup uses them.
        connection c(10, "", [&](connection& k) {
            k.session.client = 1;
            k.session.folder = dir.path().string();
        });
        auto stream = pelk::make_refc<recording_runner>();
        c.desktop().add_runner(1, pelk::refc_obj<desktop::sink>(stream));
        c.desktop().set_stream_runner_id(1);
        netbuf image(std::string("\x89PNG-bytes"));
        netbuf packet;
        pelk::netbuf_push_netbuf(packet, image);
        pelk::netbuf_push_string(packet, name);
        pelk::netbuf_push_string(packet, "pointer_image");
        c.command_on_socket(std::move(packet));
        const std::string path = dir.path().string() + "/pointer.png";
        if (name == "arrow.png") {
            EXPECT_EQ(pelk::read_file(path), "\x89PNG-bytes");
            EXPECT_EQ(c.session.root.text("desktop.whiteboard_file"), path);
            EXPECT_EQ(stream->ioctl_list(), std::vector<std::string>{"whiteboard_file=" + path});
            // The file is removed, so the ".gif" iteration's exists check sees only what that
            // iteration wrote.
            std::filesystem::remove(path);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    flag::testing::unpin("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer");
}

} // namespace
} // namespace channel_test
