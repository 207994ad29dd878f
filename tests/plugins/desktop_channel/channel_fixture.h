/*
 * Builds desktop sockets inside the test process instead of through a loaded copy, and gives the
 * tests ways to drive them and read what they did. A gtest environment binds the runtime once:
 * recording hooks, the timer entries cleared, a local metric store and a clock that reads the fake
 * tick. recorded_services replaces the socket's outside hooks with recorders and empties them
 * again when destroyed. connection creates a session plugin and its socket the way the host does
 * and tears them down in close. command builds a packet field by field and appends the name last,
 * and the log helpers read the shared call recorder under its mutex.
 */
#pragma once
// Desktop sockets over the stand-in host with the stand-in tick driving
// their timers, runners that record what the socket asks of them, and
// services that record what the socket hands on.

#include "tests/support/eventually.h"
#include "flag/item.h"
#include "metric/manager.h"
#include "metric/manager_ifc.h"
#include "pelk/init.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/session.h"
#include "plugins/desktop/src/socket_services.h"
#include "tests/support/fake_tick.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace channel_test {

using test_support::calls;
using plugin::counter;

// Timers run locally on the stand-in tick; the pool runs tasks at once;
// metrics go to a local store.
class runtime_environment final : public ::testing::Environment {
public:
    // Order: recording hooks and the netbuf table first, then the six timer entries set to
    // nullptr, then the metric store. init_runtime must succeed before the clock hooks are pointed
    // at the fake tick.
    void SetUp() override {
        test_support::fill_recording_hooks(table_);
        test_support::share_netbuf_table(table_);
        for (auto f : {pelk::rpt::tick, pelk::rpt::add_timer, pelk::rpt::cancel_timer, pelk::rpt::add_timer_on,
                       pelk::rpt::add_timer_out, pelk::rpt::add_timer_on_out})
            table_.set(f, nullptr);
        // Made here, not at static initialisation: it logs.
        store_.reset(pelk::metric::create_local_manager());
        // The environment owns the store through store_, and set_manager gets only the raw
        // pointer, so the store must outlive every test.
        pelk::metric::set_manager(store_.get());
        ASSERT_TRUE(pelk::init_runtime(table_.get()));
        pelk::detail::set_clock_hooks({&test_support::fake_tick::read, nullptr, nullptr});
    }
    test_support::runtime_table table_{24};
    std::unique_ptr<pelk::metric::manager_implementation> store_;
};

// Copies the lines under the lock, so callers can iterate without holding the mutex while other
// threads log.
inline std::vector<std::string> log_lines() {
    std::lock_guard lock(calls().mutex);
    return calls().log_lines;
}
inline void clear_log() {
    std::lock_guard lock(calls().mutex);
    calls().log_lines.clear();
}
// Counts exact matches only; a line that merely contains the text does not count.
inline size_t logged_count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
}
inline bool logged(const std::string& line) { return logged_count(line) > 0; }

using test_support::eventually;

// Samples of one value of an enum metric.
inline uint32_t metric_count(const char* name, int32_t values, int32_t value) {
    // Walks buckets from index 0 until bucket() answers false, and returns the count of the first
    // bucket whose [low, high) holds value. For example, a bucket with low 2 and high 3 holds only
    // value 2. It returns 0 when no bucket holds the value.
    auto* m = pelk::metric::stats_ifc_manager::get_enum(pelk::metric::get_manager(), name, values);
    for (uint32_t i = 0;; ++i) {
        int32_t low = 0, high = 0;
        uint32_t count = 0;
        if (!m->bucket(i, &low, &high, &count)) return 0;
        if (low <= value && value < high) return count;  // [low, high)
    }
}

