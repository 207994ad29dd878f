#pragma once
// A desktop socket that shares through the real encoder over the scripted
// desktop driver, and readers of what it sends to the peer.

#include "KAVU/driver_factory.h"
#include "plugins/desktop/src/stream_runner.h"
#include "plugins/desktop/src/streaming_start.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/scripted_desktop_driver.h"

namespace stream_test {

using namespace channel_test;
using string_map = std::map<std::string, std::string>;

// The drivers the encoders made, latest last.
struct scripted_drivers {
    std::mutex mutex;
    std::vector<pelk::refc_obj<test_support::scripted_desktop_driver>> made;
    static scripted_drivers& all() {
        static scripted_drivers d;
        return d;
    }
    static pelk::refc_obj<kavu::desktop_driver> make(const pelk::scheduler&) {
        auto driver = pelk::make_refc<test_support::scripted_desktop_driver>(64, 48);
        std::lock_guard l(all().mutex);
        all().made.push_back(driver);
        return pelk::refc_obj<kavu::desktop_driver>(driver.get());
    }
    static std::vector<std::string> latest_calls() {
        std::lock_guard l(all().mutex);
        return all().made.empty() ? std::vector<std::string>{} : all().made.back()->calls();
    }
};

// One packet the socket sent: a command (name and the rest of its fields)
// or stream data (its stream id and bytes).
struct sent_packet {
    bool command = false;
    std::string name;
    int32_t stream = -1;
    netbuf rest;
};

inline std::vector<sent_packet> sent_packets(connection& c) {
    std::vector<sent_packet> out;
    for (const auto& bytes : c.socket.sent()) {
        sent_packet p;
        p.rest = netbuf(bytes);
        std::string tag;
        pelk::netbuf_pop_string(p.rest, tag);
        if (tag == "c") {
            p.command = true;
            pelk::netbuf_pop_string(p.rest, p.name);
        } else if (tag == "r") {
            pelk::netbuf_pop_int32(p.rest, p.stream);
        }
        out.push_back(std::move(p));
    }
    return out;
}

inline std::vector<std::string> command_names(connection& c) {
    std::vector<std::string> names;
    for (auto& p : sent_packets(c))
        if (p.command) names.push_back(p.name);
    return names;
}

inline std::optional<sent_packet> last_command(connection& c, const std::string& name) {
    std::optional<sent_packet> found;
    for (auto& p : sent_packets(c))
        if (p.command && p.name == name) found = p;
    return found;
}

// A connection to a version-10 peer whose commands go on the socket, with
// streaming allowed; the runners are gone before the stand-ins go.
struct sharing {
    recorded_services services;  // swapped for the real start below
    std::unique_ptr<connection> c;

    explicit sharing(int32_t version = 10, const std::function<void(connection&)>& before = {},
                     const std::string& name = "") {
        desktop::install_stream_service();
        kavu::detail::set_desktop_driver_factory(&scripted_drivers::make);
        c = std::make_unique<connection>(version, name, [&](connection& k) {
            k.session.root.write_text("desktop.stream", "true");
            if (before) before(k);
        });
        c->channel().init_sent = true;
    }
    ~sharing() {
        c->close();
        EXPECT_TRUE(eventually([] { return desktop::live_stream_runners() == 0; }));
        // An encoder freed on its own thread ends that thread a little later,
        // still logging: wait until the log is quiet for a while.
        for (size_t seen = SIZE_MAX; seen != log_lines().size();) {
            seen = log_lines().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        c.reset();
        // Orders the encoder threads' last log lines before the records go.
        std::lock_guard l(calls().mutex);
    }
    connection& operator*() { return *c; }
    connection* operator->() { return c.get(); }
    pelk::refc_obj<desktop::sink> runner() { return c->desktop().stream_runner(false); }
    test_support::state_tree_node& node(int32_t id) { return c->branch().child_node("stream.id_" + std::to_string(id)); }
};

} // namespace stream_test
