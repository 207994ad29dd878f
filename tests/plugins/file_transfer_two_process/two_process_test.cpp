// File transfers between two stand-in host processes, each with its own
// loaded libremote_files: the hosts carry the channel's packets over a link
// and real trees move between temporary folders.

#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "tests/support/descriptors.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::file_bytes;
using test_support::random_bytes;
using test_support::write_file;
using test_support::host_process;
using test_support::json_quoted;

// Each process numbers its transfers from 1000000001 on.
const char* const first_transfer = "file_transfer/run.id_1000000001";
const char* const second_transfer = "file_transfer/run.id_1000000002";

// Every file below dir (relative name to content), the sync lists left out.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != ".file.sync.dat")
            out[fs::relative(e.path(), dir).string()] = file_bytes(e.path().string());
    return out;
}

int64_t sent_data_bytes(host_process& h) {
    const auto t = h.ask({"traffic"});
    return t.ok ? std::stoll(t.field(4)) : -1;
}

// A sending desk and a receiving client joined by a link; both may send and
// receive, the client's dialogs are answered with nothing (sync asks where
// to) and it receives into dst. Logs are printed when the test fails.
struct two_hosts {
    two_hosts() {
        fs::create_directories(src);
        fs::create_directories(dst);
        for (bool client : {false, true}) {
            std::vector<std::string> args{"--plugin", FILES_PLUGIN, "--session", "file_transfer", "--name",
                                          client ? "client" : "desk"};
            if (client) args.push_back("--client");
            (client ? viewer : desk).emplace(HOST_PROCESS, args, client ? link.b : link.a,
                                             (dir / (client ? "client.log" : "desk.log")).string());
        }
        link.close();
    }
    ~two_hosts() {
        if (::testing::Test::HasFailure() && desk && viewer)
            std::cout << "---- desk\n" << desk->log() << "---- client\n" << viewer->log();
    }

    void connect() {
        ASSERT_TRUE(desk->started() && viewer->started());
        for (host_process* h : {&*desk, &*viewer}) {
            ASSERT_TRUE(h->set("", "file_transfer.send", R"("true")").ok);
            ASSERT_TRUE(h->set("", "file_transfer.recv", R"("true")").ok);
        }
        // Where the session's settings are read.
        ASSERT_TRUE(viewer->set("/", "file_transfer.destination", json_quoted(dst.string())).ok);
        ASSERT_TRUE(viewer->ask({"answer", "change_destination_sync", json_quoted(dst.string())}).ok);
        ASSERT_TRUE(viewer->ask({"answer", "", "null"}).ok);
        for (host_process* h : {&*desk, &*viewer}) {
            const auto opened = h->ask({"open", "10"});
            ASSERT_TRUE(opened.ok) << opened.error;
        }
        for (host_process* h : {&*desk, &*viewer}) ASSERT_TRUE(h->ask({"connect"}).ok);
    }

    // The host's own request, as its user interface makes it: kind is "send"
    // or "sync"; waits until the sender heard how it ended.
    ::testing::AssertionResult send(const std::string& kind, const std::vector<std::string>& names,
                                    const char* node) {
        std::string paths = "[";
        for (const auto& n : names) paths += (paths.size() > 1 ? "," : "") + json_quoted((src / n).string());
        const auto asked = desk->call("file_transfer/", kind, paths + "]");
        if (!asked.ok) return ::testing::AssertionFailure() << kind << ": " << asked.error;
        const auto saved = desk->wait(node, "remote", "saved", 60000);
        if (!saved.ok) return ::testing::AssertionFailure() << "sender: " << saved.error;
        const auto done = viewer->wait(node, "status", "done");
        if (!done.ok) return ::testing::AssertionFailure() << "receiver: " << done.error;
        return ::testing::AssertionSuccess();
    }

    test_support::temp_dir dir;
    const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
    test_support::host_link_pair link;
    std::optional<host_process> desk, viewer;
};

// A few files, a 1 MiB random one among them, and a folder with a subfolder
// and an empty file.
void make_tree(const fs::path& src) {
    write_file(src / "big.bin", random_bytes(1 << 20, 7));
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "sub" / "empty", "");
    write_file(src / "sub" / "deeper" / "c.bin", random_bytes(5000, 8));
    write_file(src / "sub" / "deeper" / "d.txt", std::string(20000, 'd'));
}

