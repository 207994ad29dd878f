// Byte buffers and the value-stack codec against plain std::string and
// malloc baselines, timed in the same run. ratio_vs_base is our throughput
// over the baseline's (1.0 = as fast, 0.5 = half as fast).

#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/packet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

template <typename Ours, typename Base>
void compare(benchmark::State& state, int batch, Ours&& ours, Base&& base) {
    double ours_ns = 0;
    double base_ns = 0;
    int64_t ops = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        for (int i = 0; i < batch; ++i) ours();
        const auto t1 = bench_clock::now();
        for (int i = 0; i < batch; ++i) base();
        const auto t2 = bench_clock::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ops += batch;
    }
    state.counters["ours_ns"] = ours_ns / static_cast<double>(ops);
    state.counters["base_ns"] = base_ns / static_cast<double>(ops);
    state.counters["ratio_vs_base"] = base_ns / ours_ns;
}

const std::string header(16, 'h');

void codec_integers(benchmark::State& state) {
    netbuf nb(header);
    std::string s = header;
    int64_t value = 0x123456789a;
    int64_t out = 0;
    compare(
        state, 256,
        [&] {
            pelk::netbuf_push_int64(nb, value);
            pelk::netbuf_pop_int64(nb, out);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            s.append(reinterpret_cast<const char*>(&value), 6);
            std::memcpy(&out, s.data() + s.size() - 6, 6);
            s.resize(s.size() - 6);
            benchmark::DoNotOptimize(out);
        });
}
BENCHMARK(codec_integers);

// Strings and blocks: push and pop of one string field.
// The baseline of a block field: append it with a length byte, copy it
// out and cut it off a plain std::string.
void string_baseline(std::string& s, const std::string& block, std::string& out) {
    s.append(block);
    s.push_back(static_cast<char>(block.size()));
    out.assign(s, s.size() - 1 - block.size(), block.size());
    s.resize(s.size() - 1 - block.size());
    benchmark::DoNotOptimize(out.data());
}

void codec_strings(benchmark::State& state) {
    const std::string block(static_cast<size_t>(state.range(0)), 'b');
    netbuf nb(header);
    std::string s = header;
    std::string out;
    compare(
        state, state.range(0) > 4096 ? 8 : 128,
        [&] {
            pelk::netbuf_push_string(nb, block);
            pelk::netbuf_pop_string(nb, out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { string_baseline(s, block, out); });
}
BENCHMARK(codec_strings)->Arg(16)->Arg(1024)->Arg(65536);

// Blocks popped as shared netbuf fields (no copy out).
void codec_blocks_shared(benchmark::State& state) {
    const std::string block(static_cast<size_t>(state.range(0)), 'b');
    netbuf nb(header);
    std::string s = header;
    std::string out;
    netbuf out_nb;
    compare(
        state, state.range(0) > 4096 ? 8 : 128,
        [&] {
            pelk::netbuf_push_string(nb, block);
            pelk::netbuf_pop_netbuf(nb, out_nb);
            benchmark::DoNotOptimize(out_nb.handle());
        },
        [&] { string_baseline(s, block, out); });
}
BENCHMARK(codec_blocks_shared)->Arg(1024)->Arg(65536);

// The same with each popped field dropped at once, as a reader that hands it
// on does: its chunk goes back to the pool and the next push takes one.
void codec_blocks_dropped(benchmark::State& state) {
    const std::string block(static_cast<size_t>(state.range(0)), 'b');
    netbuf nb(header);
    std::string s = header;
    std::string out;
    compare(
        state, state.range(0) > 4096 ? 8 : 128,
        [&] {
            pelk::netbuf_push_string(nb, block);
            netbuf field;
            pelk::netbuf_pop_netbuf(nb, field);
            benchmark::DoNotOptimize(field.handle());
        },
        [&] { string_baseline(s, block, out); });
}
BENCHMARK(codec_blocks_dropped)->Arg(1024);

void chunk_pool(benchmark::State& state) {
    netbuf warm;  // pools on
    const auto len = static_cast<int32_t>(state.range(0));
    std::vector<netbuf_imp::nchunk*> chunks(64);
    std::vector<void*> blocks(64);
    compare(
        state, 1,
        [&] {
            for (auto& c : chunks) c = netbuf_imp::nchunk::make(len, 0);
            for (auto* c : chunks) c->release();
        },
        [&] {
            for (auto& b : blocks) {
                b = std::malloc(static_cast<size_t>(len));
                benchmark::DoNotOptimize(b);
            }
            for (void* b : blocks) std::free(b);
        });
}
BENCHMARK(chunk_pool)->Arg(100)->Arg(2000)->Arg(60000);

// N shared appends of a 1 KiB netbuf: above 128 pieces a body compacts.
void shared_appends(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const netbuf kib(std::string(1024, 'k'));
    const std::string kib_s(1024, 'k');
    compare(
        state, 1,
        [&] {
            netbuf acc;
            for (int i = 0; i < n; ++i) acc.append(kib);
            benchmark::DoNotOptimize(acc.handle());
        },
        [&] {
            std::string acc;
            for (int i = 0; i < n; ++i) acc.append(kib_s);
            benchmark::DoNotOptimize(acc.data());
        });
}
BENCHMARK(shared_appends)->Arg(64)->Arg(128)->Arg(129)->Arg(1024);

} // namespace
