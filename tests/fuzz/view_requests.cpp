// What reaches a view runner from outside the codec: the host's requests
// with any argument, the peer's ioctls with any input, monitor reports with
// any layout the decoder lets through and names against any session monitor
// list, and shortcut events. The input is a list of steps, each an operation
// byte, a selector byte and a length-prefixed chunk. Whatever the steps,
// nothing crashes or reads out of bounds, every request is answered with null
// (or, after a "stop", refused as a closed view's), and closing the view
// releases the host's objects.

#include "KAVU/desktop_regions.h"
#include "KAVU/pseudo_rects.h"
#include "pelk/exception.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/session.h"
#include "plugins/desktop/src/view_runner.h"
#include "tests/support/flag_profile.h"
#include "tests/fuzz/plugin_harness.h"
#include "tests/support/stand_in_session.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

const bool flags_installed = test_support::install_flag_profile_from_environment();

using fuzz_plugin_harness::argument_of;
using fuzz_plugin_harness::require;

const char* const requests[] = {"stop",    "quality", "request_control", "refresh",   "monitor",       "desktop_driver",
                                "focus",   "unicode", "clipboard",       "type_clipboard"};
const char* const ioctls[] = {"direct_keys",      "remote_control_enable", "remote_control_disable",
                              "remote_stream_pause", "remote_stream_play", "local_user_active",
                              "local_user_pasive", "desktop_driver_up",    "quality",
                              "res_black_screen", "clipboard",             "unknown"};

// Regions from the chunk: each a flag byte, x, y, w, h as little-endian
// int32, a name length byte and the name (a short name is cut). False for a
// layout the decoder refuses ("invalid monitor layout"): it never reaches
// the runner.
bool regions_of(const std::string& chunk, bool all_named, kavu::desktop_regions& out) {
    size_t at = 0;
    auto i32 = [&](size_t from) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(chunk[from + b]);
        return static_cast<int32_t>(v);
    };
    while (at + 18 <= chunk.size() && out.regions.size() < 16) {
        kavu::desktop_region r;
        r.flag = static_cast<uint8_t>(chunk[at]) & 1;
        r.rect = {i32(at + 1), i32(at + 5), i32(at + 9), i32(at + 13)};
        const auto within = [](int32_t v, int32_t low) { return v >= low && v <= kavu::max_monitor_coordinate; };
        if (!within(r.rect.x, -kavu::max_monitor_coordinate) || !within(r.rect.y, -kavu::max_monitor_coordinate) ||
            !within(r.rect.w, 0) || !within(r.rect.h, 0))
            return false;
        const size_t length = std::min<size_t>(static_cast<uint8_t>(chunk[at + 17]), chunk.size() - at - 18);
        out.regions.push_back(r);
        if (all_named || out.regions.size() % 2 == 1) out.names.push_back(chunk.substr(at + 18, length));
        at += 18 + length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)flags_installed;
    static fuzz_plugin_harness::environment env;
    if (size == 0) return 0;
    {
        test_support::stand_in_session session;
        test_support::stand_in_socket socket;
        session.root.child_node("desktop");
        session.root.write_text("desktop.view_control", (data[0] & 1) ? "true" : "false");
        session.root.write_text("desktop.clipboard", (data[0] & 2) ? "true" : "false");
        session.on_create_image = [](const std::string&, int32_t, int32_t, kavu::input_event_ifc*) {
            return static_cast<pelk_abi::image_frame_ifc*>(nullptr);
        };
        auto* plugin = plugin::desktop_session_factory(&session);
        plugin->add_ref();
        plugin->set_remote_protocol_version((data[0] & 4) ? 10 : 1);
        auto* sink = plugin->new_socket(&socket);
        sink->add_ref();
        auto& socket_object = *static_cast<desktop::desktop_socket*>(sink);
        socket_object.session().caps()->handles_desktop_driver = (data[0] & 8) != 0;
        socket_object.session().caps()->req_show_hi_color = (data[0] & 16) != 0;

        auto transport = pelk::make_refc<desktop::kavu_transport_rec_rev>(&socket_object, 1);
        auto view = desktop::view_runner::create(socket_object, transport);
        auto* runner = dynamic_cast<desktop::view_runner*>(view.get());
        require(runner != nullptr);
        // Kept to wait for the decoder's last task: the runner drops it on close.
        const auto decoder = runner->decoder();
        auto& node = session.root.child_node("desktop").child_node("view.id_" + std::to_string(runner->id()));
        (void)view->alive();

        size_t at = 1;
        bool stopping = false;  // a "stop" request was answered
        while (at + 3 <= size) {
            const uint8_t op = data[at], selector = data[at + 1];
            const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
            const std::string chunk(reinterpret_cast<const char*>(data) + at + 3, length);
            at += 3 + length;
            switch (op % 5) {
            case 0: {
                const char* name = requests[selector % 10];
                auto answer = node.request(name, argument_of(chunk));
                try {
                    require(answer.wait(10000, true).is_null());
                } catch (const pelk::exception& e) {
                    // Once stopping, the view withdraws its request names.
                    require(stopping && std::string(e.what()) == "no callback");
                }
                stopping = stopping || std::string(name) == "stop";
                break;
            }
            case 1:
                require(view->ioctl(ioctls[selector % 12], chunk).empty());
                break;
            case 2: {
                kavu::desktop_regions layout;
                if (regions_of(chunk, selector & 1, layout))
                    static_cast<kavu::decoder::transport&>(*runner).monitors({selector, selector}, layout);
                break;
            }
            case 3:
                runner->shortcut_event(static_cast<int8_t>(selector));
                break;
            default:
                session.root.child_node("desktop").write(selector & 1 ? "monitors" : "selected_monitor",
                                                         argument_of(chunk));
                break;
            }
        }

        view->close();
        decoder->barrier().wait(10000, true);
        view.reset();
        transport.reset();
        sink->closed();
        sink->release();
        plugin->close();
        plugin->release();
        require(session.refs.load() == 0 && socket.refs.load() == 0);
    }
    fuzz_plugin_harness::clear_log_lines();
    return 0;
}
