// The connection start and the socket's events: connected, closed, the
// host's named calls and the resolution checks, with timers on the stand-in
// tick.

#include "pelk/file.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>

namespace channel_test {
namespace {

const char* const invitation_flag = "2022-09-23 VAVUVAZEV-6119 update session invitation";
const char* const best_quality_flag = "2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default";
const char* const operator_rnr_flag = "2024-07-08 VAVUVAZEV-6704 disable rnr in operator mode";

using string_map = std::map<std::string, std::string>;

// Stores a string map as an element under key, the form the channel reads its start options from.
void write_map(test_support::state_tree_node& node, const std::string& key, const string_map& m) {
    node.write(key, plugin::string_map_to_element(m));
}

// One row of the start table; fields left out keep their defaults, so a row giving only what and
// opts expects no streams, no restart enables, no log lines and restart still allowed.
struct start_case {
    std::string what;
    string_map opts;
    // Flags pinned on for this row only; each is unpinned at the end of its row.
    std::vector<std::string> flags_on = {};
    bool capable_peer = false;  // announced "can_handle_restart"
    bool operator_side = false;
    string_map start = {};      // "desktop.start"
    // Each map is the option set of one recorded stream request, in order; an empty map, as in the
    // high_speed row without the default-quality flag, means a stream was asked for with no
    // options.
    std::vector<string_map> streams = {};
    // How many times restart was enabled through the recorded services.
    int restart_enables = 0;
    std::vector<std::string> logs = {};
    // What restart_allowed() returns once the start ran; "norestart all" and the operator row
    // expect false.
    bool restart_allowed = true;
};

TEST(desktop_connection_start, start_options_as_one_table) {
    // Rows are initialised by position, so values follow the field order of start_case: what,
    // opts, flags_on, capable_peer, operator_side, start, streams, restart_enables, logs,
    // restart_allowed.
    const std::vector<start_case> cases{
        {"headless drops show and restart", {{"headless", "true"}, {"show", ""}, {"restart", "check"}}},
        {"admin restart with a capable peer",
         {{"admin", "restart"}},
         {},
         true,
         false,
         {},
         {{{"best_quality", "true"}, {"control", "true"}}},
         1,
         {"desktop: checking restart: check"}},
        {"restart begin with an incapable peer",
         {{"restart", "begin"}},
         {},
         false,
         false,
         {},
         {{{"best_quality", "true"}, {"control", "true"}}},
         0,
         {"desktop: checking restart: begin", "desktop: other side does not handle restart - ignoring command"}},
        {"restart check is asked even of an incapable peer",
         {{"restart", "check"}},
         {},
         false,
         false,
         {},
         {{{"best_quality", "true"}, {"control", "true"}}},
         1},
        {"high_speed with both quality flags",
         {{"show", ""}, {"color", "high_speed"}},
         {invitation_flag, best_quality_flag},
         false,
         false,
         {},
         {{{"best_quality", "false"}}}},
        {"high_speed without the default-quality flag",
         {{"show", ""}, {"color", "high_speed"}},
         {invitation_flag},
         false,
         false,
         {},
         {{}}},
        {"no color with both quality flags", {{"show", ""}}, {invitation_flag, best_quality_flag}, false, false, {},
         {{{"best_quality", "true"}}}},
        {"read-only invitation: no sharing", {{"show", ""}}, {invitation_flag}, false, false, {{"cmd_read", ""}}},
        {"without the invitation flag cmd_read does not matter", {{"show", ""}}, {}, false, false,
         {{"cmd_read", ""}}, {{{"best_quality", "true"}}}},
        {"control, monitor and the top bar",
         {{"show", ""}, {"control", "disable"}, {"monitor", "2"}, {"hidetopbar", "1"}, {"topbarpos", "top"}},
         {},
         false,
         false,
         {},
         {{{"best_quality", "true"}, {"select_monitor", "2"}}}},
        {"norestart true drops the restart only",
         {{"show", ""}, {"restart", "check"}, {"norestart", "true"}},
         {},
         true,
         false,
         {},
         {{{"best_quality", "true"}}}},
        {"norestart all refuses later restarts",
         {{"show", ""}, {"restart", "check"}, {"norestart", "all"}},
         {},
         true,
         false,
         {},
         {{{"best_quality", "true"}}},
         0,
         {},
         false},
        {"the operator's side under the operator flag",
         {{"show", ""}, {"admin", "restart"}},
         {operator_rnr_flag},
         true,
         true,
         {},
         {{{"best_quality", "true"}}},
         0,
         {},
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const auto& f : k.flags_on) flag::testing::pin(f.c_str(), true);
        // A new recorder per row, so its streams and restart enables start empty for each case.
        recorded_services services;
        connection c(10, "", [&](connection& x) {
            // Operator rows set desk to 1, every other row to 0.
            x.session.desk = k.operator_side ? 1 : 0;
            // The connect options and, when the row gives one, "desktop.start" are written in
            // setup, before any "ready" can run the start.
            write_map(x.session.root, "app_on.connect.desktop", k.opts);
            if (!k.start.empty()) write_map(x.session.root, "desktop.start", k.start);
        });
        // The peer's announcement has to arrive before "ready", since the start reads it when it
        // decides on restart.
        if (k.capable_peer) c.command_on_socket(command("handles").b(true).s("can_handle_restart").done());
        // Clearing the log here leaves only the start's own lines for the checks below.
        clear_log();
        c.command_on_socket(command("ready").done());
        c.command_on_socket(command("ready").done());  // a second start does nothing
        // Exactly one "connected_and_running" line shows the second "ready" was ignored.
        EXPECT_EQ(logged_count("desktop: connected_and_running"), 1u);
        EXPECT_EQ(services.streams, k.streams);
        EXPECT_EQ(services.restart_enables, k.restart_enables);
        for (const auto& line : k.logs) EXPECT_TRUE(logged(line)) << line;
        EXPECT_EQ(c.desktop().restart_allowed(), k.restart_allowed);
        // The top bar values are copied from the options as given; when an option is absent the
        // session text is expected empty.
        EXPECT_EQ(c.session.root.text("topbar.hide"), k.opts.count("hidetopbar") ? k.opts.at("hidetopbar") : "");
        EXPECT_EQ(c.session.root.text("topbar.position"), k.opts.count("topbarpos") ? k.opts.at("topbarpos") : "");
        veskjson::element ready;
        // Every row, even the read-only invitation with no stream, writes "desktop.ready" as 1.
        ASSERT_TRUE(c.session.root.read("desktop.ready", ready));
        EXPECT_EQ(ready.to_javascript_string(), "1");
        for (const auto& f : k.flags_on) flag::testing::unpin(f.c_str());
    }
}

TEST(desktop_connection_start, the_operator_sends_the_pointer_image_to_a_peer_that_takes_it) {
    test_support::temp_dir dir;
    // A small file whose bytes are checked when the packet arrives.
    const std::string file = (dir.path() / "arrow.png").string();
    pelk::write_file(file, "PNGDATA");
    flag::testing::pin("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer", true);
    // The second path names a file never written in the same directory, to cover a failed read.
    for (const std::string& path : {file, (dir.path() / "gone.png").string()}) {
        // desk 1 puts the connection on the operator's side, the only side that sends the image.
        connection c(10, "", [](connection& x) { x.session.desk = 1; });
        c.session.root.write_text("desktop.whiteboard_file", path);
        // The peer announces "pointer_image" before "ready", so the start knows the peer takes it.
        c.command_on_socket(command("handles").b(true).s("pointer_image").done());
        // Counting what was sent before "ready" isolates the one packet the start adds.
        const size_t before = c.socket.sent().size();
        c.command_on_socket(command("ready").done());
        const auto sent = c.socket.sent();
        if (path == file) {
            ASSERT_EQ(sent.size(), before + 1);
            // Fields are popped in the order the packet carries them; only the base name of the
            // path, "arrow.png", is sent, with the file's bytes as a nested buffer.
            netbuf p(sent.back());
            std::string tag, name, file_name;
            netbuf image;
            pelk::netbuf_pop_string(p, tag);
            pelk::netbuf_pop_string(p, name);
            pelk::netbuf_pop_string(p, file_name);
            pelk::netbuf_pop_netbuf(p, image);
            EXPECT_EQ(name, "pointer_image");
            EXPECT_EQ(file_name, "arrow.png");
            EXPECT_EQ(image.to_string(), "PNGDATA");
        } else {
            // A file that cannot be read sends nothing but only logs.
            EXPECT_EQ(sent.size(), before);
            EXPECT_TRUE(logged("desktop: error reading the pointer file"));
        }
        veskjson::element ready;
        EXPECT_TRUE(c.session.root.read("desktop.ready", ready));  // the start went on
    }
    flag::testing::unpin("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer");
}

TEST(desktop_socket_events, connected_starts_after_200_ms) {
    // The scope makes timers follow fake_tick::advance instead of real time.
    test_support::fake_tick::scope tick;
    connection c(10);
    const pelk::fut<int> settled = c.desktop().start_future();
    c.sink->connected();
    // At 199 ms the delay has not ended; the short real sleep gives a timer thread that fired too
    // early the time to log before the check.
    test_support::fake_tick::advance(199);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(logged("desktop: connected_and_running"));
    // The 200th ms ends the delay, and the start is awaited on the timer's thread.
    test_support::fake_tick::advance(1);
    ASSERT_TRUE(eventually([&] { return logged("desktop: connected_and_running"); }));
    // The start runs on the timer's thread: step on until it settled.
    for (int i = 0; i < 100 && !settled.has_value(); ++i) {
        // Up to 100 steps of 100 ms each, with a real wait of at most 20 ms per step for the
        // future to settle.
        test_support::fake_tick::advance(100);
        eventually([&] { return settled.has_value(); }, 20);
    }
    EXPECT_TRUE(settled.has_value());
    c.command_on_socket(command("ready").done());  // a late "ready" finds the start done
    c.close();
    EXPECT_EQ(settled.get(), 0);  // closing keeps the value
    EXPECT_EQ(logged_count("desktop: connected_and_running"), 1u);
    // No live objects after close means the timers and start tasks let go of everything the
    // connection made.
    EXPECT_EQ(live_objects(), 0);
}

TEST(desktop_socket_events, the_start_settles_after_400_ms_or_2000_with_an_admin_peer) {
    test_support::fake_tick::scope tick;
    for (bool admin_peer : {false, true}) {
        connection c(10);
        // A peer announcing "admin_mode" with three true values is what moves the settle delay
        // from 400 to 2000 ms.
        if (admin_peer) c.command_on_socket(command("handles").b(true).b(true).b(true).s("admin_mode").done());
        const pelk::fut<int> settled = c.desktop().start_future();
        c.command_on_socket(command("ready").done());  // the start runs here, at once
        const int64_t settle = admin_peer ? 2000 : 400;
        // One tick short of the settle delay, with a real sleep so a timer that fires too early
        // can show.
        test_support::fake_tick::advance(settle - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Still pending one tick before the delay, so the future settles only when the delay ends.
        EXPECT_TRUE(settled.is_pending());
        test_support::fake_tick::advance(1);
        ASSERT_TRUE(eventually([&] { return settled.has_value(); }));
        EXPECT_EQ(settled.get(), 0);
        // Each pass closes its connection and checks nothing outlives it before the next pass
        // builds another.
        c.close();
        EXPECT_EQ(live_objects(), 0);
    }
}

TEST(desktop_socket_events, a_socket_closed_before_the_delay_never_starts) {
    test_support::fake_tick::scope tick;
    connection c(10);
    const pelk::fut<int> settled = c.desktop().start_future();
    c.sink->connected();
    // A second "connected" must not add a second start; only one "connected_and_running" could
    // ever appear.
    c.sink->connected();
    // 100 ms is half of the 200 ms delay, so the close comes before any start.
    test_support::fake_tick::advance(100);
    c.close();
    EXPECT_EQ(live_objects(), 0);  // the waiting start went with its timer
    // Advancing far past the delay shows no timer survived the close.
    test_support::fake_tick::advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(logged("desktop: connected_and_running"));
    // The waiting start fails its future with "release" instead of leaving it pending.
    ASSERT_TRUE(settled.failed_exception());
    EXPECT_EQ(settled.failed_exception()->message(), "release");
}

TEST(desktop_socket_events, ready_starts_at_once_and_close_before_settling_fails_the_future) {
    test_support::fake_tick::scope tick;
    connection c(10);
    const pelk::fut<int> settled = c.desktop().start_future();
    c.sink->connected();
    c.command_on_socket(command("ready").done());
    EXPECT_TRUE(logged("desktop: connected_and_running"));
    test_support::fake_tick::advance(300);  // the connected delay ends: no second start
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logged_count("desktop: connected_and_running"), 1u);
    c.close();
    EXPECT_EQ(live_objects(), 0);
    // Closing before the 400 ms settle fails the future with "release", whereas closing after it,
    // as in the first socket test, keeps the value 0.
    EXPECT_EQ(settled.failed_exception()->message(), "release");
}

TEST(desktop_socket_events, close_tears_down_and_empties_a_used_clipboard) {
    // No display here: emptying the clipboard shows as the clipboard's own failure line.
    ::setenv("DISPLAY", ":4242", 1);
    // One pass with the clipboard left alone and one with it used, so emptying on close is tied to
    // use.
    for (bool used : {false, true}) {
        connection c(10, "s1");
        auto runner_a = pelk::make_refc<recording_runner>();
        auto runner_b = pelk::make_refc<recording_runner>();
        // Two runners under different ids; close has to close each one exactly once.
        c.desktop().add_runner(9, pelk::refc_obj<desktop::sink>(runner_a));
        c.desktop().add_runner(2, pelk::refc_obj<desktop::sink>(runner_b));
        // The restart watch adds one more registration that close must undo, as the callback
        // checks below show.
        c.desktop().watch_restart_enabled();
        if (used) c.channel().set_clipboard(false, true, false);
        clear_log();
        c.close();
        bool emptied = false;
        // The clipboard's failure line is the only sign of emptying here, so its presence stands
        // for an emptied clipboard.
        for (const auto& l : log_lines()) emptied = emptied || l.rfind("lx clipboard: error", 0) == 0;
        EXPECT_EQ(emptied, used);
        EXPECT_EQ(runner_a->closes, 1);
        EXPECT_EQ(runner_b->closes, 1);
        EXPECT_EQ(live_objects(), 0);
        // Reference counts back at zero mean close released every hold it took on the session and
        // the socket.
        EXPECT_EQ(c.session.refs.load(), 0);
        EXPECT_EQ(c.socket.refs.load(), 0);
        // No named callbacks remain on the host, the session or the branch root after close.
        EXPECT_TRUE(c.host.callback_names().empty());
        EXPECT_TRUE(c.session.callback_names().empty());
        EXPECT_TRUE(c.branch().child_node("").callback_names().empty());
    }
    ::unsetenv("DISPLAY");
}

TEST(desktop_socket_events, the_stream_event_starts_streaming_with_its_options) {
    recorded_services services;
    connection c(10, "s1");
    netbuf event;
    // The packet carries the key and value pairs first, then the pair count and then the kind
    // "stream".
    for (const auto& [key, value] : string_map{{"control", "true"}, {"select_monitor", "1"}}) {
        pelk::netbuf_push_string(event, key);
        pelk::netbuf_push_string(event, value);
    }
    // The count has to match the pairs pushed; the later packet with count 3 and no pairs is the
    // short one.
    pelk::netbuf_push_uint32(event, 2);
    pelk::netbuf_push_string(event, "stream");
    c.host.send_event(&plugin::string_reader_table, &c.desktop().stream_event_name(), event.handle());
    // Events are handled only when drained, so the streams are checked after this call.
    c.host.drain_events();
    EXPECT_EQ(services.streams, (std::vector<string_map>{{{"control", "true"}, {"select_monitor", "1"}}}));
    // Another kind, a short packet and "rec.init" do nothing.
    netbuf other;
    pelk::netbuf_push_string(other, "other");
    c.host.send_event(&plugin::string_reader_table, &c.desktop().stream_event_name(), other.handle());
    netbuf short_map;
    pelk::netbuf_push_uint32(short_map, 3);
    pelk::netbuf_push_string(short_map, "stream");
    c.host.send_event(&plugin::string_reader_table, &c.desktop().stream_event_name(), short_map.handle());
    c.host.drain_events();
    // "rec.init" answers 0 and leaves the single stream as it was.
    EXPECT_EQ(c.session.call_callback("rec.init", nullptr), 0);
    EXPECT_EQ(services.streams.size(), 1u);
}

TEST(desktop_socket_events, resolution_checks_ask_the_viewer_and_count_the_outcome) {
    flag::testing::pin("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", true);
    connection c(10);
    auto& options = c.branch().child_node("");
    // Every named call on the branch root is answered here: 1 when the argument's "want" is "yes",
    // otherwise 0, delivered through the receiver the call was given.
    options.on_call = [](const test_support::state_tree_node::named_call& call, const pelk_abi::value_receiver* t,
                         void* r) {
        veskjson::element answer;
        answer.set_int() = call.argument.get_string_at("want") == "yes" ? 1 : 0;
        t->deliver(r, &plugin::element_reader_table, &answer);
    };
    // The counters are read before and after, so only their differences count, whatever earlier
    // tests added.
    auto counts = [] {
        return std::vector<uint32_t>{metric_count("optimize.resolution", 7, 1), metric_count("optimize.resolution", 7, 3),
                                     metric_count("optimize.resolution", 7, 4)};
    };
    const auto before = counts();
    veskjson::element no, yes;
    no.set_object()["want"].set_string() = "no";
    yes.set_object()["want"].set_string() = "yes";
    // The viewer answers 0 to "no", and the check returns that 0 as its own result.
    auto changed = options.request("change_resolution.check", no);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed.get().to_javascript_string(), "0");
    (void)options.request("change_resolution.check", yes);
    (void)options.request("query_resolutions.check", yes);
    // Across the three requests each of the three counters moves by exactly one.
    const auto after = counts();
    EXPECT_EQ(after[0] - before[0], 1u);
    EXPECT_EQ(after[1] - before[1], 1u);
    EXPECT_EQ(after[2] - before[2], 1u);
    // Each ".check" request reaches the viewer under the same name ending in ".remote", in the
    // order asked.
    std::vector<std::string> asked;
    for (const auto& call : options.calls()) asked.push_back(call.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"change_resolution.remote", "change_resolution.remote",
                                               "query_resolutions.remote"}));
    flag::testing::unpin("2022-10-24 VAVUVAZEV-6145 change remote resolution v4");
}

} // namespace
} // namespace channel_test
