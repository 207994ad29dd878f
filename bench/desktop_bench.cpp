// Stream packets through the desktop channel: a transport's send, the
// stand-in host's socket, the peer socket's routing by stream id and the
// runner, in one process. Baseline: the framing work alone (a shared copy,
// the stream id and tag pushed and popped again), so the ratio shows what
// the channel adds around it.

#include "pelk/packet.h"
#include "plugins/common/plugin_host.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/session.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

class counting_runner final : public desktop::sink {
public:
    void close() override {}
    void received(netbuf& bytes) override { received_bytes.fetch_add(bytes.size(), std::memory_order_relaxed); }
    std::string ioctl(const std::string&, const std::string&) override { return {}; }
    bool alive() override { return true; }
    std::atomic<int64_t> received_bytes{0};
};

constexpr int max_streams = 8;

// Two sockets linked by the stand-in host; the receiving one has a runner
// for each stream.
struct link {
    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::stand_in_session session_a, session_b;
    test_support::stand_in_socket socket_a, socket_b;
    plugin_abi::session_plugin_ifc* plugin_a = nullptr;
    plugin_abi::session_plugin_ifc* plugin_b = nullptr;
    plugin_abi::socket_sink* sink_a = nullptr;
    plugin_abi::socket_sink* sink_b = nullptr;
    pelk::refc_obj<desktop::kavu_transport> plain[max_streams];
    pelk::refc_obj<desktop::kavu_transport_rec_fwd> recorded[max_streams];

    link() {
        plugin::set_host(&host);
        for (auto* s : {&session_a, &session_b}) s->keep_data = false;
        for (auto* s : {&socket_a, &socket_b}) s->keep = false;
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
        socket_a.on_send = [this](void* handle) { sink_b->data(handle); };
        auto& a = *static_cast<desktop::desktop_socket*>(sink_a);
        auto& b = *static_cast<desktop::desktop_socket*>(sink_b);
        for (int i = 0; i < max_streams; ++i) {
            b.add_runner(i, pelk::refc_obj<desktop::sink>(new counting_runner));
            plain[i] = pelk::refc_obj<desktop::kavu_transport>(new desktop::kavu_transport(&a, i));
            recorded[i] = pelk::refc_obj<desktop::kavu_transport_rec_fwd>(new desktop::kavu_transport_rec_fwd(&a, i));
            recorded[i]->rec().init(&session_a);
        }
    }
    ~link() {
        socket_a.on_send = nullptr;
        for (int i = 0; i < max_streams; ++i) {
            plain[i]->closed();
            recorded[i]->closed();
        }
        for (auto* s : {sink_a, sink_b}) {
            s->closed();
            s->release();
        }
        for (auto* p : {plugin_a, plugin_b}) {
            p->close();
            p->release();
        }
    }
};

link& shared_link() {
    static link* l = new link;  // lives for the program: benchmark threads share it
    return *l;
}

// The framing work alone, for one packet.
int64_t frame_and_unframe(const netbuf& packet) {
    netbuf framed(packet);
    pelk::netbuf_push_int32(framed, 3);
    pelk::netbuf_push_string(framed, "r");
    netbuf received(framed);
    std::string tag;
    int32_t id = 0;
    pelk::netbuf_pop_string(received, tag);
    pelk::netbuf_pop_int32(received, id);
    return received.size();
}

// Stream packets from A to B's runner, 64 per iteration, each thread on a
// stream of its own (the threads meet on B's runner table and its lock).
// Args: packet bytes, recording.
void BM_channel_stream_packets(benchmark::State& state) {
    constexpr int batch = 64;
    link& l = shared_link();
    const int stream = state.thread_index() % max_streams;
    desktop::kavu_transport& t = state.range(1) ? static_cast<desktop::kavu_transport&>(*l.recorded[stream])
                                                : *l.plain[stream];
    netbuf packet(std::string(static_cast<size_t>(state.range(0)), 'x'));
    double ours = 0, base = 0;
    int64_t total = 0;
    for (auto _ : state) {
        ours += bench::seconds([&] {
            for (int i = 0; i < batch; ++i) t.send(packet);
        });
        base += bench::seconds([&] {
            for (int i = 0; i < batch; ++i) total += frame_and_unframe(packet);
        });
    }
    benchmark::DoNotOptimize(total);
    const double packets = static_cast<double>(state.iterations()) * batch;
    // Rates add up over the threads; the ratio is each thread's, averaged.
    state.counters["packets_per_s"] = packets / ours;
    state.counters["MB_per_s"] = packets * static_cast<double>(state.range(0)) / ours / 1e6;
    state.counters["ratio_vs_framing"] = benchmark::Counter(ours / base, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_channel_stream_packets)
    ->ArgsProduct({{1024, 65536}, {0, 1}})
    ->ArgNames({"bytes", "recording"})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

} // namespace
