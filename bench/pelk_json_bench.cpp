// JSON parse and write against RapidJSON's DOM on the same ~1 MiB document,
// digests over a netbuf against Mbed TLS on a flat buffer, and deflate and
// inflate into netbufs against zlib's one-call functions, all timed in the
// same run. ratio_vs_base is our throughput over the baseline's.

#include "pelk/crypto_hash.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "pelk/zlib_stream.h"

#include <benchmark/benchmark.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <zlib.h>

#ifdef PELK_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include <chrono>
#include <memory>
#include <string>

namespace {

using bench_clock = std::chrono::steady_clock;

// Per iteration, times one call of ours and then one of base with the steady clock; ours always
// runs first. bytes is the input size of one call. bytes × calls / ns × 1e3 is bytes per
// microsecond, i.e. decimal MB/s; for example, 1,048,576 bytes in 1,000,000 ns gives 1048.6.
// ratio_vs_base is base time over ours, so above 1 means ours is faster.
template <typename Ours, typename Base>
void compare(benchmark::State& state, size_t bytes, Ours&& ours, Base&& base) {
    double ours_ns = 0;
    double base_ns = 0;
    int64_t ops = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        ours();
        const auto t1 = bench_clock::now();
        base();
        const auto t2 = bench_clock::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++ops;
    }
    const double n = static_cast<double>(ops);
    state.counters["ours_MBps"] = static_cast<double>(bytes) * n / ours_ns * 1e3;
    state.counters["base_MBps"] = static_cast<double>(bytes) * n / base_ns * 1e3;
    state.counters["ratio_vs_base"] = base_ns / ours_ns;
}

// A settings-like document: objects of short keys, strings, integers and
// small arrays, some text outside ASCII.
const std::string& document() {
    // Built once, on first use, and shared by every benchmark here, including payload below.
    static const std::string text = [] {
        veskjson::element root;
        auto& items = root.get_or_create("items").set_array();
        // A linear congruential step with 32-bit unsigned wraparound, seeded with 7, so the
        // document is the same on every run.
        uint32_t x = 7;
        // About 100 bytes per item: 1 MiB in all.
        for (int i = 0; i < 10486; ++i, x = x * 1103515245 + 12345) {
            {
                auto& o = items.emplace_back();
                o.get_or_create("name").set_string() = "setting_" + std::to_string(x % 100000);
                // Computed in 64 bits, so x from 0 to 4294967295 maps to -2,000,000,000 through
                // 2,294,967,295 without overflow.
                o.get_or_create("value").set_int() = static_cast<int64_t>(x) - 2000000000;
                o.get_or_create("text").set_string() =
                    (x % 4 == 0) ? "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac" : "visible name " + std::to_string(x % 977);
                auto& flags = o.get_or_create("flags").set_array();
                // Zero to three integers, x % 4. The empty arrays fall on the same items as the
                // non-ASCII text.
                for (uint32_t k = 0; k < x % 4; ++k) flags.emplace_back().set_int() = k;
                // The key is created with whatever value a new element holds.
                o.get_or_create("gate");
            }
        }
        return root.to_javascript_string();
    }();
    return text;
}

// A tree is only done with once it is freed: ratio_with_free compares parse
// plus free, ratio_vs_base the parse alone. Our maps and vectors still take
// their nodes and buffers from the heap, while RapidJSON's pool frees its
// whole tree at once, so the free is reported apart too.
void json_parse(benchmark::State& state) {
    const std::string& text = document();
    double ours_ns = 0, ours_free_ns = 0, base_ns = 0, base_free_ns = 0;
    int64_t ops = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        // Created on the heap inside the timed span, so the later reset can be timed on its own as
        // the free.
        auto e = std::make_unique<veskjson::element>();
        e->parse(text);
        const auto t1 = bench_clock::now();
        e.reset();
        const auto t2 = bench_clock::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ours_free_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
#ifdef PELK_BENCH_RAPIDJSON
        const auto t3 = bench_clock::now();
        auto d = std::make_unique<rapidjson::Document>();
        d->Parse(text.data(), text.size());
        // Reading the result keeps the parse from being optimized away.
        benchmark::DoNotOptimize(d->IsObject());
        const auto t4 = bench_clock::now();
        d.reset();
        const auto t5 = bench_clock::now();
        base_ns += std::chrono::duration<double, std::nano>(t4 - t3).count();
        base_free_ns += std::chrono::duration<double, std::nano>(t5 - t4).count();
#endif
        ++ops;
    }
    const double bytes = static_cast<double>(text.size()) * static_cast<double>(ops);
    state.counters["ours_MBps"] = bytes / ours_ns * 1e3;
    // Free time per parse, in milliseconds.
    state.counters["ours_free_ms"] = ours_free_ns / static_cast<double>(ops) / 1e6;
