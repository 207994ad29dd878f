#pragma once
// A view runner on a desktop socket over the stand-in host: the connection
// of the channel tests, a stream transport for one stream id, the host's
// images from memory frames, and the commands the view sent to the peer.

#include "KAVU/desktop_regions.h"
#include "pelk/packet.h"
#include "plugins/desktop/src/view_runner.h"
#include "tests/plugins/desktop_channel/channel_fixture.h"
#include "tests/support/memory_image_frame.h"

#include <string>
#include <vector>

namespace view_test {

using channel_test::connection;

// Counts the host events sent under one name.
class event_counter final : public plugin_abi::callback_ifc {
public:
    void add_ref() override {}
    void release() override {}
    int32_t call(const pelk_abi::string_reader*, const void*, void* payload) override {
        std::lock_guard l(mutex);
        payloads.push_back(payload ? netbuf(payload, true).to_string() : std::string());
        return 0;
    }
    std::vector<std::string> received() {
        std::lock_guard l(mutex);
        return payloads;
    }
    std::mutex mutex;
    std::vector<std::string> payloads;
};

struct view_fixture {
    // Version 1: commands take the host's forward route, stream data goes untagged.
    explicit view_fixture(const std::function<void(connection&)>& before = {}) : c(1, "", before) {
        c.session.on_create_image = [this](const std::string& name, int32_t w, int32_t h,
                                           kavu::input_event_ifc* input) -> pelk_abi::image_frame_ifc* {
            auto f = pelk::make_refc<kavu_test::shared_image_frame>(w, h);
            std::lock_guard l(mutex);
            images.push_back({name, f, input != nullptr});
            return f.get();
        };
        transport = pelk::make_refc<desktop::kavu_transport_rec_rev>(&c.desktop(), stream_id);
        sink = desktop::view_runner::create(c.desktop(), transport);
        runner = dynamic_cast<desktop::view_runner*>(sink.get());
        decoder = runner->decoder();
        node_name = "view.id_" + std::to_string(runner->id());
    }
    ~view_fixture() {
        if (sink) sink->close();
        settle();
    }

    test_support::state_tree_node& view() { return c.branch().child_node(node_name); }
    veskjson::element value(const std::string& key) {
        veskjson::element v;
        (void)view().read(key, v);
        return v;
    }
    std::string json(const std::string& key) { return value(key).to_javascript_string(); }
    // Waits until every task posted to the decoder so far has run (the
    // runner lets go of its decoder when it closes).
    void settle() { decoder->barrier().wait(10000, true); }
    veskjson::element request(const std::string& name, const veskjson::element& argument = {}) {
        auto answer = view().request(name, argument);
        answer.wait(10000, true);
        settle();
        return answer.get();
    }
    // The commands the view sent, each as "name" or "name=number".
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& bytes : c.session.forwarded()) {
            netbuf p = test_support::stand_in_session::peer_command(bytes);
            std::string name;
            pelk::netbuf_pop_string(p, name);
            if (name != "select_monitor" && name != "desktop_driver" && name != "req_control" &&
                name != "req_control_f12")
                continue;
            try {
                int32_t n = 0;
                pelk::netbuf_pop_int32(p, n);
                name += "=" + std::to_string(n);
            } catch (...) {
            }
            out.push_back(name);
        }
        return out;
    }
    static kavu::desktop_regions regions(std::vector<kavu::desktop_region> r, std::vector<std::string> names = {}) {
        return {std::move(r), std::move(names)};
    }

    struct image {
        std::string name;
        pelk::refc_obj<kavu_test::shared_image_frame> frame;
        bool with_input;
    };
    std::mutex mutex;
    std::vector<image> images;  // guarded by mutex

    static constexpr int32_t stream_id = 1;
    connection c;
    pelk::refc_obj<desktop::kavu_transport_rec_rev> transport;
    pelk::refc_obj<desktop::sink> sink;
    desktop::view_runner* runner = nullptr;
    pelk::refc_obj<kavu::decoder> decoder;
    std::string node_name;
};

// Pins a flag for one scope.
struct pinned {
    pinned(const char* name, bool value) : name_(name) { flag::testing::pin(name, value); }
    ~pinned() { flag::testing::unpin(name_); }
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;

private:
    const char* name_;
};

inline constexpr const char* exploded_flag =
    "2025-03-07 VAVUVAZEV-7072 monitor keyboard shortcuts with exploded windows";
inline constexpr const char* shortcuts_flag = "2024-07-09 VAVUVAZEV-6400 add monitor shortcuts";
inline constexpr const char* stream_all_flag = "2022-07-20 VAVUVAZEV-6058 always show available monitors in topbar";

} // namespace view_test
