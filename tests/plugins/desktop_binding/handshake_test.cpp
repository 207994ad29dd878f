// Two loaded copies of the desktop plug-in talk to each other through the
// stand-in host: the host's forward route and a socket link between them.
// Each scenario runs in a child process: the binding happens once per process.

#include "pelk/packet.h"
#include "tests/support/fake_tick.h"
#include "tests/support/flag_profile.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using test_support::calls;


// Looks the name up in the loaded copy and casts it to the function type the caller gives. A
// missing symbol throws rather than returning null, so a scenario that calls a probe the library
// lacks fails with a message instead of calling through a null pointer.
template <typename Fn>
Fn probe(void* library, const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!fn) throw std::runtime_error(std::string("missing ") + name);
    return fn;
}

// Polls up to 5000 times with a 1 ms sleep between tries, so it waits about five seconds of real
// time at most. It then calls the predicate once more and returns that answer, so a condition that
// turns true during the last sleep still passes.
bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 5000 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ok();
}

// One loaded copy with its host, session and socket.
struct side {
    // The table gets recording hooks tagged with copy_index, the shared netbuf table and timers
    // read from the fake tick, all before the library is opened and loaded against host. host
    // takes table.get() in the initialiser list; that works only because table is declared before
    // host, and members are initialised in declaration order.
    side(const std::string& path, flag::init_item_api* flags, int copy_index) : host(9, table.get(), flags), copy(copy_index) {
        test_support::fill_recording_hooks(table, copy_index);
        test_support::share_netbuf_table(table);
        test_support::serve_timers(table, &test_support::fake_tick::read);
        library = test_support::open_plugin(path);
        loaded = test_support::load_plugin(library, &host);
    }
    // Counts exact matches of line in this copy's own log. It holds the recorder's mutex while
    // reading, because other threads, such as a timer thread, can append to the log at the same
    // time.
    size_t logged(const std::string& line) {
        std::lock_guard lock(calls().mutex);
        size_t n = 0;
        for (const auto& l : calls().copy_log_lines[copy]) n += l == line;
        return n;
    }
    // Reads a key from this side's "desktop" branch. The scenario expects the peer's announced
    // capabilities there, each as the text "true".
    std::string remote(const std::string& key) { return session.root.child_node("desktop").text(key); }
    // Calls this copy's own probe on this side's sink. The scenario expects 0 just after the
    // connected delay, then steps the tick until both sides answer 1.
    int start_state() { return probe<int (*)(plugin_abi::socket_sink*)>(library, "probe_start_state")(sink); }
    // Sums six of the host's live-object counters. After every sink and plugin is closed and
    // released the sum must be 0, so a leak in any one of them shows up as a non-zero total.
    int32_t counter_total() {
        int32_t n = 0;
        for (const char* name : {"restart_enabled_changed_count", "desktop_socket_count", "desktop_socket_options_count",
                                 "desktop_session_count", "desktop_kavu_trans_count", "desktop_kavu_sink_count"})
            n += host.counter(name);
        return n;
    }

    test_support::runtime_table table{24};
    test_support::stand_in_host host;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    plugin_abi::session_plugin_ifc* plugin = nullptr;
    plugin_abi::socket_sink* sink = nullptr;
    void* library = nullptr;
    // Stays -1 unless load_plugin answers; every scenario expects 0.
    int loaded = -1;
    // Index into the recorder's per-copy logs; the same value given to fill_recording_hooks, so
    // logged() reads the lines of this copy only.
    int copy;
};

struct handshake_case {
    int32_t version;       // the version each side's host reports for the peer
    bool forward_route;    // the host carries forwarded commands
};