// Bytes from a list of byte values.
inline std::string bytes(std::initializer_list<int> values) {
    // Each value becomes one byte, so {0, 255} gives a two-byte string whose second byte is 0xFF.
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A runner that records what the socket asks of it.
class recording_runner final : public desktop::sink {
public:
    // Every recorder except get_settings takes the mutex, because the socket may call them from
    // another thread. get_settings always answers quality "best", ioctl records "name=input" and
    // answers empty, and alive always answers true.
    void close() override {
        std::lock_guard l(mutex);
        ++closes;
    }
    void received(netbuf& b) override {
        std::lock_guard l(mutex);
        packets.push_back(b.to_string());
    }
    void get_settings(std::map<std::string, std::string>& out) override { out = {{"quality", "best"}}; }
    std::string ioctl(const std::string& name, const std::string& input) override {
        std::lock_guard l(mutex);
        ioctls.push_back(name + "=" + input);
        return {};
    }
    bool alive() override {
        std::lock_guard l(mutex);
        ++alives;
        return true;
    }
    // Returns a copy taken under the lock, so tests can read it while the socket keeps calling.
    std::vector<std::string> ioctl_list() {
        std::lock_guard l(mutex);
        return ioctls;
    }
    std::mutex mutex;
    int closes = 0, alives = 0;
    std::vector<std::string> packets, ioctls;
};

// What the socket handed to the pieces it does not own.
struct recorded_services {
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> streams;
    int restart_enables = 0, restart_disables = 0;
    std::vector<std::string> admin_packets;
    std::vector<std::string> streaming_answers;
    std::vector<pelk::refc_obj<recording_runner>> views;
    std::vector<int32_t> view_streams;

    // Replaces the desktop socket's global service hooks with recorders that capture this object.
    // Because the destructor resets all the hooks to empty ones, two live instances would
    // overwrite each other's hooks, and the first one destroyed would clear both.
    recorded_services() {
        auto& s = desktop::services();
        s.start_streaming = [this](desktop::desktop_socket&, const std::map<std::string, std::string>& o) {
            std::lock_guard l(mutex);
            streams.push_back(o);
        };
        s.enable_restart = [this](desktop::desktop_socket&) {
            std::lock_guard l(mutex);
            ++restart_enables;
        };
        s.disable_restart = [this](desktop::desktop_socket&) {
            std::lock_guard l(mutex);
            ++restart_disables;
        };
        s.admin_mode = [this](desktop::desktop_socket&, netbuf& p) {
            std::lock_guard l(mutex);
            admin_packets.push_back(p.to_string());
        };
        s.streaming_request_answer = [this](desktop::desktop_socket&, const pelk::fut<veskjson::element>&,
                                            const std::string& request) {
            std::lock_guard l(mutex);
            streaming_answers.push_back(request);
        };
        // Makes a recording runner outside the lock, keeps it together with the transport's stream
        // id, and hands it back as the sink the socket uses for that view.
        s.create_view_runner = [this](desktop::desktop_socket&,
                                      const pelk::refc_obj<desktop::kavu_transport_rec_rev>& transport) {
            auto runner = pelk::make_refc<recording_runner>();
            std::lock_guard l(mutex);
            views.push_back(runner);
            view_streams.push_back(transport->stream_id());
            return pelk::refc_obj<desktop::sink>(runner);
        };
    }
    ~recorded_services() { desktop::services() = {}; }
};

// One host session with one socket, made and torn down the way the host
// does.
struct connection {
    // A host with no runtime table and no flag registry.
    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    plugin_abi::session_plugin_ifc* plugin = nullptr;
    plugin_abi::socket_sink* sink = nullptr;

    // Clears the log first, so checks see only this connection's lines. The host is installed with
    // plugin::set_host before the factory runs. before_socket runs once the branch exists, but
    // before the plugin is created.
    explicit connection(int32_t remote_version, const std::string& name = "",
                        const std::function<void(connection&)>& before_socket = {}) {
        clear_log();
        plugin::set_host(&host);
        session.name = name;
        // Keys under "desktop." then route to the plug-in's branch from the start, as later.
        (void)session.root.child_node("desktop");
        if (before_socket) before_socket(*this);
        plugin = plugin::desktop_session_factory(&session);
        plugin->add_ref();
        plugin->set_remote_protocol_version(remote_version);
        sink = plugin->new_socket(&socket);
        sink->add_ref();
    }
    // The static_cast assumes the sink that new_socket returned is a desktop_socket.
    desktop::desktop_socket& desktop() { return *static_cast<desktop::desktop_socket*>(sink); }
    desktop::socket_session& channel() { return desktop().session(); }
    test_support::state_tree_node& branch() { return session.root.child_node("desktop"); }
    // The command's packet, delivered as the peer's socket does after "ready".
    void command_on_socket(netbuf packet) {
        pelk::netbuf_push_string(packet, "c");
        sink->data(packet.handle());
    }
    void forwarded(netbuf packet) { sink->forwarded(packet.handle()); }
    // Can be called more than once: each pointer is set to null as it is released. The sink closes
    // before the plugin. The destructor calls it, so a test may close early.
    void close() {
        if (sink) {
            sink->closed();
            std::exchange(sink, nullptr)->release();
        }
        if (plugin) {
            plugin->close();
            std::exchange(plugin, nullptr)->release();
        }
    }
    ~connection() { close(); }
};

// The same six counters as the binding scenarios' leak check; the actions, input proxy and native
// counters are not included.
inline int32_t live_objects() {
    int32_t n = 0;
    for (counter c : {counter::restart_enabled_changed, counter::desktop_socket, counter::desktop_socket_options,
                      counter::desktop_session, counter::desktop_kavu_trans, counter::desktop_kavu_sink})
        n += plugin::count_of(c);
    return n;
}

// A command packet: the fields in the order the sender appends them, then
// the name.
struct command {
    netbuf packet;
    explicit command(const std::string& name) : name_(name) {}
    command& b(bool v) {
        pelk::netbuf_push_bool(packet, v);
        return *this;
    }
    command& i32(int32_t v) {
        pelk::netbuf_push_int32(packet, v);
        return *this;
    }
    command& i64(int64_t v) {
        pelk::netbuf_push_int64(packet, v);
        return *this;
    }
    command& u32(uint32_t v) {
        pelk::netbuf_push_uint32(packet, v);
        return *this;
    }
    command& s(const std::string& v) {
        pelk::netbuf_push_string(packet, v);
        return *this;
    }
    // Appends the name to p, made from packet, so the name follows every field in the order the
    // calls added them.
    netbuf done() {
        netbuf p(packet);
        pelk::netbuf_push_string(p, name_);
        return p;
    }

private:
    std::string name_;
};

} // namespace channel_test
