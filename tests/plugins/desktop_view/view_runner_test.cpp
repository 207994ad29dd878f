// The view runner over the stand-in host: what it publishes on its view
// node, what the host's requests and the peer's ioctls do, the monitor
// shortcuts, and its tear-down.

#include "tests/plugins/desktop_view/view_fixture.h"

#include "metric/manager_ifc.h"
#include "tests/support/fake_tick.h"

namespace view_test {
namespace {

// Registered once for the whole binary. Every fixture in this file shares the runtime and metric
// store it sets up, so metric counts carry over from test to test.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new channel_test::runtime_environment);

// Small builders for the JSON arguments passed to requests and written into nodes.
veskjson::element int_arg(int64_t v) {
    veskjson::element e;
    e.set_int() = v;
    return e;
}
veskjson::element text_arg(const std::string& v) {
    veskjson::element e;
    e.set_string() = v;
    return e;
}
// Turns JSON text into an element, for session lists, node values and malformed request arguments.
veskjson::element parsed(const std::string& json) {
    veskjson::element e;
    e.parse(json);
    return e;
}

// The view window's input handler; the runner only passes it on.
class idle_input final : public kavu::input_event_ifc {
public:
    // Only counts references and never deletes, since the test keeps the object on its stack while
    // the frame holds it.
    void add_ref() override { refs.fetch_add(1); }
    void release() override { refs.fetch_sub(1); }
    int32_t interface_version() override { return version; }
    void pointer(const pelk_abi::Point*, int32_t) override {}
    void key(uint32_t, uint32_t) override {}
    void visible(bool) override {}
    void focus(bool) override {}
    void detach() override {}
    void key_event(int32_t, int32_t, int32_t, int32_t) override {}
    void mouse_event(int32_t, const pelk_abi::Point*, int32_t) override {}
    void command(int32_t) override {}
    void key_event_native(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    // Reports every optional input feature as unsupported.
    bool supports(int32_t) override { return false; }
    void keyboard_flags(int32_t) override {}
    void set_shortcuts(bool, bool, const char*, const char*, const char*) override {}
    std::atomic<int32_t> refs{0};
};

TEST(view_runner, creation_publishes_the_view_and_ids_are_process_wide) {
    view_fixture a;
    view_fixture b;
    // Two runners made back to back get consecutive ids, so the counter is shared across
    // connections rather than kept per connection.
    EXPECT_EQ(b.runner->id(), a.runner->id() + 1);
    EXPECT_EQ(a.view().text("state"), "created");
    EXPECT_EQ(a.view().text("type"), "view");
    const auto names = a.view().callback_names();
    for (const char* n : {"stop", "quality", "request_control", "refresh", "monitor", "desktop_driver", "focus",
                          "unicode", "clipboard", "type_clipboard"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // Statistic descriptions under the key with the dots replaced.
    veskjson::element described;
    // The view node is view.id_<n>, while its statistics are described under view_id_<n>; runner
    // 3, for example, writes view_id_3.
    EXPECT_TRUE(a.c.host.root.child_node("debug").child_node("performance.kavu").read(
        "view_id_" + std::to_string(a.runner->id()), described));
    EXPECT_NE(described.object_ptr(), nullptr);
}

TEST(view_runner, decoder_reports_become_view_values) {
    view_fixture f;
    kavu::decoder::transport& t = *f.runner;
    // No monitors have been reported yet, so even a full-size area is published with whole=0.
    t.focus_area({0, 0, 1920, 1080});
    EXPECT_EQ(f.json("focus"), R"({"h":1080,"w":1920,"whole":0,"x":0,"y":0})");
    // Once a 1920x1080 desktop is known, the same area matches it and whole becomes 1.
    t.monitors({1920, 1080}, view_fixture::regions({{{0, 0, 1920, 1080}, 1}}, {"DP-1"}));
    t.focus_area({0, 0, 1920, 1080});
    EXPECT_EQ(f.json("focus"), R"({"h":1080,"w":1920,"whole":1,"x":0,"y":0})");
    t.focus_area({0, 0, 1920, 1000});
    // whole is stored as a number, not a string, so the string read comes back empty while the
    // JSON shows 0.
    EXPECT_EQ(f.value("focus").get_string_at("whole"), "");
    EXPECT_EQ(f.json("focus.whole"), "0");

    // Key codes become k_<code> entries with 1/0 values. JSON keys sort as text, so k_144 comes
    // before k_20.
    t.keyboard_state({{20, true}, {144, false}});
    EXPECT_EQ(f.json("keyboard_state"), R"({"k_144":0,"k_20":1})");
    t.desktop_driver(7);
    EXPECT_EQ(f.view().text("desktop_driver"), "snapshot");
    // Driver id 12 has no name, so the value is kept as an empty string rather than removed.
    t.desktop_driver(12);
    EXPECT_EQ(f.json("desktop_driver"), R"("")");
    t.black_screen(true);
    t.clipboard_enabled(false);
    t.control_view(true);
    t.server_name("host-a");
    // Booleans are published as 1/0: black true, clipboard false and control_view true concatenate
    // to "101".
    EXPECT_EQ(f.json("black") + f.json("clipboard") + f.json("control_view"), "101");
    EXPECT_EQ(f.view().text("server_name"), "host-a");
    // Mode 2 is published as "auto". The flags map to enabled=1, clipboard=0 and keyboard=1.
    t.keyboard_mode(true, false, 2, true);
    EXPECT_EQ(f.json("unicode"), R"({"clipboard":0,"enabled":1,"keyboard":1,"mode":"auto"})");
}

TEST(view_runner, images_are_named_per_view_and_only_the_view_frame_is_published) {
    view_fixture f;
    kavu::decoder::transport& t = *f.runner;
    // A frame created without an input handler is a back buffer and is never published under
    // "image".
    auto back = t.create_frame({640, 480}, nullptr);
    EXPECT_TRUE(f.value("image").is_null());
    idle_input input;
    // The frame with an input handler is the one the host shows, and its size and path become the
    // "image" value.
    auto view = t.create_frame({800, 600}, &input);
    ASSERT_EQ(f.images.size(), 2u);
    const std::string id = std::to_string(f.runner->id());
    // Image names are <runner id>_<counter>, with the counter starting at 1 and rising with each
    // frame this runner creates.
    EXPECT_EQ(f.images[0].name, id + "_1");
    EXPECT_EQ(f.images[1].name, id + "_2");
    EXPECT_TRUE(f.images[1].with_input);
    EXPECT_EQ(back.get(), f.images[0].frame.get());
    EXPECT_EQ(view.get(), f.images[1].frame.get());
    EXPECT_EQ(f.json("image"), R"({"h":600,"path":")" + id + R"(_2","w":800})");
}

TEST(view_runner, host_requests_take_effect_and_answer_null) {
    // These values are written into the session before the connection is built, so the runner sees
    // the policy from its start.
    view_fixture f([](connection& c) {
        c.session.root.write_text("desktop.view_control", "true");
        c.session.root.write_text("desktop.clipboard", "false");
    });
    // The peer never announced "req_show_hi_color" nor "desktop_driver".
    EXPECT_TRUE(f.request("quality", text_arg("64k")).is_null());
    // Without the peer's hi-colour capability, the "64k" preset is published as best_quality_ZRLE.
    EXPECT_EQ(f.view().text("quality"), "best_quality_ZRLE");
    // An integer is not a preset name, so the published quality stays as it was.
    f.request("quality", int_arg(3));
    EXPECT_EQ(f.view().text("quality"), "best_quality_ZRLE");
    f.request("quality", text_arg("high_speed"));
    EXPECT_EQ(f.view().text("quality"), "high_speed");
    // An unknown preset fails inside the decoder; the request still answers null.
    EXPECT_TRUE(f.request("quality", text_arg("no such preset")).is_null());

    // "compatibility" asks for control with req_control_f12. A request with no argument sends
    // plain req_control.
    f.request("request_control", text_arg("compatibility"));
    f.request("request_control");
    // The peer never announced the desktop driver capability, so this request sends nothing.
    f.request("desktop_driver", int_arg(3));
    f.request("monitor", int_arg(1));
    // A text argument is not read as an index, so the request selects all monitors (-1).
    f.request("monitor", text_arg("2"));
    EXPECT_EQ(f.commands(),
              (std::vector<std::string>{"req_control_f12", "req_control", "select_monitor=1", "select_monitor=-1"}));
    // Without the shortcut flag the selection is not remembered.
    veskjson::element selected;
    // selected_monitor stays unwritten in the connection branch.
    EXPECT_FALSE(f.c.branch().read("selected_monitor", selected));

    // The clipboard policy wins, and the peer still hears of it.
    const size_t before = f.c.session.forwarded().size();
    f.request("clipboard", text_arg("true"));
    const auto sent = f.c.session.forwarded();
    ASSERT_GT(sent.size(), before);
    netbuf clip = test_support::stand_in_session::peer_command(sent.back());
    std::string name;
    bool from_viewer = false, enabled = true;
    pelk::netbuf_pop_string(clip, name);
    // The clipboard packet holds the command name, a from-viewer flag and the enabled flag, in
    // that order.
    pelk::netbuf_pop_bool(clip, from_viewer);
    pelk::netbuf_pop_bool(clip, enabled);
    EXPECT_EQ(name, "clipboard");
    EXPECT_TRUE(from_viewer);
    // The request asked for "true", but the session policy desktop.clipboard=false decides the
    // value forwarded.
    EXPECT_FALSE(enabled);

    // Arguments of the wrong shape are rejected inside the runner without throwing; each request
    // still answers null.
    for (const auto& bad : {"unicode", "focus"})
        EXPECT_TRUE(f.request(bad, parsed(R"({"mode":"sideways","x":5})")).is_null());
}

TEST(view_runner, control_request_without_permission_is_only_logged) {
    // Only the text "true" grants control, so "yes" leaves the request refused.
    view_fixture f([](connection& c) { c.session.root.write_text("desktop.view_control", "yes"); });
    f.request("request_control");
    EXPECT_TRUE(f.commands().empty());
    EXPECT_TRUE(channel_test::logged("kavu_view: control not allowed"));
}

TEST(view_runner, desktop_driver_request_needs_the_peer_capability_and_a_number_up_to_9) {
    view_fixture f;
    f.c.channel().caps()->handles_desktop_driver = true;
    // With the capability set, -1 and 10 fall outside 0..9 and are dropped, while 9 and 0 go out
    // in request order.
    for (int64_t n : {-1, 10, 9, 0}) f.request("desktop_driver", int_arg(n));
    // The number has to be an integer; the text "4" sends nothing.
    f.request("desktop_driver", text_arg("4"));
    EXPECT_EQ(f.commands(), (std::vector<std::string>{"desktop_driver=9", "desktop_driver=0"}));
}

TEST(view_runner, monitor_request_under_exploded_windows_sends_the_session_id) {
    pinned exploded(exploded_flag, true);
    view_fixture f;
    // Under this flag the request's index picks the m_<index> entry and forwards its id field. m_0
    // carries 4, and m_1 has a non-integer id.
    f.view().write("monitors", parsed(R"({"m_0":{"id":4},"m_1":{"id":"x"}})"));
    f.request("monitor", int_arg(0));
    // -1 (all monitors) is forwarded as it is, without a lookup.
    f.request("monitor", int_arg(-1));
    f.request("monitor", int_arg(1));  // no integer id: nothing sent
    // No m_5 entry exists, so, as with m_1, nothing is sent and the index is logged.
    f.request("monitor", int_arg(5));
    EXPECT_EQ(f.commands(), (std::vector<std::string>{"select_monitor=4", "select_monitor=-1"}));
    EXPECT_TRUE(channel_test::logged("kavu_view: BUG: invalid monitor selected: 1"));
    EXPECT_TRUE(channel_test::logged("kavu_view: BUG: invalid monitor selected: 5"));
}

TEST(view_runner, ioctls_write_view_values) {
    view_fixture f;
    netbuf pause;
    pelk::netbuf_push_int32(pause, 3);
    netbuf black;
    pelk::netbuf_push_int32(black, 0);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"remote_control_enable", ""}, {"local_user_pasive", ""},       {"desktop_driver_up", "X11"},
        {"remote_stream_pause", pause.to_string()}, {"res_black_screen", black.to_string()}, {"bogus", ""}};
    // Every ioctl answers an empty string, including the unknown one, which is logged.
    for (const auto& [name, input] : steps) EXPECT_EQ(f.sink->ioctl(name, input), "");
    // The enable sets control to 1, the passive ioctl sets user_active to 0, and the pause carries
    // its int32 3.
    EXPECT_EQ(f.json("control") + f.json("user_active") + f.json("pause"), "103");
    EXPECT_EQ(f.view().text("desktop_driver_text"), "X11");
    // The black-screen ioctl publishes nothing under its own name.
    EXPECT_TRUE(f.value("res_black_screen").is_null());
    EXPECT_TRUE(channel_test::logged("view_runner: unknown ioctl bogus"));
    // Empty input holds no int32, so the pause value falls back to 0.
    f.sink->ioctl("remote_stream_pause", "");  // unreadable: 0
    EXPECT_EQ(f.json("pause"), "0");
    // Play removes the pause value instead of writing 0.
    f.sink->ioctl("remote_stream_play", "");
    EXPECT_TRUE(f.value("pause").is_null());
    // Only the name read_shortcuts is accepted quietly. Any other name logs one unknown-ioctl
    // line.
    f.sink->read_shortcuts("read_shortcuts", nullptr);
    f.sink->read_shortcuts("other", nullptr);
    EXPECT_EQ(channel_test::logged_count("view_runner: unknown ioctl other"), 1u);
}

// The shortcut rules without the exploded-windows flag: the runner decides
// from the selected monitor s and the monitor count.
TEST(view_runner, monitor_shortcuts_select_from_the_current_monitor) {
    pinned shortcuts(shortcuts_flag, true);
    struct step {
        int32_t monitors;
        const char* selected;  // JSON, or null for none
        int32_t shortcut;
        std::vector<std::string> sent;
    };
    // Shortcut codes: 2 selects the next monitor, 3 the previous, 4 all monitors, and codes from 5
    // pick index code−5 directly (5 picks 0, 7 picks 2).
    const std::vector<step> steps = {
        {2, nullptr, 2, {}},                   // none selected counts as all monitors
        {2, "-1", 2, {}},                      // next from all monitors
        {2, "0", 2, {"select_monitor=1"}},
        {2, "1", 2, {}},                       // next past the last
        {2, "0", 3, {}},                       // previous from the first
        {2, "1", 3, {"select_monitor=0"}},
        {2, "-1", 4, {}},                      // already all
        {2, "1", 4, {"select_monitor=-1"}},
        {2, "0", 7, {}},                       // direct 3 with two monitors
        {3, "2", 7, {}},                       // direct 3 already selected
        {3, "0", 7, {"select_monitor=2"}},
        {2, "\"x\"", 5, {"select_monitor=0"}},  // unreadable counts as all
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const step& k = steps[i];
        // Each step gets its own fixture, so forwarded commands and selected_monitor start empty.
        view_fixture f;
        std::vector<kavu::desktop_region> r;
        // Monitors sit side by side, each 100 pixels wide, for example x=0 and x=100 when there
        // are two.
        for (int32_t m = 0; m < k.monitors; ++m) r.push_back({{m * 100, 0, 100, 100}, 1});
        static_cast<kavu::decoder::transport&>(*f.runner).monitors({k.monitors * 100, 100}, view_fixture::regions(r));
        // Nothing is written when no selection is given, which the runner treats like all
        // monitors.
        if (k.selected) f.c.branch().write("selected_monitor", parsed(k.selected));
        f.runner->shortcut_event(k.shortcut);
        EXPECT_EQ(f.commands(), k.sent) << "step " << i;
        veskjson::element selected;
        // Whenever a selection goes to the peer, the runner also stores it in selected_monitor
        // with the same number.
        if (!k.sent.empty()) {
            ASSERT_TRUE(f.c.branch().read("selected_monitor", selected)) << "step " << i;
            EXPECT_EQ("select_monitor=" + selected.to_javascript_string(), k.sent[0]) << "step " << i;
        }
    }
}

TEST(view_runner, exploded_windows_leave_the_choice_to_the_host) {
    pinned shortcuts(shortcuts_flag, true);
    pinned exploded(exploded_flag, true);
    view_fixture f;
    kavu::decoder::transport& t = *f.runner;
    // With only one monitor known, a shortcut leads to no host call at all.
    t.shortcut_event(2);  // one monitor known: nothing
    t.monitors({200, 100}, view_fixture::regions({{{0, 0, 100, 100}, 1}, {{100, 0, 100, 100}, 1}}));
    // Codes map to host calls: 0 fullscreen, 1 host focus, 2 "next", 3 "prev", 4 "-1", and 9 the
    // index "4". Each call carries flag 1.
    for (int32_t id : {0, 1, 2, 3, 4, 9}) t.shortcut_event(id);
    std::vector<std::string> seen;
    for (const auto& call : f.c.branch().calls())
        seen.push_back(call.name + "(" + call.argument.to_javascript_string() + ")" + std::to_string(call.flag));
    EXPECT_EQ(seen, (std::vector<std::string>{"fullscreen_event(null)1", "force_host_focus_event(null)1",
                                              R"(change_monitor("next")1)", R"(change_monitor("prev")1)",
                                              R"(change_monitor("-1")1)", R"(change_monitor("4")1)"}));
    // The log counts monitors from 1, so code 9 (index 4) appears as selection 5.
    EXPECT_TRUE(channel_test::logged("view_runner: invoking direct monitor selection 5 event handler"));
    // With exploded windows the host makes the choice, so no select_monitor reaches the peer.
    EXPECT_TRUE(f.commands().empty());
}

TEST(view_runner, monitor_shortcut_metric_counts_each_kind_once_per_connection) {
    pinned shortcuts(shortcuts_flag, true);
    const auto count = [](int32_t value) { return channel_test::metric_count("kavu.monitor_shortcuts", 6, value); };
    // The metric store is process-wide, so the test reads the counts before it starts and compares
    // only the increase.
    const uint32_t next = count(3), direct = count(6), fullscreen = count(1);
    view_fixture f;
    // The repeated next (2, 2) and two direct codes (5, 8) each add one to their kind. Code 0
    // leaves the value-1 count unchanged.
    for (int32_t id : {2, 2, 5, 8, 0}) f.runner->shortcut_event(id);
    EXPECT_EQ(count(3), next + 1);
    EXPECT_EQ(count(6), direct + 1);
    EXPECT_EQ(count(1), fullscreen);
}

// Monitor descriptions: the ordering by the session's ids and the values written.
TEST(view_runner, monitors_are_described_and_ordered_by_session_ids) {
    // The regions arrive right to left: HDMI-1 at x=1920 first, then DP-1 at x=0.
    const auto two_right_to_left = view_fixture::regions(
        {{{1920, 0, 1280, 1024}, 1}, {{0, 0, 1920, 1080}, 1}}, {"HDMI-1", "DP-1"});
    // The session gives DP-1 id 1 and HDMI-1 id 0, which is the reverse of the received positions.
    const std::string session_list = R"([{"name":"DP-1","id_":1},{"name":"HDMI-1","id_":0}])";
    struct report_case {
        const char* what;
        bool exploded;
        std::string session_monitors;
        kavu::desktop_regions regions;
        std::string monitors;  // the "monitors" value, or "null"
        std::string log;       // a line expected, or ""
    };
    // With the flag, monitors are sorted by x and take their session ids. Duplicate ids, a missing
    // name or an id not below the count make the runner fall back to received order and positional
    // ids. Only the last two cases log a line.
    const std::vector<report_case> cases = {
        {"one region", true, "[]", view_fixture::regions({{{0, 0, 1920, 1080}, 1}}, {"DP-1"}),
         R"({"m_0":{"h":1080,"id":0,"name":"DP-1","r":"r_0","s":1,"w":1920,"x":0,"y":0}})", ""},
        {"right to left reordered by x with session ids", true, session_list, two_right_to_left,
         R"({"m_0":{"h":1080,"id":1,"name":"DP-1","r":"r_0","s":1,"w":1920,"x":0,"y":0},)"
         R"("m_1":{"h":1024,"id":0,"name":"HDMI-1","r":"r_1","s":1,"w":1280,"x":1920,"y":0}})",
         ""},
        {"without the flag the received order and positions stay", false, session_list, two_right_to_left,
         R"({"m_0":{"h":1024,"id":0,"name":"HDMI-1","r":"r_0","s":1,"w":1280,"x":1920,"y":0},)"
         R"("m_1":{"h":1080,"id":1,"name":"DP-1","r":"r_1","s":1,"w":1920,"x":0,"y":0}})",
         ""},
        {"one id for both regions", true, R"([{"name":"DP-1","id_":0},{"name":"HDMI-1","id_":0}])",
         two_right_to_left,
         R"({"m_0":{"h":1024,"id":0,"name":"HDMI-1","r":"r_0","s":1,"w":1280,"x":1920,"y":0},)"
         R"("m_1":{"h":1080,"id":1,"name":"DP-1","r":"r_1","s":1,"w":1920,"x":0,"y":0}})",
         ""},
        {"a name missing from the session", true, R"([{"name":"DP-1","id_":0}])", two_right_to_left,
         R"({"m_0":{"h":1024,"id":0,"name":"HDMI-1","r":"r_0","s":1,"w":1280,"x":1920,"y":0},)"
         R"("m_1":{"h":1080,"id":1,"name":"DP-1","r":"r_1","s":1,"w":1920,"x":0,"y":0}})",
         "kavu_view: monitor HDMI-1 not found in JSON state 'desktop.monitors'"},
        {"an id equal to the count", true, R"([{"name":"DP-1","id_":1},{"name":"HDMI-1","id_":2}])",
         two_right_to_left,
         R"({"m_0":{"h":1024,"id":0,"name":"HDMI-1","r":"r_0","s":1,"w":1280,"x":1920,"y":0},)"
         R"("m_1":{"h":1080,"id":1,"name":"DP-1","r":"r_1","s":1,"w":1920,"x":0,"y":0}})",
         "kavu_view: monitor HDMI-1 not found in JSON state 'desktop.monitors'"},
        {"unnamed regions stand as m_<position>", true, R"([{"name":"m_1","id_":0},{"name":"m_0","id_":1}])",
         view_fixture::regions({{{1920, 0, 10, 10}, 0}, {{0, 0, 10, 10}, 1}}),
         R"({"m_0":{"h":10,"id":0,"name":"m_1","r":"r_0","s":1,"w":10,"x":0,"y":0},)"
         R"("m_1":{"h":10,"id":1,"name":"m_0","s":0,"w":10,"x":1920,"y":0}})",
         ""},
        {"no regions", true, "[]", view_fixture::regions({}), "null", ""},
    };
    for (const auto& k : cases) {
        // Each case pins its own flag value and builds a fresh runner, so no monitor state carries
        // over.
        pinned exploded(exploded_flag, k.exploded);
        view_fixture f;
        // This is the session's monitor list, which the runner reads names and ids from.
        f.c.branch().write("monitors", parsed(k.session_monitors));
        // An empty region list still marks the view as running and publishes its size; only
        // "monitors" becomes null.
        static_cast<kavu::decoder::transport&>(*f.runner).monitors({3200, 1080}, k.regions);
        EXPECT_EQ(f.json("monitors"), k.monitors) << k.what;
        if (!k.log.empty()) {
            EXPECT_EQ(channel_test::logged_count(k.log), 1u) << k.what;
        }
        EXPECT_EQ(f.view().text("state"), "running") << k.what;
        EXPECT_EQ(f.json("size"), R"({"h":1080,"w":3200})") << k.what;
    }
}

TEST(view_runner, regions_are_relative_to_the_flagged_bounds) {
    pinned all(stream_all_flag, true);
    view_fixture f;
    kavu::decoder::transport& t = *f.runner;
    // The flagged bounds start at (100,50) and span 2020+1920−100 = 3840 wide. Region offsets
    // subtract that origin, so A lands at x=0 and B at x=1920.
    t.monitors({4000, 1200}, view_fixture::regions({{{100, 50, 1920, 1080}, 1}, {{2020, 50, 1920, 1080}, 1}},
                                                   {"A", "B"}));
    EXPECT_EQ(f.json("regions"),
              R"({"r_0":{"h":1080,"id":0,"m":"m_0","name":"A","w":1920,"x":0,"y":0},)"
              R"("r_1":{"h":1080,"id":1,"m":"m_1","name":"B","w":1920,"x":1920,"y":0}})");
    EXPECT_EQ(f.json("bounds"), R"({"monitors":{"h":1080,"w":3840,"x":100,"y":50},)"
                                R"("regions":{"h":1080,"w":3840,"x":100,"y":50}})");
    EXPECT_EQ(f.json("stream_all") + f.json("multimon"), "11");

    // A second region flagged 0 means not every region streams, so stream_all drops to 0.
    t.monitors({1920, 1080}, view_fixture::regions({{{0, 0, 1920, 1080}, 1}, {{1920, 0, 10, 10}, 0}}));
    EXPECT_EQ(f.json("stream_all"), "0");
    // With no regions, monitors and regions become null and multimon becomes 0.
    t.monitors({1920, 1080}, view_fixture::regions({}));
    EXPECT_EQ(f.json("monitors") + f.json("regions"), "nullnull");
    EXPECT_EQ(f.json("stream_all") + f.json("multimon"), "10");
    // After region streams begin, even a single region is reported as multimon.
    t.region_streams_begin();
    t.monitors({1920, 1080}, view_fixture::regions({{{0, 0, 1920, 1080}, 1}}));
    EXPECT_EQ(f.json("multimon"), "1");

    // A flagged region without pixels is not in the flagged bounds, so its
    // offset from their origin can leave int32.
    t.monitors({1920, 1080}, view_fixture::regions({{{INT32_MIN, INT32_MIN, 0, 0}, 1}, {{100, 50, 10, 10}, 1}},
                                                   {"E", "A"}));
    EXPECT_EQ(f.json("regions"),
              R"({"r_0":{"h":0,"id":0,"m":"m_0","name":"E","w":0,"x":-2147483748,"y":-2147483698},)"
              R"("r_1":{"h":10,"id":1,"m":"m_1","name":"A","w":10,"x":0,"y":0}})");
}

TEST(view_runner, statistics_switched_on_twice_run_one_task_every_100_ms) {
    test_support::fake_tick::scope tick;
    view_fixture f;
    event_counter events;
    const std::string key = "view_id_" + std::to_string(f.runner->id());
    // Events are delivered under the view's statistics key while registered with 1. The
    // registration with 0 at the end removes it.
    f.c.host.register_callback(&plugin::string_reader_table, &key, &events, 1);
    auto& debug = f.c.host.root.child_node("debug");
    debug.write("options.statistics", int_arg(1));
    // A second nonzero write while statistics are already on does not start another task. The
    // count of exactly two events below shows this.
    debug.write("options.statistics", int_arg(2));
    debug.write("options.draw", int_arg(-5));
    // The fake clock only moves when told to, so each advance of 100 allows exactly one run.
    test_support::fake_tick::advance(100);
    ASSERT_TRUE(channel_test::eventually([&] {
        f.c.host.drain_events();
        return !events.received().empty();
    }));
    // The task arms its next run 100 ms after its own end, on the decoder's
    // thread: the clock moves on only once that run is over.
    f.settle();
    test_support::fake_tick::advance(100);
    ASSERT_TRUE(channel_test::eventually([&] {
        f.c.host.drain_events();
        return events.received().size() >= 2;
    }));
    f.settle();
    f.c.host.drain_events();
    EXPECT_EQ(events.received().size(), 2u);
    // The packet ends with the number of statistics, each a name and an int32.
    netbuf packet(events.received()[0]);
    uint32_t n = 0;
    pelk::netbuf_pop_uint32(packet, n);
    std::map<std::string, int32_t> stats;
    f.runner->decoder()->get_stats(stats);
    // The count in the packet must match the number of statistics the decoder reports.
    EXPECT_EQ(n, stats.size());

    // Writing 0 stops the task, so 300 ms later still only two events have arrived.
    debug.write("options.statistics", int_arg(0));
    test_support::fake_tick::advance(300);
    f.settle();
    f.c.host.drain_events();
    EXPECT_EQ(events.received().size(), 2u);
    f.c.host.register_callback(&plugin::string_reader_table, &key, &events, 0);
}

TEST(view_runner, stop_tears_the_view_down) {
    view_fixture f;
    // alive() marks this view as the branch's last view and sets active_view to 1.
    f.sink->alive();
    EXPECT_EQ(f.c.branch().text("last"), f.node_name);
    veskjson::element active;
    ASSERT_TRUE(f.c.branch().read("active_view", active));
    EXPECT_EQ(active.to_javascript_string(), "1");
    // The runner is registered under its stream id so that the stop can be seen to remove it.
    f.c.desktop().add_runner(view_fixture::stream_id, f.sink);
    const std::string key = "view_id_" + std::to_string(f.runner->id());

    // Stop drops the callbacks, the view values, the statistics description, the runner entry and
    // the decoder. Its last forwarded command is desk_connection_closed_1.
    f.request("stop");
    EXPECT_TRUE(f.view().callback_names().empty());
    EXPECT_TRUE(f.value("pause").is_null());
    veskjson::element described;
    EXPECT_FALSE(f.c.host.root.child_node("debug").child_node("performance.kavu").read(key, described));
    EXPECT_FALSE(f.c.desktop().find_runner(view_fixture::stream_id, false));
    EXPECT_FALSE(f.runner->decoder());
    const auto sent = f.c.session.forwarded();
    ASSERT_FALSE(sent.empty());
    netbuf closed = test_support::stand_in_session::peer_command(sent.back());
    std::string name;
    pelk::netbuf_pop_string(closed, name);
    EXPECT_EQ(name, "desk_connection_closed_1");

    // The view reads "deleted" and active_view returns to 0 only once the last reference goes, not
    // at the stop.
    f.sink.reset();  // the last reference
    EXPECT_EQ(f.view().text("state"), "deleted");
    ASSERT_TRUE(f.c.branch().read("active_view", active));
    EXPECT_EQ(active.to_javascript_string(), "0");
}

} // namespace
} // namespace view_test
