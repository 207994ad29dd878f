// The stream runner: its settings ioctls and their publication, the encoder's
// callbacks, control and clipboard under their policies, the consent dialog
// and the link-down lock.

#include "tests/plugins/desktop_stream/stream_fixture.h"
#include "KAVU/encoder_ifc.h"
#include "tests/KAVU/encoder_fixture.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

namespace stream_test {
namespace {

// Pinned on, req_control returns before the user answers and the answer is applied later; pinned
// off, the ioctl waits for the answer, as the two consent tests show.
const char* const control_fut_flag = "2024-02-10 VAVUVAZEV-6540 handle desktop control request in fut";

// A started stream on a fresh connection.
struct started : sharing {
    // The stream id is read from the branch's "last" text after its 10-character prefix, so
    // "stream.id_1" gives 1.
    explicit started(const std::function<void(connection&)>& before = {}) : sharing(10, before) {
        EXPECT_TRUE(desktop::start_streaming(c->desktop(), {}));
        id = std::stoi(c->branch().text("last").substr(10));
    }
    test_support::state_tree_node& stream() { return node(id); }
    veskjson::element options() {
        veskjson::element o;
        stream().read("options", o);
        return o;
    }
    // A text as it is, a number in decimal.
    std::string option(const std::string& key) {
        const veskjson::element all = options();
        const veskjson::element* e = all.find(key);
        std::string text;
        if (!e) return "(none)";
        if (e->get_string(text)) return text;
        return e->to_javascript_string();
    }
    // The runner also takes the encoder's callbacks; the tests call them here as the encoder
    // would.
    kavu::encoder_ifc::transport& encoder_side() {
        return *dynamic_cast<kavu::encoder_ifc::transport*>(runner().get());
    }
    int32_t id = 0;
};

// Booleans become 1 only on the exact text "true"; an unknown driver number gives "auto", a
// non-numeric monitor 0, and a window id beyond 32 bits is kept. A region with a size or position
// out of range, or with missing fields, is logged and published as all zeros; an unknown ioctl is
// logged and select_monitor keeps its default of -1.
TEST(desktop_stream_runner, settings_ioctls_as_one_table) {
    struct setting_case {
        std::string name, input, key, want;
        std::string log = {};
    };
    const std::vector<setting_case> cases{
        {"control_keyboard", "True", "control_keyboard", "0"},
        {"control_keyboard", "true", "control_keyboard", "1"},
        {"use_win95power", "false", "use_win95power", "0"},
        {"desktop_driver", "9", "desktop_driver", "auto"},
        {"desktop_driver", "poll", "desktop_driver", "poll"},
        {"select_monitor", "2", "select_monitor", "2"},
        {"select_monitor", "two", "select_monitor", "0"},
        {"select_window", "12345678901", "select_window", "12345678901"},
        {"whiteboard_file", "/tmp/p.png", "whiteboard_file", "/tmp/p.png"},
        {"black_timeout", "30", "black_timeout", "30"},
        {"select_region", "x=-10&y=0&w=800&h=600", "select_region", "x=-10&y=0&w=800&h=600"},
        {"select_region", "x=0&y=0&w=40000&h=600", "select_region", "x=0&y=0&w=0&h=0",
         "stream_runner: invalid format x=0&y=0&w=40000&h=600 - size"},
        {"select_region", "x=40000&y=0&w=1&h=1", "select_region", "x=0&y=0&w=0&h=0",
         "stream_runner: invalid format x=40000&y=0&w=1&h=1 - pos"},
        {"select_region", "x=1&y=2", "select_region", "x=0&y=0&w=0&h=0", "stream_runner: invalid format x=1&y=2"},
        {"frobnicate", "1", "select_monitor", "-1", "stream_runner: unknown ioctl frobnicate"},
    };
    for (const auto& k : cases) {
        started s;
        // Each of these ioctls answers with empty text, whatever the outcome; the result shows
        // only in the published options and the log.
        EXPECT_EQ(s.runner()->ioctl(k.name, k.input), "");
        EXPECT_EQ(s.option(k.key), k.want) << k.name << "=" << k.input;
        if (!k.log.empty()) {
            EXPECT_TRUE(logged(k.log)) << k.log;
        }
    }
}

TEST(desktop_stream_runner, encoder_callbacks_reach_the_peer_and_the_node) {
    started s;
    auto& side = s.encoder_side();

    // A pause publishes a non-text "pause" value (its text reads empty); pause(-1) removes it and
    // sends the peer one remote_stream_play.
    side.pause(3);
    EXPECT_EQ(s.stream().text("pause"), "");
    veskjson::element paused;
    EXPECT_TRUE(s.stream().read("pause", paused));
    // The encoder may report local activity in between: count, not last.
    const auto plays = [&] {
        const auto names = command_names(*s);
        return std::count(names.begin(), names.end(), "remote_stream_play");
    };
    const auto plays_before = plays();
    side.pause(-1);
    EXPECT_FALSE(s.stream().read("pause", paused));
    EXPECT_EQ(plays(), plays_before + 1);

    // A black screen the platform cannot show: the encoder ends it with 0, the
    // peer hears so, and the text is cleared and republished.
    s.runner()->ioctl("black_screen", "on");
    EXPECT_TRUE(eventually([&] { return last_command(*s, "res_black_screen") && s.option("black_screen") == "0"; }));
    auto res = last_command(*s, "res_black_screen")->rest;
    int64_t v = -1;
    pelk::netbuf_pop_int64(res, v);
    EXPECT_EQ(v, 0);
    uint64_t code = 5;
    side.black_screen_end(&code);
    res = last_command(*s, "res_black_screen")->rest;
    pelk::netbuf_pop_int64(res, v);
    EXPECT_EQ(v, 5);

    // Method 1 is reported with the name "Polling", 9 with an empty name; the method was pushed
    // before the name, so the name pops first.
    for (const auto& [method, text] : std::vector<std::pair<int32_t, std::string>>{{1, "Polling"}, {9, ""}}) {
        side.desktop_driver(method);
        auto up = last_command(*s, "desktop_driver_up")->rest;
        std::string got;
        pelk::netbuf_pop_string(up, got);
        int64_t m = -1;
        pelk::netbuf_pop_int64(up, m);
        EXPECT_EQ(got, text);
        EXPECT_EQ(m, method);
    }

    side.elevated();
    const size_t after_first = command_names(*s).size();
    // A second elevation report sends nothing more to the peer.
    side.elevated();
    EXPECT_EQ(command_names(*s).size(), after_first);

    side.user_active(false);
    EXPECT_EQ(command_names(*s).back(), "local_user_pasive");

    // Keyboard control without mouse control is no "control".
    s.runner()->settings = {{"control", "true"}, {"x", "1"}};
    s.runner()->ioctl("control_keyboard", "true");
    std::map<std::string, std::string> got;
    s.runner()->get_settings(got);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"x", "1"}}));
}