#ifdef PELK_BENCH_RAPIDJSON
    state.counters["base_MBps"] = bytes / base_ns * 1e3;
    state.counters["base_free_ms"] = base_free_ns / static_cast<double>(ops) / 1e6;
    state.counters["ratio_vs_base"] = base_ns / ours_ns;
    // Combines parse and free for each side, so a cheap pool release on the baseline shows up
    // here.
    state.counters["ratio_with_free"] = (base_ns + base_free_ns) / (ours_ns + ours_free_ns);
#endif
}
BENCHMARK(json_parse)->Unit(benchmark::kMillisecond);

void json_write(benchmark::State& state) {
    const std::string& text = document();
    veskjson::element e;
    // Parsed once, outside timing; both writers serialize equivalent trees built from the same
    // text.
    e.parse(text);
#ifdef PELK_BENCH_RAPIDJSON
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    compare(
        state, text.size(),
        [&] {
            // A new output buffer on every call, so its growth is part of the cost on both sides.
            netbuf out;
            e.to_javascript(out);
            benchmark::DoNotOptimize(out.size());
        },
        [&] {
            rapidjson::StringBuffer sb;
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            d.Accept(w);
            benchmark::DoNotOptimize(sb.GetSize());
        });
#else
    // Without RapidJSON, only our writer is timed, and the counters come from bytes processed.
    for (auto _ : state) {
        netbuf out;
        e.to_javascript(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
#endif
}
BENCHMARK(json_write)->Unit(benchmark::kMillisecond);

// Push and pop of the same document on the value stack, against writing
// and parsing its text.
void json_value_stack(benchmark::State& state) {
    const std::string& text = document();
    veskjson::element e;
    e.parse(text);
    // The text-based path allocates a whole string and parses it; the stack path pushes into and
    // pops from a netbuf.
    compare(
        state, text.size(),
        [&] {
            netbuf packet;
            e.push(packet);
            veskjson::element back;
            back.pop(packet, false);
            benchmark::DoNotOptimize(back.kind());
        },
        [&] {
            veskjson::element back;
            back.parse(e.to_javascript_string());
            benchmark::DoNotOptimize(back.kind());
        });
}
BENCHMARK(json_value_stack)->Unit(benchmark::kMillisecond);

const std::string& payload() {
    static const std::string data = [] {
        std::string s;
        uint32_t x = 99;
        // Fills 8 MiB. About 10 draws in 16 ((x >> 28) < 10) append a 64-byte slice of the
        // document; the rest append one byte taken from bits 16–23 of x. The mix compresses, but
        // not trivially. Offsets stay below 100000, well inside the document, so every slice is a
        // full 64 bytes.
        while (s.size() < (8u << 20)) {
            x = x * 1103515245 + 12345;
            s += (x >> 28) < 10 ? document().substr(x % 100000, 64) : std::string(1, static_cast<char>(x >> 16));
        }
        // The last append can overshoot by up to 63 bytes, so the size is cut back to exactly 8
        // MiB.
        s.resize(8u << 20);
        return s;
    }();
    return data;
}

// Builds the netbuf from separate 64 KiB appends (128 for the 8 MiB payload), so hashing walks
// many pieces rather than one flat block.
netbuf chunked(const std::string& s) {
    netbuf nb;
    for (size_t at = 0; at < s.size(); at += 65536) {
        netbuf part(s.substr(at, 65536));
        nb.append(part);
    }
    return nb;
}

// The Mbed TLS baselines, one context per call as the wrappers keep one.
void sha512_mbps(benchmark::State& state) {
    const std::string& data = payload();
    const netbuf nb = chunked(data);
    compare(
        state, data.size(),
        [&] {
            xstd::sha512 h;
            xstd::hash_netbuf(h, nb);
            benchmark::DoNotOptimize(h.finish());
        },
        [&] {
            unsigned char out[64];
            // The final 0 selects SHA-512 rather than SHA-384.
            mbedtls_sha512_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, 0);
            benchmark::DoNotOptimize(out[0]);
        });
}
BENCHMARK(sha512_mbps)->Unit(benchmark::kMillisecond);

void sha256_mbps(benchmark::State& state) {
    const std::string& data = payload();
    const netbuf nb = chunked(data);
    compare(
        state, data.size(),
        [&] {
            xstd::sha256 h;
            xstd::hash_netbuf(h, nb);
            benchmark::DoNotOptimize(h.finish());
        },
        [&] {
            unsigned char out[32];
            // The final 0 selects SHA-256 rather than SHA-224.
            mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, 0);
            benchmark::DoNotOptimize(out[0]);
        });
}
BENCHMARK(sha256_mbps)->Unit(benchmark::kMillisecond);

