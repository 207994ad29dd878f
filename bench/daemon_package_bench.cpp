// Installing a 50 MiB signed package (read, hash and signature checks, write,
// installed manifest) against copying the same files, and SHA-512 over
// netbuf chunks against one contiguous buffer. Peak memory is reported as
// the process's maximum resident size. The package folder is fixed under
// /opt/kavu_daemon: run as root inside tests/support/private_etc.sh.

#include "KAVU_daemon/installer.h"
#include "KAVU_daemon/verify.h"
#include "pelk/config.h"
#include "pelk/crypto_hash.h"
#include "pelk/logger.h"
#include "tests/support/rsa_signer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Ten files of 5 MiB make the 52,428,800 bytes per iteration that SetBytesProcessed counts.
constexpr size_t file_count = 10;
constexpr size_t file_size = 5 * 1024 * 1024;  // 50 MiB in all
// The files and the signed manifest live here. Nothing in these benchmarks deletes the folder.
const std::string src = "/opt/kavu_daemon/bench_src";

// An xorshift generator with shifts 13, 17 and 5, seeded with the index, keeps the low byte of
// each state. Each file differs from the others, but repeated calls give identical bytes, so the
// hashes and copies always match.
std::string file_bytes(size_t i) {
    std::string bytes(file_size, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(i);
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB. It is the peak over the whole
// process life, including memory used by earlier benchmarks.
double max_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool ready(benchmark::State& state) {
    if (!std::getenv("REMOTE_PRIVATE_ETC") || ::geteuid() != 0) {
        state.SkipWithError("run as root under tests/support/private_etc.sh");
        return false;
    }
    return true;
}

// Half the files hashed, half from root-only sources; signed with a test key
// that the root configuration trusts.
const std::string& package_manifest() {
    // The static initialiser runs once per process. Both install and copy call package_manifest,
    // so the files exist whichever benchmark runs first.
    static const std::string path = [] {
        pelk::set_log_filter([](const char*, size_t, int, void*) { return 0; });
        static test_support::rsa_signer signer(4096);
        pelk::set_config_string_ex(pelk::config_system, daemon_impl::production_key_setting,
                                   test_support::base64(signer.key()), false);
        fs::create_directories(src);
        veskjson::element manifest;
        manifest.parse(R"({"commands": {"c": {"binary": "f0"}}})");
        auto& files = manifest.get_or_create("files").set_array();
        for (size_t i = 0; i < file_count; ++i) {
            const std::string name = "f" + std::to_string(i);
            const std::string bytes = file_bytes(i);
            // The temporary stream closes at the end of the statement, so each file is complete on
            // disk before the manifest is signed.
            std::ofstream(src + "/" + name, std::ios::binary) << bytes;
            veskjson::element entry;
            entry.get_or_create("src").set_string() = name;
            // Only even indices (f0, f2, f4, f6, f8) get a base64 SHA-512 hash entry.
            if (i % 2 == 0) entry.get_or_create("hash").set_string() = test_support::base64(test_support::sha512_of(bytes));
            files.push_back(std::move(entry));
        }
        signer.sign(manifest);
        std::ofstream(src + "/kavu_daemon.json") << manifest.to_javascript_string();
        return src + "/kavu_daemon.json";
    }();
    return path;
}

void BM_package_install_50MiB(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string& path = package_manifest();
    // This is read after the manifest is built, so it already includes the peak reached while
    // generating the 5 MiB buffers.
    const double before = max_rss_mib();
    for (auto _ : state) {
        auto pkg = daemon_impl::load_package(path);
        pkg->write();
        // Removal runs with timing paused, so each iteration installs into an empty state and only
        // the install is measured.
        state.PauseTiming();
        pkg->remove();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_count * file_size));
    state.counters["rss_before_MiB"] = before;
    state.counters["peak_rss_MiB"] = max_rss_mib();
}

// Baseline: the same files copied by the standard library.
void BM_copy_files_baseline(benchmark::State& state) {
    if (!ready(state)) return;
    package_manifest();
    const std::string target = "/opt/kavu_daemon/bench_copy";
    for (auto _ : state) {
        // copy_file with default options throws if the target file exists, so the untimed
        // remove_all between iterations is required.
        fs::create_directories(target);
        for (size_t i = 0; i < file_count; ++i)
            fs::copy_file(src + "/f" + std::to_string(i), target + "/f" + std::to_string(i));
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_count * file_size));
}

void BM_sha512_netbuf_chunks(benchmark::State& state) {
    const std::string bytes = file_bytes(0);
    netbuf buf;
    // 5 MiB divides exactly into 80 appends of 65536 bytes, so the last append stays inside bytes.
    for (size_t off = 0; off < bytes.size(); off += 65536) buf.append_bytes(bytes.data() + off, 65536);
    for (auto _ : state) {
        xstd::sha512 h;
        xstd::hash_netbuf(h, buf);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Baseline: one contiguous buffer in one update.
void BM_sha512_one_buffer(benchmark::State& state) {
    const std::string bytes = file_bytes(0);
    for (auto _ : state) {
        xstd::sha512 h;
        // Hashing the same 5 MiB as the chunked version means any gap between the two is the cost
        // of walking netbuf chunks.
        h.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

} // namespace

BENCHMARK(BM_package_install_50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_copy_files_baseline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_sha512_netbuf_chunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha512_one_buffer)->Unit(benchmark::kMillisecond);
