// One packet from the peer plug-in through a desktop socket: the first byte
// picks the peer's version and the entry (socket data, a forwarded command,
// or the host's stream event from another socket), the rest is the packet. Runners and the pieces a socket hands
// work on are recording stand-ins. Whatever the packet, nothing crashes or
// reads out of bounds, and closing the socket leaves no object alive.

#include "pelk/init.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/counters.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/session.h"
#include "plugins/desktop/src/socket_services.h"
#include "tests/support/flag_profile.h"
#include "tests/fuzz/plugin_harness.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <cstdint>
#include <cstdlib>

namespace {

const bool flags_installed = test_support::install_flag_profile_from_environment();

using fuzz_plugin_harness::require;

class stand_in_runner final : public desktop::sink {
public:
    explicit stand_in_runner(pelk::refc_obj<desktop::kavu_transport_rec_rev> t = {}) : transport_(std::move(t)) {}
    void close() override {
        if (auto t = std::exchange(transport_, {})) t->closed();
    }
    void received(netbuf&) override {}
    std::string ioctl(const std::string&, const std::string&) override { return {}; }
    bool alive() override { return true; }

private:
    pelk::refc_obj<desktop::kavu_transport_rec_rev> transport_;
};

struct environment : fuzz_plugin_harness::environment {
    environment() {
        auto& s = desktop::services();
        s.create_view_runner = [](desktop::desktop_socket&, const pelk::refc_obj<desktop::kavu_transport_rec_rev>& t) {
            return pelk::refc_obj<desktop::sink>(new stand_in_runner(t));
        };
    }
};

int32_t live_objects() {
    using plugin::counter;
    int32_t n = 0;
    for (counter c : {counter::restart_enabled_changed, counter::desktop_socket, counter::desktop_socket_options,
                      counter::desktop_session, counter::desktop_kavu_trans, counter::desktop_kavu_sink})
        n += plugin::count_of(c);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)flags_installed;
    static environment env;
    if (size == 0) return 0;
    const int32_t versions[] = {10, 5, 1, 10};
    const int32_t version = versions[data[0] & 3];
    const bool forwarded = (data[0] & 4) != 0;
    const bool stream_event = (data[0] & 8) != 0;
    {
        test_support::stand_in_session session;
        test_support::stand_in_socket socket;
        session.name.push_back('s');  // the stream event becomes "s.desktop.stream"
        session.root.child_node("desktop");
        session.root.write_text("desktop.view", "true");
        auto* plugin = plugin::desktop_session_factory(&session);
        plugin->add_ref();
        plugin->set_remote_protocol_version(version);
        auto* sink = plugin->new_socket(&socket);
        sink->add_ref();
        auto& socket_object = *static_cast<desktop::desktop_socket*>(sink);
        socket_object.add_runner(1, pelk::refc_obj<desktop::sink>(new stand_in_runner));
        socket_object.set_stream_runner_id(1);
        socket_object.add_runner(2, pelk::refc_obj<desktop::sink>(new stand_in_runner));
        socket_object.set_view_runner_id(2);

        netbuf packet(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        if (stream_event) {
            const std::string name = "s.desktop.stream";
            require(socket_object.call(&plugin::string_reader_table, &name, packet.handle()) == 0);
        } else {
            require((forwarded ? sink->forwarded(packet.handle()) : sink->data(packet.handle())) == 0);
        }

        sink->closed();
        sink->release();
        plugin->close();
        plugin->release();
        require(session.refs.load() == 0 && socket.refs.load() == 0);
    }
    require(live_objects() == 0);
    fuzz_plugin_harness::clear_log_lines();
    env.host.clear_records();  // the texts translated would grow with every input
    return 0;
}
