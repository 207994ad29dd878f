// Sync mode at scale between two host processes, each with its own
// libremote_files, against rsync -a over a pipe on the same folder: one
// folder of N files of 1 KiB (N = 1,000, 5,000, 20,000) synced into an empty
// folder ("first"), again with nothing changed ("unchanged"), and again after
// 10 source files got a new modification time with the same content
// ("touched"). Each step runs once, from the request to the last file in
// place; both hosts live for the three steps, as one session of a user who
// syncs again.
//
// Counters per step (first, unchanged, touched): ours_*_s and rsync_*_s
// (seconds), ratio_*_vs_rsync, ours_*_ms_per_file, list_writes_* (times the
// receiver put the folder's sync list in place, seen by inotify) and
// recv_wrote_*_MB (bytes the receiving process handed to write calls, from
// /proc). Time per file across N shows how the cost grows with the folder.
//
// FILES_BENCH_DIR names where the trees go (see files_bench_hosts.h).

#include "bench/files_bench_hosts.h"
#include "tests/support/file_bytes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using files_bench::bench_root;

constexpr const char* folder_name = "folder";
constexpr int touched_files = 10;
// Source times: fixed, so every run starts from the same folder; touching
// moves a file an hour on.
constexpr time_t base_time = 1700000000;

fs::path file_path(const fs::path& folder, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.bin", i);
    return folder / name;
}

void set_mtime(const fs::path& p, time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utime " + p.string());
}

// The source folder of n files, made on first use.
fs::path prepare(int n) {
    const fs::path root = bench_root() / ("sync_" + std::to_string(n));
    const fs::path folder = root / "src" / folder_name, ready = root / "ready";
    if (!fs::exists(ready)) {
        fs::remove_all(root / "src");
        fs::create_directories(folder);
        for (int i = 0; i < n; ++i) {
            test_support::write_file(file_path(folder, i), test_support::random_bytes(1024, static_cast<unsigned>(i)));
            set_mtime(file_path(folder, i), base_time);
        }
        std::ofstream(ready) << "1\n";
    }
    return folder;
}

// Spread over the folder.
void touch(const fs::path& folder, int n, time_t t) {
    for (int k = 0; k < touched_files; ++k) set_mtime(file_path(folder, k * n / touched_files), t);
}

bool same_folder(const fs::path& src, const fs::path& dst, int n) {
    int arrived = 0;
    for (const auto& e : fs::directory_iterator(dst)) arrived += e.path().filename() != ".file.sync.dat";
    if (arrived != n) return false;
    for (int i = 0; i < n; ++i) {
        const std::string theirs = test_support::file_bytes(file_path(src, i).string());
        if (theirs == "missing" || test_support::file_bytes(file_path(dst, i).string()) != theirs) return false;
    }
    return true;
}

// Bytes a process handed to write calls so far.
int64_t written_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line))
        if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

// Counts the times a file of the name is put in place in a folder (written
// and closed, or renamed there), read as it happens so the queue never
// overflows.
class put_counter {
public:
    put_counter(const fs::path& folder, const char* name) : name_(name) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        thread_ = std::thread([this] { run(); });
    }
    ~put_counter() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // The count since the last call, once the events so far are read.
    int64_t take() {
        settle_ = true;
        while (settle_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count_.exchange(0);
    }

private:
    void run() {
        alignas(inotify_event) char buffer[1 << 16];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 5);
            if (ready <= 0) {
                if (ready == 0) settle_ = false;  // nothing pending: counted up to now
                continue;
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0 && std::strcmp(e->name, name_) == 0) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    const char* name_;
    int fd_ = -1;
    std::atomic<bool> stop_{false}, settle_{false};
    std::atomic<int64_t> count_{0};
    std::thread thread_;
};

const char* const steps[] = {"first", "unchanged", "touched"};

void BM_files_sync(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fs::path src;
    try {
        src = prepare(n);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const fs::path dst = bench_root() / "sync_dst", dst_rsync = bench_root() / "sync_dst_rsync";
    double ours[3] = {}, rsync[3] = {}, wrote_mb[3] = {};
    int64_t writes[3] = {};
    std::string error;
    for (auto _ : state) {
        for (const auto& d : {dst, dst_rsync}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        // The folder exists beforehand, so its list can be watched.
        fs::create_directories(dst / folder_name);
        touch(src, n, base_time);
        {
            files_bench::host_pair hosts(dst, false);
            put_counter lists(dst / folder_name, ".file.sync.dat");
            for (int step = 0; step < 3 && hosts.error.empty(); ++step) {
                if (step == 2) touch(src, n, base_time + 3600);
                const int64_t before = written_bytes(hosts.client->pid());
                ours[step] = hosts.transfer("sync", {src.string()}, files_bench::host_pair::transfer_node(step + 1));
                wrote_mb[step] = static_cast<double>(written_bytes(hosts.client->pid()) - before) / 1e6;
                writes[step] = lists.take();
            }
            if (hosts.error.empty() && !same_folder(src, dst / folder_name, n))
                hosts.error = "the synced folder differs from its source";
            error = hosts.error.empty() ? "" : hosts.error + "\n" + hosts.logs();
            files_bench::usage a, b;
            hosts.finish(a, b);
        }
        touch(src, n, base_time);
        for (int step = 0; step < 3 && error.empty(); ++step) {
            if (step == 2) touch(src, n, base_time + 3600);
            const files_bench::outcome o = files_bench::run_rsync({src.string()}, dst_rsync);
            rsync[step] = o.seconds;
            if (!o.error.empty()) error = o.error;
        }
        state.SetIterationTime(ours[0] + ours[1] + ours[2]);
    }
    touch(src, n, base_time);
    fs::remove_all(dst);
    fs::remove_all(dst_rsync);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (int step = 0; step < 3; ++step) {
        const std::string s = steps[step];
        state.counters["ours_" + s + "_s"] = ours[step];
        state.counters["rsync_" + s + "_s"] = rsync[step];
        state.counters["ratio_" + s + "_vs_rsync"] = ours[step] / rsync[step];
        state.counters["ours_" + s + "_ms_per_file"] = ours[step] * 1e3 / n;
        state.counters["list_writes_" + s] = static_cast<double>(writes[step]);
        state.counters["recv_wrote_" + s + "_MB"] = wrote_mb[step];
    }
}

BENCHMARK(BM_files_sync)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