// A folder's sync list that is not a regular file of its own (a FIFO, a link
// to a FIFO, a link to a list elsewhere) is one that cannot be read: the
// sync neither waits on it nor follows it, backs up the local file, and
// writes a list of its own in its place, leaving the link's target alone.
TEST(file_transfer_two_process, a_sync_list_that_is_no_regular_file_counts_as_unreadable) {
    for (const char* kind : {"fifo", "link to a fifo", "link to a list"}) {
        SCOPED_TRACE(kind);
        two_hosts h;
        write_file(h.src / "a.txt", "alpha, the sender's\n");
        write_file(h.src / "b.bin", random_bytes(70000, 5));
        write_file(h.dst / "a.txt", "local\n");
        const fs::path list = h.dst / ".file.sync.dat", outside = h.dir.path() / "elsewhere";
        const std::string kind_s = kind;
        if (kind_s == "link to a list") {
            // Records that would let "a.txt" be overwritten without a copy.
            struct stat st {};
            ASSERT_EQ(::stat((h.dst / "a.txt").c_str(), &st), 0);
            netbuf packet;
            netbuf record;
            pelk::netbuf_push_int64(record, 0);
            pelk::netbuf_push_int64(record, 0);
            pelk::netbuf_push_int64(record, st.st_mtime);
            pelk::netbuf_push_uint64(record, 6);
            pelk::netbuf_push_string(packet, "a.txt");
            pelk::netbuf_push_netbuf(packet, record);
            pelk::netbuf_push_uint32(packet, 1);
            write_file(outside, packet.to_string());
        } else {
            ASSERT_EQ(::mkfifo((kind_s == "fifo" ? list : outside).c_str(), 0600), 0);
        }
        if (kind_s != "fifo") fs::create_symlink(outside, list);
        const std::string outside_before = kind_s == "link to a list" ? file_bytes(outside.string()) : "";

        ASSERT_NO_FATAL_FAILURE(h.connect());
        EXPECT_TRUE(h.send("sync", {"a.txt", "b.bin"}, first_transfer));
        auto expected = tree(h.src);
        expected["a(1).txt"] = "local\n";
        EXPECT_EQ(tree(h.dst), expected);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(list)));
        if (kind_s == "link to a list") {
            EXPECT_EQ(file_bytes(outside.string()), outside_before);
        } else if (kind_s == "link to a fifo") {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(outside)));
        }
    }
}

// Ten syncs into folders whose lists are FIFOs, then a plain transfer into
// another folder: none of them waits on a list, so all eleven end.
TEST(file_transfer_two_process, fifo_sync_lists_stall_no_transfer) {
    two_hosts h;
    constexpr int folders = 10;
    for (int i = 0; i < folders; ++i) {
        const std::string name = "f" + std::to_string(i);
        write_file(h.src / name / "x.txt", "x" + std::to_string(i));
        fs::create_directories(h.dst / name);
        ASSERT_EQ(::mkfifo((h.dst / name / ".file.sync.dat").c_str(), 0600), 0);
    }
    write_file(h.src / "plain.txt", "plain\n");
    ASSERT_NO_FATAL_FAILURE(h.connect());
    for (int i = 0; i < folders; ++i) {
        const std::string folder = json_quoted((h.src / ("f" + std::to_string(i))).string());
        const auto asked = h.desk->call("file_transfer/", "sync", "[" + folder + "]");
        ASSERT_TRUE(asked.ok) << asked.error;
    }
    const auto asked = h.desk->call("file_transfer/", "send", "[" + json_quoted((h.src / "plain.txt").string()) + "]");
    ASSERT_TRUE(asked.ok) << asked.error;
    for (int i = 1; i <= folders + 1; ++i) {
        const std::string node = "file_transfer/run.id_" + std::to_string(1000000000 + i);
        EXPECT_TRUE(h.desk->wait(node, "remote", "saved", 60000).ok) << node;
        EXPECT_TRUE(h.viewer->wait(node, "status", "done").ok) << node;
    }
    EXPECT_EQ(tree(h.dst), tree(h.src));
}

// The tree arrives as it is, and each side's progress ends at 100%: the
// bytes of the files, done of as many (the start's estimate counted the
// folders too).
TEST(file_transfer_two_process, a_tree_arrives_byte_for_byte) {
    two_hosts h;
    make_tree(h.src);
    ASSERT_NO_FATAL_FAILURE(h.connect());
    ASSERT_TRUE(h.send("send", {"big.bin", "a.txt", "sub"}, first_transfer));
    EXPECT_EQ(tree(h.dst), tree(h.src));
    EXPECT_TRUE(fs::is_directory(h.dst / "sub" / "deeper"));
    // The random file cannot shrink: it crossed the link.
    EXPECT_GT(sent_data_bytes(*h.desk), int64_t{1} << 20);
    size_t bytes = 0;
    for (const auto& [name, content] : tree(h.src)) bytes += content.size();
    for (host_process* p : {&*h.desk, &*h.viewer}) {
        EXPECT_EQ(p->ask({"get", first_transfer, "progress.done"}).field(0), std::to_string(bytes));
        EXPECT_EQ(p->ask({"get", first_transfer, "progress.size"}).field(0), std::to_string(bytes));
    }
}

