#pragma once
// What the file-transfer benchmarks between two stand-in host processes
// share: where their trees go, the programs they are compared with (started
// with their resource use), and two hosts joined by a link, each with its
// own libremote_files.
//
// FILES_BENCH_DIR names where the trees go (default
// /dev/shm/remote_files_bench, kept between runs).

#include "bench/bench_timing.h"
#include "bench/files_delay_relay.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "tests/support/host_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace files_bench {

namespace fs = std::filesystem;
using test_support::host_process;
using test_support::json_quoted;

inline fs::path bench_root() {
    const char* dir = std::getenv("FILES_BENCH_DIR");
    if (dir && *dir) return dir;
    return fs::is_directory("/dev/shm") ? fs::path("/dev/shm/remote_files_bench")
                                        : fs::temp_directory_path() / "remote_files_bench";
}

struct usage {
    double cpu_s = 0;
    double peak_mib = 0;
};

inline usage usage_of(const rusage& r) {
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {secs(r.ru_utime) + secs(r.ru_stime), static_cast<double>(r.ru_maxrss) / 1024.0};
}

// The largest resident size of a running process (its own memory, from /proc).
inline double peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Whether b is a file with the same bytes as the file a.
inline bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(b, ec) || fs::file_size(b, ec) != fs::file_size(a, ec)) return false;
    // Read in pieces: this process stays small, and every program it starts
    // counts its size as part of their peak.
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

struct outcome {
    double seconds = 0;
    usage a, b;
    double wire_mb = 0;  // ours: the bytes the sender's link carried
    std::string error;
};

