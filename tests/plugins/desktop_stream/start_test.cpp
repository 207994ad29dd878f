// Starting to share on a desktop socket: the policy, what the peer is told
// and in which order, the stream ids, the runner's initial settings and the
// host's event; the runner is real, over the scripted desktop driver.

#include "tests/plugins/desktop_stream/stream_fixture.h"
#include "tests/support/xvfb.h"

#include <cstdlib>

namespace stream_test {
namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new runtime_environment);

const char* const names_flag = "2022-10-24 VAVUVAZEV-6145 change remote resolution v4";

// Records the host events of one name.
class event_recorder final : public plugin_abi::callback_ifc {
public:
    void add_ref() override {}
    void release() override {}
    int32_t call(const pelk_abi::string_reader* table, const void* name, void* payload) override {
        std::lock_guard l(mutex);
        events.emplace_back(plugin::string_from_host(table, name), netbuf(payload, true).to_string());
        return 0;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

int64_t pop64(netbuf& b) {
    int64_t v = 0;
    pelk::netbuf_pop_int64(b, v);
    return v;
}
int32_t pop32(netbuf& b) {
    int32_t v = 0;
    pelk::netbuf_pop_int32(b, v);
    return v;
}
uint32_t popu32(netbuf& b) {
    uint32_t v = 0;
    pelk::netbuf_pop_uint32(b, v);
    return v;
}
std::string pops(netbuf& b) {
    std::string v;
    pelk::netbuf_pop_string(b, v);
    return v;
}

TEST(desktop_streaming_start, refused_unless_the_policy_is_exactly_true) {
    for (const char* value : {"", "True", "1"}) {
        sharing s(10, [&](connection& c) {
            if (*value) c.session.root.write_text("desktop.stream", value);
            else c.session.root.write("desktop.stream", {});
        });
        EXPECT_FALSE(desktop::start_streaming(s->desktop(), {{"control", "true"}})) << value;
        EXPECT_TRUE(logged("desktop: streaming is disabled")) << value;
        EXPECT_TRUE(s->socket.sent().empty()) << value;
        EXPECT_FALSE(s.runner()) << value;
    }
}

// Two monitors side by side on a private X server; names on.
TEST(desktop_streaming_start, tells_the_peer_and_starts_the_encoder) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb x({"3200x1080x24"});
    ASSERT_FALSE(x.display().empty());
    test_support::randr_monitors screens(x.display(), {{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1280, 1024}});
    ASSERT_TRUE(screens.ok());
    test_support::display_env env(x.display());
    flag::testing::pin(names_flag, true);
    event_recorder events;
    const std::string event_name = "s1.desktop.stream";
    sharing s(
        10, [&](connection& c) { c.host.register_callback(&plugin::string_reader_table, &event_name, &events, 1); },
        "s1");
    const string_map options{{"best_quality", "true"}, {"control", "true"}};
    ASSERT_TRUE(desktop::start_streaming(s->desktop(), options));
    flag::testing::unpin(names_flag);

    // The announcements precede the runner's own commands.
    const auto names = command_names(*s);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"my_monitors", "res_black_screen", "display_desktop", "remote_control_disable"}));
    EXPECT_TRUE(logged("desktop: sending 2 monitors"));
    EXPECT_TRUE(logged("optimize_resolution: query_all_monitor_resoltuions failed - call not supported on linux"));

    auto monitors = last_command(*s, "my_monitors")->rest;
    // Popped in reverse: the indexes, then entries from last to first, then names.
    EXPECT_EQ(popu32(monitors), 2u);
    EXPECT_EQ(pop32(monitors), 0);
    EXPECT_EQ(pop32(monitors), 1);
    EXPECT_EQ(popu32(monitors), 2u);
    const std::vector<std::array<int64_t, 5>> entries{{1, 0, 1920, 3200, 1024}, {0, 0, 0, 1920, 1080}};
    for (const auto& e : entries) {
        const int64_t bottom = pop64(monitors), right = pop64(monitors), left = pop64(monitors), top = pop64(monitors);
        EXPECT_EQ((std::array<int64_t, 5>{pop32(monitors), top, left, right, bottom}), e);
    }
    EXPECT_EQ(popu32(monitors), 2u);
    EXPECT_EQ(pops(monitors), "0");  // names of the display's monitors, first to last
    EXPECT_EQ(pops(monitors), "1");
    EXPECT_EQ(monitors.size(), 0u);

    auto black = last_command(*s, "res_black_screen")->rest;
    EXPECT_EQ(pop32(black), 0);
    auto display = last_command(*s, "display_desktop")->rest;
    EXPECT_EQ(pop32(display), 1);  // best quality
    const int32_t id = pop32(display);
    EXPECT_EQ(id % 2, 1);  // the sharer's side flag is clear
    EXPECT_TRUE(logged("desktop: rfb stream:" + std::to_string(id)));

    // The encoder's protocol version leaves as stream data of that id.
    ASSERT_TRUE(eventually([&] {
        for (auto& p : sent_packets(*s))
            if (!p.command && p.stream == id) return true;
        return false;
    }));
    for (auto& p : sent_packets(*s))
        if (!p.command && p.stream == id) {
            EXPECT_EQ(p.rest.to_string().substr(0, 8), "RFB 003.");
            break;
        }

    // Initial settings, with "control" refused by the missing control policy.
    veskjson::element published;
    ASSERT_TRUE(s->branch().child_node("stream.id_" + s->branch().text("last").substr(10)).read("options", published));
    int64_t v = -1;
    ASSERT_TRUE(published.find("disable_background")->get_int(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(published.find("control_keyboard")->get_int(v));
    EXPECT_EQ(v, 0);

    // The host event: pairs in key order, their count, "stream".
    s->host.drain_events();
    std::lock_guard l(events.mutex);
    ASSERT_EQ(events.events.size(), 1u);
    netbuf event(events.events[0].second);
    EXPECT_EQ(pops(event), "stream");
    EXPECT_EQ(popu32(event), 2u);
    EXPECT_EQ(pops(event), "true");
    EXPECT_EQ(pops(event), "control");
    EXPECT_EQ(pops(event), "true");
    EXPECT_EQ(pops(event), "best_quality");
    // The socket's own copy of the event found the stream running.
    EXPECT_TRUE(logged("desktop: already streaming"));
}

TEST(desktop_streaming_start, a_second_start_sends_nothing) {
    sharing s;
    ASSERT_TRUE(desktop::start_streaming(s->desktop(), {}));
    auto first = s.runner();
    // The encoder's own commands may come meanwhile; the start's may not.
    auto announcements = [&] {
        const auto names = command_names(*s);
        return std::count_if(names.begin(), names.end(), [](const std::string& n) {
            return n == "my_monitors" || n == "res_black_screen" || n == "display_desktop";
        });
    };
    EXPECT_EQ(announcements(), 3);
    EXPECT_FALSE(desktop::start_streaming(s->desktop(), {}));
    EXPECT_EQ(announcements(), 3);
    EXPECT_TRUE(logged("desktop: already streaming"));
    EXPECT_EQ(s.runner().get(), first.get());
    EXPECT_TRUE(logged("desktop: sending 0 monitors"));
}

TEST(desktop_streaming_start, a_viewing_socket_closes_its_view_first) {
    sharing s;
    auto view = pelk::make_refc<recording_runner>();
    s->desktop().add_runner(7, pelk::refc_obj<desktop::sink>(view));
    s->desktop().set_view_runner_id(7);
    ASSERT_TRUE(desktop::start_streaming(s->desktop(), {}));
    EXPECT_EQ(view->closes, 1);
    EXPECT_FALSE(s->desktop().find_runner(7, false));
}

TEST(desktop_streaming_start, a_version_1_peer_gets_the_bare_announcement) {
    sharing s(1);
    ASSERT_TRUE(desktop::start_streaming(s->desktop(), {}));
    EXPECT_TRUE(s->desktop().find_runner(1, false));  // no counter without RFB
    const auto forwarded = s->session.forwarded();
    EXPECT_TRUE(std::any_of(forwarded.begin(), forwarded.end(),
                            [](const std::string& f) { return f.find("display_desktop") != std::string::npos; }));
    EXPECT_TRUE(std::none_of(forwarded.begin(), forwarded.end(),
                             [](const std::string& f) { return f.find("res_black_screen") != std::string::npos; }));
    // Stream data goes untagged.
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : s->socket.sent())
            if (p.rfind("RFB 003.", 0) == 0) return true;
        return false;
    }));
}