TEST(desktop_stream_runner, control_and_clipboard_follow_their_policies) {
    {
        // Without a control policy the control ioctl is refused: the peer hears
        // remote_control_disable, keyboard control stays 0 and whiteboards stay accepted; without
        // a clipboard policy clipboard_accept stays 0.
        started s;
        s.runner()->ioctl("control", "true");
        EXPECT_EQ(command_names(*s).back(), "remote_control_disable");
        EXPECT_EQ(s.option("control_keyboard"), "0");
        EXPECT_EQ(s.option("accept_whiteboard"), "1");
        s.runner()->ioctl("clipboard", "true");
        EXPECT_EQ(s.option("clipboard_accept"), "0");
    }
    {
        started s([](connection& c) {
            c.session.root.write_text("desktop.stream_control", "true");
            c.session.root.write_text("desktop.clipboard", "true");
        });
        s.runner()->ioctl("control", "true");
        // Sent after the settings are published; the encoder may report
        // local activity after it.
        EXPECT_TRUE(eventually([&] {
            const auto names = command_names(*s);
            return std::find(names.begin(), names.end(), "remote_control_enable") != names.end();
        }));
        // With both policies, control turns the mouse on and stops accepting whiteboards.
        EXPECT_EQ(s.option("control_mouse"), "1");
        EXPECT_EQ(s.option("accept_whiteboard"), "0");
        // The GUI's clipboard request tells the peer only on a change.
        s.stream().request("clipboard", [] {
            veskjson::element e;
            e.set_string() = "false";
            return e;
        }());
        EXPECT_EQ(s.option("clipboard_accept"), "0");
    }
}