void md5_mbps(benchmark::State& state) {
    const std::string& data = payload();
    const netbuf nb = chunked(data);
    compare(
        state, data.size(),
        [&] {
            xstd::md5 h;
            xstd::hash_netbuf(h, nb);
            benchmark::DoNotOptimize(h.finish());
        },
        [&] {
            unsigned char out[16];
            mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
            benchmark::DoNotOptimize(out[0]);
        });
}
BENCHMARK(md5_mbps)->Unit(benchmark::kMillisecond);

// Deflate at the default level (the level the system uses), zlib framing,
// against compress2 into one flat buffer.
void deflate_mbps(benchmark::State& state) {
    const std::string& data = payload();
    // compressBound gives the worst-case output size, so compress2 never runs out of room. This
    // buffer is allocated once outside timing, while ours builds a new netbuf on every call.
    std::string flat(compressBound(data.size()), '\0');
    compare(
        state, data.size(),
        [&] {
            pelk::zlib_compress c(false);
            netbuf out;
            c.push(out, data.data(), data.size());
            c.finish(out);
            benchmark::DoNotOptimize(out.size());
        },
        [&] {
            // Reset on every call, because compress2 replaces it with the compressed length.
            uLongf n = flat.size();
            compress2(reinterpret_cast<Bytef*>(flat.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), Z_DEFAULT_COMPRESSION);
            benchmark::DoNotOptimize(n);
        });
}
BENCHMARK(deflate_mbps)->Unit(benchmark::kMillisecond);

void inflate_mbps(benchmark::State& state) {
    const std::string& data = payload();
    netbuf z;
    {
        // Compressed once, outside timing, to give both inflaters the same input.
        pelk::zlib_compress c(false);
        c.push(z, data.data(), data.size());
        c.finish(z);
    }
    const std::string packed = z.to_string();
    std::string flat(data.size(), '\0');
    compare(
        state, data.size(),
        [&] {
            pelk::zlib_decompress d(false, data.size());
            netbuf out;
            d.push(out, packed.data(), packed.size());
            benchmark::DoNotOptimize(out.size());
        },
        [&] {
            // flat is exactly the original size, the room uncompress needs.
            uLongf n = flat.size();
            uncompress(reinterpret_cast<Bytef*>(flat.data()), &n, reinterpret_cast<const Bytef*>(packed.data()),
                       packed.size());
            benchmark::DoNotOptimize(n);
        });
    // Compressed size over original size; for example, 0.3 means the packed stream is 30% of the
    // payload.
    state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}
BENCHMARK(inflate_mbps)->Unit(benchmark::kMillisecond);

} // namespace