// Runs one scenario in a forked child and returns the collected failure text, which is empty when
// every check passed. Steps: load both copies, make plugins and sockets, connect both, replay the
// recorded init forwards, link the two sides, then check capabilities, the start, one shared
// stream and that teardown leaves no objects.
std::string run_handshake(const std::string& a_path, const std::string& b_path, handshake_case k) {
    return test_support::failures_in_child([&](std::ostringstream& failures) {
        test_support::fake_tick::start();
        test_support::flag_registry flags_a(false), flags_b(false);
        // Each copy gets its own registry, both with the unlisted profile (false), and a distinct
        // copy index so their logs stay apart.
        side a(a_path, &flags_a.registry, 0), b(b_path, &flags_b.registry, 1);
        CHILD_CHECK_EQ(a.loaded, 0);
        CHILD_CHECK_EQ(b.loaded, 0);
        b.session.root.child_node("desktop");
        b.session.root.write_text("desktop.view", "true");
        probe<void (*)()>(b.library, "probe_stand_in_views")();
        for (side* s : {&a, &b}) {
            // The plugin comes from the factory the copy registered under "desktop". add_ref keeps
            // it alive until the release at teardown. Each side is told the case's peer version
            // before any socket exists.
            s->plugin = s->host.session_plugins["desktop"].factory(&s->session);
            s->plugin->add_ref();
            s->plugin->set_remote_protocol_version(k.version);
        }
        // The host makes both sockets, then links them.
        for (side* s : {&a, &b}) {
            s->sink = s->plugin->new_socket(&s->socket);
            s->sink->add_ref();
        }
        // Wires from's outgoing socket data into to's sink. Only with the forward route does it
        // also pass from's forwarded commands through peer_command into to's forwarded entry. It
        // is called after connected(), so nothing sent during connected() is delivered live.
        auto link = [&](side& from, side& to) {
            from.socket.on_send = [&to](void* handle) { to.sink->data(handle); };
            if (!k.forward_route) return;
            from.session.on_forward = [&to](void* handle) {
                netbuf command = test_support::stand_in_session::peer_command(netbuf(handle, true).to_string());
                to.sink->forwarded(command.handle());
            };
        };
        // Both sides connect while no link exists. Whatever they send then is only recorded in
        // their own session's forwarded list.
        for (side* s : {&a, &b}) s->sink->connected();
        // What each side forwarded while the other did not exist yet arrives now.
        const auto a_init = a.session.forwarded(), b_init = b.session.forwarded();
        // Without the forward route the recorded init is dropped. Neither side then hears the
        // peer's capabilities or "ready", and only the connected delay can start them.
        if (k.forward_route) {
            for (const auto& bytes : a_init) {
                netbuf c = test_support::stand_in_session::peer_command(bytes);
                b.sink->forwarded(c.handle());
            }
            for (const auto& bytes : b_init) {
                netbuf c = test_support::stand_in_session::peer_command(bytes);
                a.sink->forwarded(c.handle());
            }
        }
        link(a, b);
        link(b, a);

        // The init data went by the host route, "ready" last.
        CHILD_CHECK_EQ(a_init.size(), size_t{13});
        // A sent 13 forwards. The last one is compared byte for byte over all 24 bytes of the
        // literal.
        CHILD_CHECK_EQ(a_init.back(), std::string("fwd_cmd ready\x05\x01" "desktop\x07\x01", 24));
        // Nothing went over A's socket during the init; it all went by the host route.
        CHILD_CHECK_EQ(a.socket.sent().size(), size_t{0});
        if (k.forward_route) {
            for (side* s : {&a, &b}) {
                for (const char* key : {"remote.can_handle_clipboard", "remote.can_handle_restart",
                                        "remote.can_handle_F12", "remote.can_handle_unicode",
                                        "remote.can_req_show_control", "remote.can_req_show_hi_color",
                                        "remote.can_desktop_driver"})
                    CHILD_CHECK_EQ(s->remote(key), std::string("true"));
                // "ready" started the connection at once.
                CHILD_CHECK_EQ(s->logged("desktop: connected_and_running"), size_t{1});
            }
        } else {
            // Without a forwarded "ready", A has not started before the delay.
            CHILD_CHECK_EQ(a.logged("desktop: connected_and_running"), size_t{0});
        }
        // Advancing the fake tick by 200 passes the connected delay, so a side that "ready" has
        // not started begins anyway. The count check after the settle loop shows that a side
        // already started by "ready" is not started a second time.
        test_support::fake_tick::advance(200);  // the connected delay: the fall-back start
        CHILD_CHECK_EQ(eventually([&] { return a.logged("desktop: connected_and_running") == 1; }), true);
        CHILD_CHECK_EQ(eventually([&] { return b.logged("desktop: connected_and_running") == 1; }), true);
        // Even after logging the start, A's start state is still 0 here. The loop below steps the
        // tick by 100 up to 100 times, polling up to 20 ms of real time after each step.
        CHILD_CHECK_EQ(a.start_state(), 0);
        // A start from the delay runs on the timer's thread: step on until both settled.
        for (int i = 0; i < 100 && !(a.start_state() == 1 && b.start_state() == 1); ++i) {
            test_support::fake_tick::advance(100);
            for (int w = 0; w < 20 && !(a.start_state() == 1 && b.start_state() == 1); ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        CHILD_CHECK_EQ(a.start_state() == 1 && b.start_state() == 1, true);
        // A 20 ms real sleep gives a late timer thread time to log a second start before the count
        // is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CHILD_CHECK_EQ(a.logged("desktop: connected_and_running"), size_t{1});

        // A stream offered by A is viewed by B, recorded there, and goes when A closes it.
        if (k.forward_route || k.version > 9) {
            // Marks where A's sends stand, so only sends made by the share are scanned.
            const size_t before = a.socket.sent().size();
            // A shares stream 3 with the payload "FRAME". B's probe is read at once, with no
            // waiting, so the bytes must have crossed the on_send link before the share call
            // returned.
            probe<void (*)(plugin_abi::socket_sink*, int32_t, const char*)>(a.library, "probe_share_once")(a.sink, 3,
                                                                                                      "FRAME");
            CHILD_CHECK_EQ(std::string(probe<const char* (*)()>(b.library, "probe_view_bytes")()), std::string("FRAME"));
            // Stream data is tagged with the id once RFB is on.
            const auto sent = a.socket.sent();
            bool tagged = false;
            // Looks among the new sends for one exact 10-byte form that begins with the payload.
            for (size_t i = before; i < sent.size(); ++i)
                tagged = tagged || sent[i] == std::string("FRAME\x03\x01r\x01\x01", 10);
            CHILD_CHECK_EQ(tagged, true);
            size_t recorded = 0;
            // B's session must have handed on exactly one "rec.data" entry, and B's transport sink
            // counter is back to 0.
            for (const auto& r : b.session.sent_data()) recorded += r.name == "rec.data";
            CHILD_CHECK_EQ(recorded, size_t{1});
            CHILD_CHECK_EQ(b.host.counter("desktop_kavu_sink_count"), 0);
        }
        // The hooks are cleared before any close, so sends made while one side closes do not reach
        // the other side's sink as it is being released.
        for (side* s : {&a, &b}) {
            s->socket.on_send = nullptr;
            s->session.on_forward = nullptr;
        }
        for (side* s : {&a, &b}) {
            // The sink is closed and released before its plugin is closed and released. Each
            // release balances the add_ref made at creation.
            s->sink->closed();
            s->sink->release();
            s->plugin->close();
            s->plugin->release();
        }
        // Checks that no object or reference is left on either side.
        for (side* s : {&a, &b}) {
            CHILD_CHECK_EQ(s->counter_total(), 0);
            CHILD_CHECK_EQ(s->session.refs.load(), 0);
            CHILD_CHECK_EQ(s->socket.refs.load(), 0);
        }
        test_support::fake_tick::stop();
    });
}

// Two file copies of the same plug-in in a temp dir. Opening them by different paths gives two
// separately loaded libraries, not one handle opened twice.
TEST(desktop_handshake, two_copies_complete_it_for_each_peer_version) {
    test_support::temp_dir dir;
    const std::string a = (dir.path() / "copy_a.so").string(), b = (dir.path() / "copy_b.so").string();
    std::filesystem::copy_file(PROBE_PLUGIN, a);
    std::filesystem::copy_file(PROBE_PLUGIN, b);
    // Each case runs in its own child. On failure the message names the version and whether the
    // route was present.
    for (const handshake_case k : {handshake_case{10, true}, handshake_case{5, true}, handshake_case{1, true},
                                   handshake_case{10, false}})
        EXPECT_EQ(run_handshake(a, b, k), "") << "version " << k.version << " forward " << k.forward_route;
}

} // namespace