// The driver is stuck for 3 s inside one key injection (a desktop that
// does not answer): the local side's withdrawal of control returns at once,
// and so does the host's delivery of the viewer's next bytes while it runs.
TEST(desktop_stream_runner, a_driver_stuck_in_a_key_holds_up_neither_a_withdrawal_nor_the_host) {
    using encoder_test::client_msg;
    started s([](connection& c) { c.session.root.write_text("desktop.stream_control", "true"); });
    s.runner()->ioctl("control", "true");
    ASSERT_EQ(s.option("control_keyboard"), "1");
    const auto deliver = [&](client_msg& m) {
        netbuf bytes = m.take();
        s.runner()->received(bytes);
    };
    const auto driver = [] {
        std::lock_guard l(scripted_drivers::all().mutex);
        return scripted_drivers::all().made.back();
    };
    // The viewer's handshake in one go: protocol version, chosen security type, ClientInit,
    // encodings and an update request for a 64x48 area.
    deliver(client_msg().version("RFB 003.008\n").u8(1).u8(1).encodings({16}).request({0, 0, 64, 48}, 0));
    // Input counts once the first update is on its way: the version, the
    // security type and result, ServerInit with its name, an update.
    const auto streamed = [&] {
        std::string bytes;
        for (auto& p : sent_packets(*s))
            if (!p.command) bytes += p.rest.to_string();
        return bytes;
    };
    // 42 bytes are the server's 12-byte version, the 2-byte security type list, the 4-byte
    // security result and ServerInit's 24 fixed bytes, whose last 4 (bytes 38 to 41) are the
    // big-endian name length.
    ASSERT_TRUE(eventually([&] { return streamed().size() >= 42; }));
    const std::string init = streamed();
    const size_t name_len = (size_t(uint8_t(init[38])) << 24) | (size_t(uint8_t(init[39])) << 16) |
                            (size_t(uint8_t(init[40])) << 8) | uint8_t(init[41]);
    // Then the name and the first 4 bytes of the update; only after that does a key event reach
    // the driver.
    ASSERT_TRUE(eventually([&] { return streamed().size() >= 42 + name_len + 4; }));
    driver()->stall_next_key(3000);
    deliver(client_msg().key(true, 'a').key(false, 'a'));
    // Waits until the driver is inside the stalled key before timing anything.
    ASSERT_TRUE(eventually([&] {
        const auto calls = scripted_drivers::latest_calls();
        return std::find(calls.begin(), calls.end(), "key_stall") != calls.end();
    }));

    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    auto withdrawal = std::async(std::launch::async, [&] {
        const auto t = clock::now();
        s.runner()->ioctl("control", "false");
        return clock::now() - t;
    });
    // Lets the withdrawal start on its own thread before the next bytes arrive, so both overlap
    // the 3000 ms stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = clock::now();
    deliver(client_msg().key(true, 'b').key(false, 'b'));
    const auto delivered = clock::now() - asked;
    // Both must return within 500 ms while the driver is still stuck.
    EXPECT_LT(ms(delivered), 500);
    EXPECT_LT(ms(withdrawal.get()), 500);
    // The stuck key was the one on its way; nothing after the withdrawal
    // reaches the driver but the release of what the viewer held.
    EXPECT_TRUE(eventually([&] { return driver()->keys().size() >= 2; }));
    // Waits a little longer, so a key that arrives late would still show up in the list below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    using key = test_support::scripted_desktop_driver::key_record;
    // Only the press and release of 'a' reach the driver; the 'b' sent after the withdrawal never
    // does.
    EXPECT_EQ(driver()->keys(), (std::vector<key>{{true, 0, 'a'}, {false, 0, 'a'}}));
}

TEST(desktop_stream_runner, administrative_requests_are_refused) {
    started s;
    // Administrative ioctls answer empty text; req_reboot is logged as refused because the runner
    // is not admin.
    EXPECT_EQ(s.runner()->ioctl("req_reboot", "x"), "");
    EXPECT_TRUE(logged("stream_runner: error calling req_reboot: not admin"));
    EXPECT_EQ(s.runner()->ioctl("proxy_reboot_init", ""), "");
}

using test_support::dialog_responder;

TEST(desktop_stream_runner, consent_with_the_asynchronous_answer) {
    flag::testing::pin(control_fut_flag, true);
    dialog_responder dialogs;
    {
        started s([&](connection& c) {
            c.session.root.write_text("desktop.stream_control", "true");
            dialogs.attach(c.branch());
        });
        // The second req_control while the first dialog is open is logged and opens no new dialog.
        s.runner()->ioctl("req_control", "");
        s.runner()->ioctl("req_control", "");
        EXPECT_EQ(dialogs.dialogs(), 1u);
        EXPECT_TRUE(logged("stream_runner: already requesting control ..."));
        EXPECT_EQ(dialogs.texts()[0], "req_control:Operator would like to remotely control your keyboard and mouse.");

        // Only the exact text "ok" grants control; "OK" gives result 0 and keyboard control stays
        // 0.
        dialogs.answer("OK");  // not "ok"
        EXPECT_TRUE(eventually([] { return logged("control request: result: 0"); }));
        EXPECT_EQ(s.option("control_keyboard"), "0");

        // A failed answer ends the request too.
        s.runner()->ioctl("req_control_f12", "");
        ASSERT_EQ(dialogs.dialogs(), 2u);
        // A failed answer clears the pending request, so the next req_control opens a third
        // dialog.
        dialogs.answer("", true);
        dialogs.wait_delivered();
        s.runner()->ioctl("req_control", "");
        ASSERT_TRUE(eventually([&] { return dialogs.dialogs() == 3u; }));
        dialogs.answer("ok");
        EXPECT_TRUE(eventually([&] { return s.option("control_keyboard") == "1"; }));
        // Sent after the settings are published; the encoder may report
        // local activity after it.
        EXPECT_TRUE(eventually([&] {
            const auto names = command_names(*s);
            return std::find(names.begin(), names.end(), "remote_control_enable") != names.end();
        }));

        // A runner gone while its dialog is open.
        s.runner()->ioctl("req_control", "");
        ASSERT_EQ(dialogs.dialogs(), 4u);
    }
    dialogs.answer("ok");
    dialogs.wait_delivered();
    EXPECT_TRUE(logged("control request: runner already gone"));
    EXPECT_TRUE(logged("stream_runner: release while inside requesting ..."));
    flag::testing::unpin(control_fut_flag);
}