TEST(desktop_streaming_start, background_setting_from_the_root) {
    for (const char* leave : {"true", "yes", ""}) {
        sharing s(10, [&](connection& c) {
            if (*leave) c.session.root.write_text("desktop.leave_background", leave);
        });
        ASSERT_TRUE(desktop::start_streaming(s->desktop(), {}));
        veskjson::element published;
        ASSERT_TRUE(s->branch().child_node("stream.id_" + s->branch().text("last").substr(10)).read("options", published));
        int64_t v = -1;
        ASSERT_TRUE(published.find("disable_background")->get_int(v));
        EXPECT_EQ(v, std::string(leave) == "true" ? 0 : 1) << leave;
    }
}

// Ids are process-wide: this runs in a fresh copy of the test program.
TEST(desktop_streaming_start, ids_in_a_fresh_process) {
    if (std::getenv("STREAM_IDS_CHILD")) {
        {
            sharing a, b;
            EXPECT_TRUE(desktop::start_streaming(a->desktop(), {}));
            EXPECT_TRUE(desktop::start_streaming(b->desktop(), {}));
            EXPECT_EQ(a->branch().text("last"), "stream.id_1");
            EXPECT_EQ(b->branch().text("last"), "stream.id_2");
            EXPECT_TRUE(a->desktop().find_runner(3, false));
            EXPECT_TRUE(b->desktop().find_runner(5, false));
            a->close();
            b->close();
        }
        // Ends before the static records go, while an encoder thread may still log.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const std::string command = "STREAM_IDS_CHILD=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=desktop_streaming_start.ids_in_a_fresh_process >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace stream_test
