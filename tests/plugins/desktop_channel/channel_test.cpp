// The desktop channel: how commands and stream data are framed and routed
// for each peer version, the stream transports, and the session's messages
// to the host.

#include "tests/plugins/desktop_channel/channel_fixture.h"

namespace channel_test {
namespace {

// Registers the runtime environment with GoogleTest at static initialisation, so it is set up
// before any test here runs; GoogleTest owns the object, and the pointer is kept only so the
// registration expression is evaluated.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new runtime_environment);

// c_tag ends every packet expected straight on the socket, and desktop_target ends every packet
// expected through the host's "fwd_cmd" route, so each expectation shows which route a packet
// took.
const std::string c_tag = bytes({'c', 0x01, 0x01});
const std::string desktop_target = "desktop" + bytes({0x07, 0x01});

// Each case builds a fresh connection for one peer version, sends "PAY" on one stream and compares
// the single socket packet with "PAY" plus the tail. Version 10 gives different tails for stream 3
// and stream 0. Version 5 gets the stream 3 tail only after the announcement, and version 1 gets
// no tail at all.
TEST(desktop_channel, stream_data_framing_follows_the_peer_version) {
    struct framing_case {
        int32_t version;
        bool announce_rfb_virtual;
        int32_t stream;
        std::string tail;  // appended to the payload
    };
    const std::vector<framing_case> cases{
        {10, false, 3, bytes({0x03, 0x01, 0x72, 0x01, 0x01})},
        {10, false, 0, bytes({0x00, 0x72, 0x01, 0x01})},
        {5, false, 3, "rfb" + bytes({0x03, 0x01})},
        // The announcement switches tagging on whatever its flag says.
        {5, true, 3, bytes({0x03, 0x01, 0x72, 0x01, 0x01})},
        {1, false, 3, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        connection c(k.version);
        // The announcement is handed in by the host route, as the dispatcher test does for a peer
        // without RFB, and its flag is false; case 3 still expects the tagged tail.
        if (k.announce_rfb_virtual) c.forwarded(command("handles").b(false).s("rfb_virtual").done());
        // The transport is closed at the end of each iteration, so every case finishes with its
        // transport closed before its connection is destroyed.
        pelk::refc_obj<desktop::kavu_transport> transport(new desktop::kavu_transport(&c.desktop(), k.stream));
        netbuf payload(std::string("PAY"));
        transport->send(payload);
        ASSERT_EQ(c.socket.sent().size(), 1u) << "case " << i;
        EXPECT_EQ(c.socket.sent()[0], "PAY" + k.tail) << "case " << i;
        EXPECT_EQ(payload.to_string(), "PAY");  // the sender's packet is not changed
        // Commands keep the host route before "ready" and with older peers.
        const size_t before = c.session.forwarded().size();
        c.channel().send_text_command("show_desktop");
        // Worked through the table: the version 10 cases add nothing to the host route, while the
        // versions 5 and 1 cases add exactly one forwarded packet.
        EXPECT_EQ(c.session.forwarded().size(), before + (k.version > 9 ? 0 : 1)) << "case " << i;
        transport->closed();
    }
}

// Each case sets init_sent, runs one send and compares the packets it adds on both routes. Version
// 10 before "ready" wraps a flag command as "fwd_cmd" with desktop_target, and after "ready" sends
// it on the socket with c_tag. Version 5 forwards text commands as bare text. Version 1 wraps flag
// commands even after "ready".
TEST(desktop_channel, commands_take_the_route_of_the_peer_version_and_ready) {
    struct route_case {
        int32_t version;
        bool ready_sent;
        std::function<void(desktop::socket_session&)> send;
        std::vector<std::string> forwarded;  // handed to the host's forward
        std::vector<std::string> on_socket;
    };
    // handles_packet is the body that send_flag_command("handles", "clipboard", true) must
    // produce, and pause_2 is the body for stream state 2. Both are compared byte for byte.
    const std::string handles_packet = bytes({0x54}) + "clipboard" + bytes({0x09, 0x01}) + "handles" +
                                       bytes({0x07, 0x01});
    const std::string pause_2 = bytes({0x02, 0x01}) + "remote_stream_pause" + bytes({0x13, 0x01});
    // Shared by three cases, so one call is checked against version 10 before and after "ready",
    // and against version 1.
    auto flag_command = [](desktop::socket_session& s) { s.send_flag_command("handles", "clipboard", true); };
    // The last three version 5 cases show how a stream state is chosen: 2 goes as a wrapped
    // packet, 0 becomes the text "remote_stream_pause", and -7 becomes "remote_stream_play".
    const std::vector<route_case> cases{
        {10, false, flag_command, {"fwd_cmd " + handles_packet + desktop_target}, {}},
        {10, true, flag_command, {}, {handles_packet + c_tag}},
        {10, true, [](auto& s) { s.send_text_command("remote_stream_play"); }, {},
         {"remote_stream_play" + bytes({0x12, 0x01}) + c_tag}},
        {5, true, [](auto& s) { s.send_text_command("remote_stream_play"); }, {"remote_stream_play"}, {}},
        {1, true, flag_command, {"fwd_cmd " + handles_packet + desktop_target}, {}},
        // A pause code goes as one packet and no text command.
        {10, true, [](auto& s) { s.send_stream_state(2); }, {}, {pause_2 + c_tag}},
        {5, true, [](auto& s) { s.send_stream_state(2); }, {"fwd_cmd " + pause_2 + desktop_target}, {}},
        {5, true, [](auto& s) { s.send_stream_state(0); }, {"remote_stream_pause"}, {}},
        {5, true, [](auto& s) { s.send_stream_state(-7); }, {"remote_stream_play"}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        connection c(k.version);
        c.channel().init_sent = k.ready_sent;
        // Construction already forwards the init data, which ends with the "ready" packet.
        // Counting here keeps that data out of the comparison, so only the case's own send is
        // checked.
        const size_t init_data = c.session.forwarded().size();
        k.send(c.channel());
        const auto all = c.session.forwarded();
        // The cast turns the unsigned count into the signed type that iterator arithmetic takes.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(init_data), all.end()), k.forwarded)
            << "case " << i;
        EXPECT_EQ(c.socket.sent(), k.on_socket) << "case " << i;
    }
}

TEST(desktop_channel, a_tagged_command_reaches_the_dispatcher_and_version_1_data_is_stream_0) {
    connection c(10);
    // A version 10 peer tags its socket packets, so this command is parsed and dispatched. That
    // sets whiteboard module version 2 and writes the "cmd" log line.
    c.command_on_socket(command("module_whiteboard_new_2").done());
    EXPECT_EQ(c.desktop().whiteboard_module_version(), 2);
    EXPECT_TRUE(logged("handle_cmds: cmd module_whiteboard_new_2"));
    // Any other tag is dropped.
    netbuf other = command("module_whiteboard_new").done();
    // Pushing "x" after the finished command changes the packet's trailing tag. The version stays
    // 2 instead of becoming 1, which shows module_whiteboard_new never reached the dispatcher.
    pelk::netbuf_push_string(other, "x");
    c.sink->data(other.handle());
    EXPECT_EQ(c.desktop().whiteboard_module_version(), 2);

    connection old(1);
    auto runner = pelk::make_refc<recording_runner>();
    // Data from a version 1 peer goes to runner 0 with no parsing, so a recorder under id 0
    // captures the bytes unchanged.
    old.desktop().add_runner(0, pelk::refc_obj<desktop::sink>(runner));
    netbuf raw(std::string("r\x01\x01"));  // looks tagged, but a version 1 peer tags nothing
    old.sink->data(raw.handle());
    EXPECT_EQ(runner->packets, std::vector<std::string>{"r\x01\x01"});
}

// The forward transport on stream 3 and the reverse transport on stream 4 are each bound to the
// session's recorder through rec().init. Each counts in desktop_kavu_trans while alive, and the
// count is checked again after the inner scope releases both.
TEST(desktop_channel, transports_close_once_and_record_by_direction) {
    connection c(10);
    c.channel().init_sent = true;
    auto runner = pelk::make_refc<recording_runner>();
    c.desktop().add_runner(3, pelk::refc_obj<desktop::sink>(runner));
    {
        pelk::refc_obj<desktop::kavu_transport_rec_fwd> fwd(new desktop::kavu_transport_rec_fwd(&c.desktop(), 3));
        fwd->rec().init(&c.session);
        pelk::refc_obj<desktop::kavu_transport_rec_rev> rev(new desktop::kavu_transport_rec_rev(&c.desktop(), 4));
        rev->rec().init(&c.session);
        EXPECT_EQ(plugin::count_of(counter::desktop_kavu_trans), 2);

        netbuf sent(std::string("OUT"));
        fwd->send(sent);
        netbuf seen(std::string("IN"));
        rev->record(seen);
        fwd->record(seen);  // the forward variant records what it sends only
        // The records come in call order: the forward send, then the reverse record. Each record
        // only starts with its payload, so only that prefix is compared.
        const auto records = c.session.sent_data();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].name, "rec.data");
        EXPECT_EQ(records[0].bytes.substr(0, 3), "OUT");
        EXPECT_EQ(records[1].bytes.substr(0, 2), "IN");
        ASSERT_EQ(c.socket.sent().size(), 1u);
        // The recorded send still goes to the peer, framed with the same stream 3 tail as the
        // first test's version 10 case.
        EXPECT_EQ(c.socket.sent()[0], "OUT" + bytes({0x03, 0x01, 0x72, 0x01, 0x01}));

        // The first close takes the runner out and tells the peer; later ones do nothing.
        fwd->closed();
        fwd->closed();
        EXPECT_FALSE(c.desktop().find_runner(3, false));
        // closed_3 is the close notice expected after stream 3's transport closes. Like commands
        // after "ready", it goes on the socket ending in c_tag.
        const std::string closed_3 = bytes({0x03, 0x01}) + "desk_connection_closed_0" + bytes({0x18, 0x01}) + c_tag;
        // Exactly two socket packets, the earlier data and one notice, show that the second
        // closed() sent nothing.
        EXPECT_EQ(c.socket.sent(), (std::vector<std::string>{c.socket.sent()[0], closed_3}));
        // Closed: nothing more is recorded or sent.
        EXPECT_THROW(fwd->send(sent), pelk::exception);
        rev->closed();
        rev->record(seen);
        EXPECT_EQ(c.session.sent_data().size(), 2u);
        EXPECT_EQ(runner->closes, 0);  // the transport's close does not close the runner
    }
    // Both refc_obj handles went out of scope with the block, so the live-transport counter is
    // back to zero.
    EXPECT_EQ(plugin::count_of(counter::desktop_kavu_trans), 0);
}

TEST(desktop_channel, a_refused_send_fails_stream_data_but_not_commands) {
    // The host refuses everything: the init data still goes out whole.
    connection c(10, "", [](connection& k) {
        k.session.forward_result = 1;
        k.socket.result = 1;
    });
    const auto init = c.session.forwarded();
    ASSERT_FALSE(init.empty());
    EXPECT_EQ(init.back(), "fwd_cmd ready" + bytes({0x05, 0x01}) + desktop_target);
    EXPECT_NO_THROW(c.channel().send_text_command("show_desktop"));
    // The socket still records the refused show_desktop packet, and no exception escaped. A
    // refused stream data send, by contrast, throws.
    EXPECT_EQ(c.socket.sent().size(), 1u);
    pelk::refc_obj<desktop::kavu_transport> t(new desktop::kavu_transport(&c.desktop(), 1));
    netbuf data(std::string("D"));
    EXPECT_THROW(t->send(data), pelk::exception);
    t->closed();
}

// Three set_clipboard calls give two socket packets and two host messages, "enabled clipboard."
// and "disabled clipboard.". viewer_clipboard_used stays true after the later calls turn the
// clipboard off.
TEST(desktop_channel, clipboard_use_is_sticky_and_messages_reach_the_host) {
    connection c(10);
    c.channel().init_sent = true;
    c.channel().set_clipboard(true, true, true);
    c.channel().set_clipboard(true, false, true);
    c.channel().set_clipboard(false, false, false);
    EXPECT_TRUE(c.channel().viewer_clipboard_used);
    EXPECT_FALSE(c.channel().sharer_clipboard_used);
    // enabled, from_viewer, "clipboard"; the unannounced change sends nothing.
    const std::string on = bytes({0x54, 0x54}) + "clipboard" + bytes({0x09, 0x01}) + c_tag;
    ASSERT_EQ(c.socket.sent().size(), 2u);
    EXPECT_EQ(c.socket.sent()[0], on);
    // report_control(true) reaches the host as "0,1,0". show_host_message adds header "simple",
    // and every text message is marked for translation.
    c.channel().report_control(true);
    c.channel().show_host_message("hello");
    const std::vector<std::map<std::string, std::string>> want{
        {{"text", "enabled clipboard."}, {"translate", "true"}},
        {{"text", "disabled clipboard."}, {"translate", "true"}},
        {{"report_control", "0,1,0"}},
        {{"text", "hello"}, {"header", "simple"}, {"translate", "true"}}};
    EXPECT_EQ(c.session.messages(), want);
    // After detach every send is a no-op.
    c.channel().detach();
    c.channel().show_host_message("late");
    c.channel().send_text_command("late");
    EXPECT_EQ(c.session.messages().size(), want.size());
    EXPECT_EQ(c.socket.sent().size(), 2u);
}

// Runs once with the flag pinned off and once pinned on. The title and text come from translations
// keyed "desktop|" plus the source text, and only the pinned form also fills ctx and text_tr.
TEST(desktop_channel, remote_messages_in_both_translation_forms) {
    for (bool context_form : {false, true}) {
        flag::testing::pin("2024-04-26 VAVUVAZEV-6632 disable streaming on wasm", context_form);
        connection c(10);
        c.host.translations["desktop|[]Remote desktop"] = "Remote desktop";
        c.host.translations["desktop|[]hi"] = "Hi";
        c.channel().show_remote_message("[]hi");
        const auto named = c.session.root.calls();
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].name, "message.remote");
        EXPECT_EQ(named[0].flag, 1);
        const auto& a = named[0].argument;
        EXPECT_EQ(a.get_string_at("title"), "Remote desktop");
        EXPECT_EQ(a.get_string_at("text"), "Hi");
        // The context form also carries the context and the source texts.
        EXPECT_EQ(a.get_string_at("ctx"), context_form ? "desktop" : "");
        EXPECT_EQ(a.get_string_at("text_tr"), context_form ? "[]hi" : "");
        // Unpinned inside the loop, so the next iteration and later tests start from the flag's
        // default.
        flag::testing::unpin("2024-04-26 VAVUVAZEV-6632 disable streaming on wasm");
    }
}

TEST(desktop_channel, forwarded_failures_log_the_name_and_size_only) {
    recorded_services services;
    // The admin_mode hook that throws forces the error path of the forward handler. This is where
    // the packet's name and size get logged.
    desktop::services().admin_mode = [](desktop::desktop_socket&, netbuf&) { throw pelk::exception("boom"); };
    connection c(10);
    // The credential packet carries a password field that must not reach the log.
    netbuf creds = command("admin_pwd").s("admin_pwd").s("").b(false).s("s3cret-pw").s("CORP").s("alice").done();
    // The size is read before the move, since creds is moved-from after the call.
    const int32_t size = creds.size();
    c.forwarded(std::move(creds));
    EXPECT_TRUE(logged("fwd_cmd: err: admin_pwd (" + std::to_string(size) + " bytes)"));
    // Every log line is scanned for the password text, not just the error line.
    for (const auto& l : log_lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    // A packet too short for its name.
    c.forwarded(netbuf());
    EXPECT_TRUE(logged("fwd_cmd: err: ? (0 bytes)"));
}

} // namespace
} // namespace channel_test