TEST(desktop_stream_runner, consent_waits_for_the_answer_without_the_flag) {
    flag::testing::pin(control_fut_flag, false);
    dialog_responder dialogs;
    // Scripted to answer "ok" by itself, so the waiting ioctl below can return.
    dialogs.script_action("req_control", "ok");  // answered on the responder's thread
    started s([&](connection& c) {
        c.session.root.write_text("desktop.stream_control", "true");
        dialogs.attach(c.branch());
    });
    s.runner()->ioctl("req_control", "");
    EXPECT_EQ(dialogs.dialogs(), 1u);
    // Without the flag the ioctl returns only after the answer, so keyboard control is already on
    // here.
    EXPECT_EQ(s.option("control_keyboard"), "1");
    flag::testing::unpin(control_fut_flag);
}

TEST(desktop_stream_runner, lock_arguments_follow_the_session_id) {
    ::unsetenv("XDG_SESSION_ID");
    // The session id is added only when asked for and XDG_SESSION_ID is set; otherwise just
    // "lock-session".
    EXPECT_EQ(desktop::lock_arguments(true), std::vector<std::string>{"lock-session"});
    ::setenv("XDG_SESSION_ID", "c7", 1);
    EXPECT_EQ(desktop::lock_arguments(true), (std::vector<std::string>{"lock-session", "c7"}));
    EXPECT_EQ(desktop::lock_arguments(false), std::vector<std::string>{"lock-session"});
    ::unsetenv("XDG_SESSION_ID");
}

// The lock program records its arguments and fails, as no logind runs here.
TEST(desktop_stream_runner, link_down_locks_once_per_transition) {
    test_support::temp_dir dir;
    const auto program = dir.path() / "lock";
    const auto record = dir.path() / "calls";
    {
        std::ofstream out(program);
        // The script appends its arguments to the record file and exits 1, so each lock is both
        // counted and logged as a failure.
        out << "#!/bin/sh\necho \"$@\" >> " << record.string() << "\nexit 1\n";
    }
    // Owner-only permissions with execute, so the runner can start the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Keeps the previous program to restore at the end, so later tests do not run this script.
    const std::string old = desktop::set_lock_program(program.string());
    auto lines = [&] {
        std::ifstream in(record);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    ::setenv("XDG_SESSION_ID", "c7", 1);
    {
        started s([](connection& c) { c.session.root.write_text("desktop.lock_no_net", "true"); });
        // Two locks for up, down, down, "", down: a repeated "down" does not lock again, and the
        // empty status in between lets the last "down" lock once more.
        for (const char* status : {"up", "down", "down", "", "down"}) s->session.root.write_text("connection.status", status);
        EXPECT_TRUE(eventually([&] { return lines().size() == 2u; }));
        EXPECT_EQ(lines(), (std::vector<std::string>{"lock-session c7", "lock-session c7"}));
        EXPECT_TRUE(eventually([] { return logged_count("lock computer: invalid return code: 1") == 2; }));
        EXPECT_TRUE(logged("streaming: connection status changed: down"));
    }
    std::filesystem::remove(record);
    {
        // Without desktop.lock_no_net the change to "down" is logged but nothing is locked.
        started s;
        s->session.root.write_text("connection.status", "down");
        EXPECT_TRUE(logged("streaming: connection status changed: down"));
        EXPECT_TRUE(lines().empty());
    }
    ::unsetenv("XDG_SESSION_ID");
    desktop::set_lock_program(old);
}

} // namespace
} // namespace stream_test
