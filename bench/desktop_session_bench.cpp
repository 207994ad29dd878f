// A desktop session end to end in one process: the sharing socket's stream
// runner and encoder, the channel through the stand-in host (each direction
// delivered in order on a thread of its own, as a host's receive thread),
// the viewing socket's view runner and decoder into the host's image.
// Baseline in the same run: the in-process codec loop (encoder, pipe,
// decoder) over the same desktop driver and the same frames, so the ratio
// shows what the session layer adds around the codec.

#include "KAVU/driver_factory.h"
#include "pelk/packet.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/host_requests.h"
#include "plugins/desktop/src/session.h"
#include "plugins/desktop/src/streaming_start.h"
#include "tests/support/memory_image_frame.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/socket_link.h"
#include "tests/support/stand_in_session.h"
#include "tools/codec_demo/codec_loop.h"
#include "tools/codec_demo/scene.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int32_t width = 1920, height = 1080;

const char* preset_name(int64_t index) { return index == 0 ? "ZRLE_24" : "best_quality"; }

// The desktop the sharing side's encoder reads.
std::mutex driver_mutex;
pelk::refc_obj<codec_demo::demo_desktop_driver> current_driver;  // guarded by driver_mutex

pelk::refc_obj<kavu::desktop_driver> make_driver(const pelk::scheduler&) {
    auto d = pelk::make_refc<codec_demo::demo_desktop_driver>(width, height);
    std::lock_guard l(driver_mutex);
    current_driver = d;
    return pelk::refc_obj<kavu::desktop_driver>(d.get());
}


test_support::stand_in_host& shared_host() {
    static auto* h = [] {
        auto* host = new test_support::stand_in_host(9, nullptr, nullptr);  // lives for the program
        plugin::set_host(host);
        desktop::install_session_services();
        kavu::detail::set_desktop_driver_factory(&make_driver);
        return host;
    }();
    return *h;
}

// Two hosts' sessions joined: A shares, B views into its image.
struct session_pair {
    test_support::stand_in_session session_a, session_b;
    test_support::stand_in_socket socket_a, socket_b;
    plugin_abi::session_plugin_ifc* plugin_a = nullptr;
    plugin_abi::session_plugin_ifc* plugin_b = nullptr;
    plugin_abi::socket_sink* sink_a = nullptr;
    plugin_abi::socket_sink* sink_b = nullptr;
    test_support::socket_link a_to_b, b_to_a;
    std::mutex mutex;
    std::vector<pelk::refc_obj<kavu_test::shared_image_frame>> images;  // guarded by mutex
    pelk::refc_obj<kavu_test::shared_image_frame> view;                 // guarded by mutex
    std::atomic<int64_t> first_stream_at{-1};  // steady ns of B's first stream packet
    int64_t stream_requested_at = 0;