// A tree 600 folders deep, a file in every tenth and in the last, between
// two hosts at the usual soft limit of 1,024 descriptors: it arrives as it
// is, and nothing of the receiver's working folder is left.
TEST(file_transfer_two_process, a_deep_tree_arrives_under_the_usual_descriptor_limit) {
    two_hosts h;
    fs::path at = h.src / "deep";
    for (int level = 0; level < 600; ++level) {
        if (level % 10 == 0 || level == 599) write_file(at / "f.txt", "level " + std::to_string(level));
        at /= "d";
    }
    ASSERT_NO_FATAL_FAILURE(h.connect());
    for (host_process* p : {&*h.desk, &*h.viewer}) ASSERT_TRUE(test_support::limit_descriptors(p->pid(), 1024));
    test_support::peak_descriptors peak(h.viewer->pid());
    ASSERT_TRUE(h.send("send", {"deep"}, first_transfer));
    EXPECT_EQ(tree(h.dst), tree(h.src));
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dst), fs::directory_iterator()), 1);
    std::cout << "peak open descriptors of the receiving host: " << peak.peak() << "\n";
}

// What a long session's soak relies on: a finished transfer that both
// users cleared leaves no transfer object, and its state node is let go
// (no reference, callback or watch of the plug-in's on it).
TEST(file_transfer_two_process, cleared_transfers_leave_nothing_behind) {
    two_hosts h;
    make_tree(h.src);
    ASSERT_NO_FATAL_FAILURE(h.connect());
    const int transfers = 12;
    auto node = [](int n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); };
    for (int n = 1; n <= transfers; ++n) {
        ASSERT_TRUE(h.send("send", {"a.txt", "sub"}, node(n).c_str()));
        EXPECT_EQ(tree(h.dst), (std::map<std::string, std::string>{{"a.txt", "alpha\n"},
                                                                   {"sub/empty", ""},
                                                                   {"sub/deeper/c.bin", random_bytes(5000, 8)},
                                                                   {"sub/deeper/d.txt", std::string(20000, 'd')}}));
        fs::remove_all(h.dst);
        fs::create_directories(h.dst);
        for (host_process* p : {&*h.desk, &*h.viewer}) ASSERT_TRUE(p->call(node(n), "clear", "null").ok);
    }
    for (host_process* p : {&*h.desk, &*h.viewer}) {
        EXPECT_TRUE(test_support::eventually([&] { return p->counters()["transfer_impl_count"] == 0; }));
        ASSERT_TRUE(p->ask({"drop_released", "file_transfer"}).ok);
        for (int n = 1; n <= transfers; ++n) EXPECT_FALSE(p->ask({"get", node(n), "status"}).ok) << node(n);
    }
}

// A peer that turns compression off ("zip_off" after its "zip_on") gets
// plain data packets, and reads them as such.
TEST(file_transfer_two_process, a_peer_can_turn_compression_off) {
    two_hosts h;
    make_tree(h.src);
    ASSERT_NO_FATAL_FAILURE(h.connect());
    netbuf command;
    ft::push_command(command, "zip_off");
    for (host_process* p : {&*h.desk, &*h.viewer}) ASSERT_TRUE(p->ask({"peer_data", command.to_string()}).ok);
    // Both have read the other's commands: the eight of the connection and this one.
    for (host_process* p : {&*h.desk, &*h.viewer})
        ASSERT_TRUE(test_support::eventually([&] {
            const auto t = p->ask({"traffic"});
            return t.ok && std::stoll(t.field(2)) >= 9;
        }));
    ASSERT_TRUE(h.send("send", {"big.bin", "a.txt", "sub"}, first_transfer));
    EXPECT_EQ(tree(h.dst), tree(h.src));
    // 20,000 bytes of one letter would shrink to a few dozen compressed.
    EXPECT_GT(sent_data_bytes(*h.desk), (int64_t{1} << 20) + 5000 + 20000);
}

TEST(file_transfer_two_process, a_second_sync_sends_only_what_changed) {
    two_hosts h;
    make_tree(h.src);
    ASSERT_NO_FATAL_FAILURE(h.connect());
    const std::vector<std::string> names{"big.bin", "a.txt", "sub"};
    // Times far apart: a change within the same second must not decide it.
    fs::last_write_time(h.src / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    ASSERT_TRUE(h.send("sync", names, first_transfer));
    EXPECT_EQ(tree(h.dst), tree(h.src));

    const int64_t before = sent_data_bytes(*h.desk);
    write_file(h.src / "a.txt", "alpha, changed\n");
    ASSERT_TRUE(h.send("sync", names, second_transfer));
    // The changed file replaces the one here, which is kept under a free name.
    auto expected = tree(h.src);
    expected["a(1).txt"] = "alpha\n";
    EXPECT_EQ(tree(h.dst), expected);
    // The unchanged megabyte is not sent again.
    EXPECT_LT(sent_data_bytes(*h.desk) - before, 100000);
}

} // namespace
