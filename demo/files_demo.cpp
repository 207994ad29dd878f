// A file transfer between two hosts: two stand-in host processes, each with
// its own libremote_files, joined by a link; one sends a folder's contents,
// the other receives them into another folder. A progress line shows the
// bytes sent.
//
//   files_demo --from DIR --to DIR [--plugin libremote_files.so]
//              [--host stand_in_host_process]

#include "tests/support/host_process.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::host_process;
using test_support::json_quoted;

// Reads the answer's first field as an integer, or returns the fallback when the answer failed,
// the field is empty or std::stoll throws on it. Callers pass the last reading, so one bad poll
// keeps the previous figure.
int64_t number_or(const host_process::answer& a, int64_t fallback) {
    try {
        return a.ok && !a.field(0).empty() ? std::stoll(a.field(0)) : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// Both hosts' logs are printed after the reason, since either side may hold the cause; the exit
// status is 1.
int fail(const std::string& what, host_process& desk, host_process& client) {
    std::fprintf(stderr, "\nfiles_demo: %s\n---- sending host\n%s---- receiving host\n%s", what.c_str(),
                 desk.log().c_str(), client.log().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string from, to, plugin = REMOTE_LIB_DIR "/libremote_files.so", host = HOST_PROGRAM;
    // Options come in pairs after the program name, so argc must be odd: for example, argc 5 is
    // the program plus two pairs.
    bool known = argc % 2 == 1;
    for (int i = 1; known && i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        std::string* value = a == "--from" ? &from : a == "--to" ? &to : a == "--plugin" ? &plugin
                             : a == "--host" ? &host : nullptr;
        // An unknown option ends the loop and leads to the usage message below.
        known = value != nullptr;
        if (value) *value = argv[i + 1];
    }
    // A missing or non-directory folder is a usage error, with exit status 2, before any host
    // starts.
    if (!known || from.empty() || to.empty() || !fs::is_directory(from) || !fs::is_directory(to)) {
        std::fprintf(stderr, "usage: files_demo --from DIR --to DIR [--plugin libremote_files.so] [--host PROGRAM]\n");
        return 2;
    }
    const fs::path logs = fs::temp_directory_path();
    test_support::host_link_pair link;
    host_process desk(host, {"--plugin", plugin, "--session", "file_transfer", "--name", "desk"}, link.a,
                      (logs / "files_demo_desk.log").string());
    host_process client(host, {"--plugin", plugin, "--session", "file_transfer", "--name", "client", "--client"},
                        link.b, (logs / "files_demo_client.log").string());
    // Both hosts have been given their ends of the link before it is closed here.
    link.close();
    // Each host must accept both the send and receive settings; a refusal at this point is
    // reported as a failed start.
    for (host_process* h : {&desk, &client})
        for (const char* key : {"file_transfer.send", "file_transfer.recv"})
            if (!h->set("", key, R"("true")").ok) return fail("the hosts did not start", desk, client);
    // The receiving user's drop folder, and every question answered with nothing.
    (void)client.set("/", "file_transfer.destination", json_quoted(fs::absolute(to).string()));
    (void)client.ask({"answer", "", "null"});
    // Both hosts must open a session before either connects; the answers to connect are not
    // checked.
    for (host_process* h : {&desk, &client})
        if (!h->ask({"open", "10"}).ok) return fail("no file-transfer session", desk, client);
    for (host_process* h : {&desk, &client}) (void)h->ask({"connect"});

    // A JSON array of absolute paths; a comma goes in only once something follows the "[", so two
    // entries give ["/a","/b"] and an empty folder gives [].
    std::string paths = "[";
    for (const auto& e : fs::directory_iterator(from))
        paths += (paths.size() > 1 ? "," : "") + json_quoted(fs::absolute(e.path()).string());
    const auto start = std::chrono::steady_clock::now();
    const auto asked = desk.call("file_transfer/", "send", paths + "]");
    if (!asked.ok) return fail("send: " + asked.error, desk, client);

    // The first transfer of a fresh host process.
    const std::string node = "file_transfer/run.id_1000000001";
    std::string remote;
    int64_t done = 0, size = 0;
    // Polls every 100 ms until the receiver's result appears; "no node" errors are tolerated
    // because the run node may not exist yet.
    while (remote.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = number_or(desk.ask({"get", node, "progress.done"}), done);
        size = number_or(desk.ask({"get", node, "progress.size"}), size);
        const auto r = desk.ask({"get", node, "remote"});
        if (!r.ok && r.error.find("no node") == std::string::npos) return fail(r.error, desk, client);
        // The field is a quoted JSON string, so the quotes are stripped, and a size above 2
        // requires a non-empty string: "saved" in quotes becomes saved.
        if (r.ok && r.field(0).size() > 2) remote = r.field(0).substr(1, r.field(0).size() - 2);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The percentage uses integer division: 512 bytes of 2048 give 25%, and a size of 0 gives
        // 0.
        std::printf("\r  %lld bytes of about %lld sent (%3lld%%), %.1f MB/s   ", static_cast<long long>(done),
                    static_cast<long long>(size), static_cast<long long>(size > 0 ? done * 100 / size : 0),
                    s > 0 ? static_cast<double>(done) / s / 1e6 : 0.0);
        std::fflush(stdout);
        // Two minutes without a result counts as a failure.
        if (s > 120) return fail("the transfer did not end", desk, client);
    }
    // The size announced at the start is an estimate (it counts folders
    // too); a finished transfer gives what it came to.
    done = number_or(desk.ask({"get", node, "progress.done"}), done);
    size = number_or(desk.ask({"get", node, "progress.size"}), size);
    // With no known size the final line shows 100%; the %20s of an empty string pads the line to
    // cover what is left of the longer progress line.
    std::printf("\r  %lld bytes of %lld sent (%3lld%%)%20s\n", static_cast<long long>(done),
                static_cast<long long>(size), static_cast<long long>(size > 0 ? done * 100 / size : 100), "");
    // Only the result "saved" counts as success.
    if (remote != "saved") return fail("the receiver ended with " + remote, desk, client);
    std::printf("The files of %s were received into %s\n", from.c_str(), to.c_str());
    // Every host closes its session before either process is told to exit.
    for (host_process* h : {&desk, &client}) (void)h->ask({"close"});
    for (host_process* h : {&desk, &client}) (void)h->exit();
    return 0;
}
