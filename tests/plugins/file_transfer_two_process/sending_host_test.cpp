// The sending side between two stand-in host processes: what a host keeps of
// the sends a peer asks for.

#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CLANG_SANITIZER 1
#endif
#endif
#ifndef CLANG_SANITIZER
#define CLANG_SANITIZER 0
#endif

namespace fs = std::filesystem;
using test_support::file_bytes;
using test_support::host_process;
using test_support::json_quoted;
using test_support::write_file;

std::string node(int n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); }

// A desk and a client joined by a link, each answering every question with
// nothing; the client lets the desk manage its files. extra: more of each
// host's options.
struct hosts {
    explicit hosts(const std::vector<std::string>& extra = {}) {
        for (bool c : {false, true}) {
            std::vector<std::string> args{"--plugin", FILES_PLUGIN, "--session", "file_transfer", "--name",
                                          c ? "client" : "desk"};
            if (c) args.push_back("--client");
            args.insert(args.end(), extra.begin(), extra.end());
            (c ? client : desk).emplace(HOST_PROCESS, args, c ? link.b : link.a,
                                        (dir.path() / (c ? "client.log" : "desk.log")).string());
        }
        link.close();
    }
    ~hosts() {
        if (::testing::Test::HasFailure() && desk && client)
            std::cout << "---- desk\n" << desk->log() << "---- client\n" << client->log();
    }
    void connect() {
        ASSERT_TRUE(desk->started() && client->started());
        for (host_process* h : {&*desk, &*client}) {
            ASSERT_TRUE(h->set("", "file_transfer.send", R"("true")").ok);
            ASSERT_TRUE(h->set("", "file_transfer.recv", R"("true")").ok);
            ASSERT_TRUE(h->set("file_transfer/", "file_transfer.list", R"("true")").ok);
            ASSERT_TRUE(h->ask({"answer", "", "null"}).ok);
        }
        ASSERT_TRUE(client->set("", "permissions.files_managed_remotely", R"("true")").ok);
        ASSERT_TRUE(client->set("file_transfer", "permissions.files_managed_remotely", R"("true")").ok);
        for (host_process* h : {&*desk, &*client}) ASSERT_TRUE(h->ask({"open", "10"}).ok);
        for (host_process* h : {&*desk, &*client}) ASSERT_TRUE(h->ask({"connect"}).ok);
        // Each has read the other's announcements (the eight of the
        // connection): the file manager's requests need them.
        for (host_process* h : {&*desk, &*client})
            ASSERT_TRUE(test_support::eventually([&] {
                const auto t = h->ask({"traffic"});
                return t.ok && std::stoll(t.field(2)) >= 8;
            }));
    }

    test_support::temp_dir dir;
    test_support::host_link_pair link;
    std::optional<host_process> desk, client;
};

// The desk's file manager asks the client 2,000 times to send it a file,
// each into a folder of its own: the client keeps only the latest of the
// sends it finished (a transfer and its stand-in each), and its heap stays
// level.
TEST(sending_host, finished_sends_a_peer_asks_for_are_bounded) {
    constexpr int requests = 2000;
    // The hosts keep no records of their own: what grows is the plug-in's.
    hosts h({"--no-records"});
    ASSERT_NO_FATAL_FAILURE(h.connect());
    const fs::path src = h.dir.path() / "f.txt";
    write_file(src, "a file the peer asks for\n");
    const auto heap = [&] {
        (void)h.client->ask({"drop_released", "file_transfer"});
        return std::stod(h.client->ask({"heap"}).field(0)) / 1048576.0;
    };
    const double before = heap();
    int most = 0;
    for (int i = 1; i <= requests; ++i) {
        const fs::path dst = h.dir.path() / "dst" / std::to_string(i);
        fs::create_directories(dst);
        const auto asked = h.desk->call("file_transfer", "send_dest.remote",
                                        R"({"files":[)" + json_quoted(src.string()) +
                                            R"(],"destination":)" + json_quoted(dst.string()) + "}");
        ASSERT_TRUE(asked.ok && asked.field(0).find("\"status\":200") != std::string::npos)
            << i << ": " << asked.error << asked.field(0);
        if (i % 100 == 0) most = std::max(most, h.client->counters()["transfer_impl_count"]);
    }
    ASSERT_TRUE(h.client->wait(node(requests), "remote", "saved", 60000).ok);
    ASSERT_TRUE(h.desk->wait(node(requests), "status", "done").ok);
    EXPECT_EQ(file_bytes((h.dir.path() / "dst" / std::to_string(requests) / "f.txt").string()),
              "a file the peer asks for\n");
    const int kept = h.client->counters()["transfer_impl_count"];
    EXPECT_LE(std::max(most, kept), 600) << "kept " << kept << ", at most " << most;
    // The oldest went as the host's "clear" takes them, node and all; the
    // latest are there.
    (void)h.client->ask({"drop_released", "file_transfer"});
    EXPECT_FALSE(h.client->ask({"get", node(1), "status"}).ok);
    EXPECT_EQ(h.client->ask({"get", node(requests), "status"}).field(0), R"("done")");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !CLANG_SANITIZER
    // Kept without a bound, they took 16 KiB each.
    EXPECT_LT(heap() - before, 20.0) << "sender heap growth MiB";
#else
    (void)before;
#endif
}

} // namespace