// A program with its standard input and output where asked (-1: /dev/null);
// waited for with its resource use.
inline pid_t spawn(const std::vector<std::string>& args, int in, int out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline bool reap(pid_t pid, usage& u) {
    if (pid <= 0) return false;
    int status = 0;
    rusage r{};
    while (::wait4(pid, &status, 0, &r) < 0 && errno == EINTR) {
    }
    u = usage_of(r);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One command, or two joined by a pipe.
inline outcome run_commands(const std::vector<std::string>& first, const std::vector<std::string>& second = {}) {
    outcome o;
    const double s = bench::seconds([&] {
        if (second.empty()) {
            if (!reap(spawn(first, -1, -1), o.a)) o.error = first[0] + " failed";
            return;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            o.error = "pipe";
            return;
        }
        const pid_t a = spawn(first, -1, p[1]);
        const pid_t b = spawn(second, p[0], -1);
        ::close(p[0]);
        ::close(p[1]);
        const bool ok_a = reap(a, o.a), ok_b = reap(b, o.b);
        if (!ok_a || !ok_b) o.error = first[0] + " failed";
    });
    o.seconds = s;
    return o;
}

// rsync's remote shell that runs the "remote" end here: a pipe between two
// rsync processes, as over ssh without the encryption.
inline fs::path local_shell() {
    const fs::path p = bench_root() / "local_shell";
    if (!fs::exists(p)) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n# rsync's remote shell: drop the host name, run the rest here.\nshift\nexec \"$@\"\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    return p;
}

// rsync -a over a pipe of the sources into dst, with extra options.
inline outcome run_rsync(const std::vector<std::string>& sources, const fs::path& dst,
                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"rsync", "-a", "-e", local_shell().string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back("localhost:" + dst.string() + "/");
    return run_commands(args);
}

// A sending desk and a receiving client joined by a link; the client drops
// what it receives (and syncs) into dst and answers every other dialog with
// nothing. With zip_off each tells the other to send uncompressed, as a peer
// that turns compression off does. error is set when they did not come up.
class host_pair {
public:
    // With keep_records false the hosts keep nothing of the plug-ins' calls
    // (stand_in_host_process --no-records).
    // With one_way the link between them is a delay_relay with that delay
    // each way.
    host_pair(const fs::path& dst, bool zip_off, bool keep_records = true,
              std::optional<std::chrono::milliseconds> one_way = std::nullopt) {
        const fs::path logs = bench_root();
        int desk_end = link_.a, client_end = link_.b;
        if (one_way) {
            // The desk's end, then the relay's two, then the client's.
            relay_.emplace(::fcntl(link_.b, F_DUPFD_CLOEXEC, 3), ::fcntl(far_link_.a, F_DUPFD_CLOEXEC, 3), *one_way);
            client_end = far_link_.b;
        }
        std::vector<std::string> desk_args{"--plugin", FILES_PLUGIN, "--session", "file_transfer", "--name", "desk"};
        std::vector<std::string> client_args{"--plugin", FILES_PLUGIN, "--session", "file_transfer",
                                             "--name",   "client",     "--client"};
        if (!keep_records)
            for (auto* args : {&desk_args, &client_args}) args->push_back("--no-records");
        desk.emplace(HOST_PROCESS, desk_args, desk_end, (logs / "desk.log").string());
        client.emplace(HOST_PROCESS, client_args, client_end, (logs / "client.log").string());
        link_.close();
        far_link_.close();
        for (host_process* h : hosts())
            for (const char* key : {"file_transfer.send", "file_transfer.recv"})
                if (!h->set("", key, R"("true")").ok) {
                    error = "the hosts did not start";
                    return;
                }
        (void)client->set("/", "file_transfer.destination", json_quoted(dst.string()));
        (void)client->ask({"answer", "change_destination_sync", json_quoted(dst.string())});
        (void)client->ask({"answer", "", "null"});
        for (host_process* h : hosts())
            if (!h->ask({"open", "10"}).ok) {
                error = "no file-transfer session";
                return;
            }
        for (host_process* h : hosts()) (void)h->ask({"connect"});
        if (zip_off) turn_zip_off();
    }

    // The desk's own request of kind ("send" or "sync") for the paths; the
    // seconds from the request until the sender heard the receiver saved
    // and the receiver is done. node: the transfer's node on both sides.
    double transfer(const std::string& kind, const std::vector<std::string>& paths, const std::string& node,
                    int limit_ms = 600000) {
        std::string list = "[";
        for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json_quoted(p);
        return bench::seconds([&] {
            const auto asked = desk->call("file_transfer/", kind, list + "]");
            if (!asked.ok) {
                error = kind + ": " + asked.error;
                return;
            }
            const auto saved = desk->wait(node, "remote", "saved", limit_ms);
            if (!saved.ok) error = "sender: " + saved.error;
            const auto done = client->wait(node, "status", "done", limit_ms);
            if (!done.ok && error.empty()) error = "receiver: " + done.error;
        });
    }

    // The desk's file manager sends the paths into the client's folder dst
    // (a manager transfer, "send_dest"), as transfer does for its requests.
    double manager_transfer(const std::vector<std::string>& paths, const fs::path& dst, const std::string& node,
                            int limit_ms = 600000) {
        std::string list = "[";
        for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json_quoted(p);
        const std::string args = R"({"files":)" + list + R"(],"destination":)" + json_quoted(dst.string()) + "}";
        return bench::seconds([&] {
            const auto asked = desk->call("file_transfer", "send_dest", args);
            if (!asked.ok || asked.field(0).find("200") == std::string::npos) {
                error = "send_dest: " + (asked.ok ? asked.field(0) : asked.error);
                return;
            }
            const auto saved = desk->wait(node, "remote", "saved", limit_ms);
            if (!saved.ok) error = "sender: " + saved.error;
            const auto done = client->wait(node, "status", "done", limit_ms);
            if (!done.ok && error.empty()) error = "receiver: " + done.error;
        });
    }

    // The desk may manage files and the client lets it manage its own, as
    // the users allowed.
    void allow_managing() {
        for (host_process* h : hosts()) (void)h->set("file_transfer/", "file_transfer.list", R"("true")");
        (void)client->set("", "permissions.files_managed_remotely", R"("true")");
        (void)client->set("file_transfer", "permissions.files_managed_remotely", R"("true")");
    }

    // Both logs, for a failure's report.
    std::string logs() { return "---- desk\n" + desk->log() + "---- client\n" + client->log(); }

    // Closes both sessions and ends both processes; each one's use.
    void finish(usage& a, usage& b) {
        for (host_process* h : hosts()) (void)h->ask({"close"});
        const double peak_desk = peak_mib(desk->pid()), peak_client = peak_mib(client->pid());
        rusage ra{}, rb{};
        (void)desk->exit(&ra);
        (void)client->exit(&rb);
        a = {usage_of(ra).cpu_s, peak_desk};
        b = {usage_of(rb).cpu_s, peak_client};
    }

    // Each process numbers its transfers from 1000000001 on.
    static std::string transfer_node(int n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); }

    std::string error;
    std::optional<host_process> desk, client;

private:
    std::vector<host_process*> hosts() { return {&*desk, &*client}; }

    void turn_zip_off() {
        netbuf command;
        ft::push_command(command, "zip_off");
        for (host_process* h : hosts())
            if (!h->ask({"peer_data", command.to_string()}).ok) {
                error = "zip_off not sent";
                return;
            }
        // Each side has read the other's commands (the count includes the
        // eight announced at connection).
        for (host_process* h : hosts()) {
            for (int i = 0;; ++i) {
                const auto t = h->ask({"traffic"});
                if (t.ok && std::stoll(t.field(2)) >= 9) break;
                if (i > 500) {
                    error = "zip_off not received";
                    return;
                }
                usleep(2000);
            }
        }
    }

    test_support::host_link_pair link_;
    test_support::host_link_pair far_link_;  // the relay's to the client, when there is one
    std::optional<delay_relay> relay_;
};

} // namespace files_bench