    session_pair(const std::string& preset, bool host_records) {
        (void)shared_host();
        session_a.client = 1;
        session_b.desk = 1;
        for (auto* s : {&session_a, &session_b}) {
            (void)s->root.child_node("desktop");
            s->keep_data = host_records;
        }
        for (auto* s : {&socket_a, &socket_b}) s->keep = false;
        session_a.root.write_text("desktop.stream", "true");
        session_b.root.write_text("desktop.view", "true");
        session_b.root.write_text("desktop.view_quality", preset);
        session_b.on_create_image = [this](const std::string&, int32_t w, int32_t h, kavu::input_event_ifc* input) {
            auto f = pelk::make_refc<kavu_test::shared_image_frame>(w, h);
            std::lock_guard l(mutex);
            images.push_back(f);
            if (input) view = f;
            return static_cast<pelk_abi::image_frame_ifc*>(f.get());
        };
        socket_a.on_send = [this](void* h) {
            netbuf p(h, true);
            if (first_stream_at.load() < 0) {
                // The first stream packet: the tag "r" comes last.
                netbuf probe(p);
                std::string tag;
                try {
                    pelk::netbuf_pop_string(probe, tag);
                } catch (...) {
                }
                if (tag == "r")
                    first_stream_at.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
            }
            a_to_b.push(std::move(p), false);
        };
        session_a.on_forward = [this](void* h) { a_to_b.forwarded(h); };
        socket_b.on_send = [this](void* h) { b_to_a.socket_data(h); };
        session_b.on_forward = [this](void* h) { b_to_a.forwarded(h); };
        plugin_a = plugin::desktop_session_factory(&session_a);
        plugin_b = plugin::desktop_session_factory(&session_b);
        for (auto* p : {plugin_a, plugin_b}) {
            p->add_ref();
            p->set_remote_protocol_version(10);
        }
        sink_a = plugin_a->new_socket(&socket_a);
        sink_b = plugin_b->new_socket(&socket_b);
        sink_a->add_ref();
        sink_b->add_ref();
        a_to_b.open(sink_b);
        b_to_a.open(sink_a);
        sink_a->connected();
        sink_b->connected();
    }
    ~session_pair() {
        for (auto* s : {&socket_a, &socket_b}) s->on_send = nullptr;
        for (auto* s : {&session_a, &session_b}) s->on_forward = nullptr;
        a_to_b.close();
        b_to_a.close();
        for (auto* s : {sink_a, sink_b}) {
            s->closed();
            s->release();
        }
        for (auto* p : {plugin_a, plugin_b}) {
            p->close();
            p->release();
        }
        // The runners' threads let go of the stand-ins before these go.
        for (int i = 0; i < 500 && (plugin::count_of(plugin::counter::desktop_kavu_trans) != 0); ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
    }
    desktop::desktop_socket& sharing() { return *static_cast<desktop::desktop_socket*>(sink_a); }
    // The host asks the sharing connection to share, as its "stream" request.
    void stream() {
        stream_requested_at =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        veskjson::element options;
        options.set_object();
        (void)session_a.root.child_node("desktop").child_node("").request("stream", options).wait(20000, true);
    }
    pelk::refc_obj<kavu_test::shared_image_frame> frame() {
        std::lock_guard l(mutex);
        return view;
    }
    pelk::refc_obj<codec_demo::demo_desktop_driver> driver() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard l(driver_mutex);
                if (current_driver) return current_driver;
            }
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }
    bool wait_view(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto f = frame(); f && f->presented_count() > 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

// One moving-pattern step shown to a driver; the grabs it takes.
int show_step(codec_demo::demo_desktop_driver& driver, codec_demo::scene& s) {
    const std::vector<pelk_abi::Rect> changed = s.step();
    return driver.show(s.pixels(), width, changed);
}

// The session path and the codec loop, each taking the same sequence of
// moving-pattern frames; the time per frame is change-to-present.
// Args: preset (0 ZRLE_24, 1 best quality), host records the stream.
void BM_session_vs_codec_loop(benchmark::State& state) {
    const std::string preset = preset_name(state.range(0));
    const bool records = state.range(1) != 0;
    {
        std::lock_guard l(driver_mutex);
        current_driver.reset();
    }
    session_pair pair(preset, records);
    pair.stream();
    auto driver = pair.driver();
    codec_demo::scene first(width, height, 5);
    if (!driver || (driver->show(first.pixels(), width, {{0, 0, width, height}}), !pair.wait_view(20s))) {
        state.SkipWithError("no first frame");
        return;
    }
    codec_demo::codec_loop loop(width, height, preset);
    loop.driver().show(first.pixels(), width, {{0, 0, width, height}});
    if (!loop.wait_presents(1, 20s)) {
        state.SkipWithError("no first frame in the codec loop");
        return;
    }
    codec_demo::scene ours_scene(width, height, 5), base_scene(width, height, 5);
    const auto view = pair.frame();
    const auto base_view = loop.view();
    const uint64_t bytes_before = pair.a_to_b.bytes(), packets_before = pair.a_to_b.packets();
    const uint64_t base_bytes_before = loop.wire_bytes();
    const int64_t records_before = pair.session_b.data_calls.load();
    uint64_t frames = 0;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += bench::seconds([&] {
            const uint64_t seen = view->presented_count();
            const int grabs = show_step(*driver, ours_scene);
            if (!view->wait_presents(seen + static_cast<uint64_t>(grabs), 20s)) state.SkipWithError("not presented");
        });
        base += bench::seconds([&] {
            const uint64_t seen = base_view->presented_count();
            const int grabs = show_step(loop.driver(), base_scene);
            if (!base_view->wait_presents(seen + static_cast<uint64_t>(grabs), 20s))
                state.SkipWithError("not presented in the codec loop");
        });
        ++frames;
    }
    if (frames == 0) return;
    const double n = static_cast<double>(frames);
    const double wire = static_cast<double>(pair.a_to_b.bytes() - bytes_before);
    state.counters["fps"] = n / ours;
    state.counters["fps_codec_loop"] = n / base;
    state.counters["latency_ms"] = ours / n * 1e3;
    state.counters["latency_ms_codec_loop"] = base / n * 1e3;
    state.counters["ours_over_codec_loop"] = ours / base;
    state.counters["bytes_per_frame"] = wire / n;
    state.counters["bytes_per_frame_codec_loop"] = static_cast<double>(loop.wire_bytes() - base_bytes_before) / n;
    state.counters["packets_per_s"] = static_cast<double>(pair.a_to_b.packets() - packets_before) / ours;
    state.counters["MB_per_s"] = wire / ours / 1e6;
    state.counters["rec_data_per_frame"] = static_cast<double>(pair.session_b.data_calls.load() - records_before) / n;
    state.SetLabel(preset + (records ? " host records" : " host drops records"));
}
BENCHMARK(BM_session_vs_codec_loop)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"preset", "records"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(60);

// From the host's "stream" request to the first stream bytes leaving the
// sharing socket, on a fresh connection each time. Baseline: the codec
// loop's own start (encoder and decoder made and joined) to its first
// presented frame.
void BM_streaming_start_latency(benchmark::State& state) {
    codec_demo::scene first(width, height, 5);
    double ours = 0, base = 0;
    for (auto _ : state) {
        {
            std::lock_guard l(driver_mutex);
            current_driver.reset();
        }
        {
            session_pair pair("ZRLE_24", false);
            // The connection settles first, as before a user's request.
            std::this_thread::sleep_for(700ms);
            pair.stream();
            for (int i = 0; i < 20000 && pair.first_stream_at.load() < 0; ++i) std::this_thread::sleep_for(100us);
            if (pair.first_stream_at.load() < 0) {
                state.SkipWithError("no stream bytes");
                break;
            }
            ours += static_cast<double>(pair.first_stream_at.load() - pair.stream_requested_at) / 1e9;
        }
        base += bench::seconds([&] {
            codec_demo::codec_loop loop(width, height, "ZRLE_24");
            loop.driver().show(first.pixels(), width, {{0, 0, width, height}});
            (void)loop.wait_presents(1, 20s);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["start_ms"] = ours / n * 1e3;
    state.counters["codec_loop_first_frame_ms"] = base / n * 1e3;
}
BENCHMARK(BM_streaming_start_latency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
