// Files read ahead of their turn, between two stand-in host processes. The
// sender reads (and compresses) files before their headers go out; every
// answer that moves its position (a part file's MD5 and offset, a skipped
// file) must leave each file with its own bytes and each "finish" record,
// on both sides, with its own file's SHA-256, whatever kind of file was
// ahead (empty, a segment's size and a byte more, text, random).

#include "pelk/crypto_hash.h"
#include "pelk/strings.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>
#include <tuple>
#include <utility>

namespace {

namespace fs = std::filesystem;
using test_support::file_bytes;
using test_support::host_process;
using test_support::json_quoted;
using test_support::random_bytes;
using test_support::write_file;

using tree_map = std::map<std::string, std::string>;

std::string sha256_hex(const std::string& bytes) {
    xstd::sha256 h;
    h.update(bytes.data(), bytes.size());
    return pelk::to_hex(h.finish());
}

// Every file below dir (relative name to content), the sync lists left out.
tree_map tree(const fs::path& dir) {
    tree_map out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != ".file.sync.dat")
            out[fs::relative(e.path(), dir).string()] = file_bytes(e.path().string());
    return out;
}

// One "finish" record: the file it names and the hash it gives.
struct finish_record {
    std::string source, hash, size;
};

// A sending desk and a receiving client joined by a link, both keeping their
// audit records. The client lets the desk manage its files; the desk's user
// has files its manager transfers meet replaced.
struct host_pair {
    explicit host_pair(bool zip) : zip_(zip) {}
    ~host_pair() {
        if (::testing::Test::HasFailure() && desk && client)
            std::cout << "---- desk\n" << desk->log() << "---- client\n" << client->log();
    }

    void start() {
        for (bool c : {false, true}) {
            std::vector<std::string> args{"--plugin", FILES_PLUGIN, "--session", "file_transfer",
                                          "--name",   c ? "client" : "desk", "--keep-audit", "--root-dialogs"};
            if (c) args.push_back("--client");
            (c ? client : desk).emplace(HOST_PROCESS, args, c ? link.b : link.a,
                                        (dir.path() / (c ? "client.log" : "desk.log")).string());
        }
        link.close();
        ASSERT_TRUE(desk->started() && client->started());
        for (host_process* h : {&*desk, &*client}) {
            ASSERT_TRUE(h->set("", "file_transfer.send", R"("true")").ok);
            ASSERT_TRUE(h->set("", "file_transfer.recv", R"("true")").ok);
            ASSERT_TRUE(h->set("file_transfer/", "file_transfer.list", R"("true")").ok);
        }
        ASSERT_TRUE(client->set("", "permissions.files_managed_remotely", R"("true")").ok);
        ASSERT_TRUE(client->set("file_transfer", "permissions.files_managed_remotely", R"("true")").ok);
        // The desk's user answers "no" to "already has a file named"
        // (replace it), asked through its file manager.
        ASSERT_TRUE(desk->ask({"answer", "message.async", R"({"action":"no"})"}).ok);
        ASSERT_TRUE(desk->ask({"answer", "", "null"}).ok);
        ASSERT_TRUE(client->ask({"answer", "", "null"}).ok);
        for (host_process* h : {&*desk, &*client}) {
            const auto opened = h->ask({"open", "10"});
            ASSERT_TRUE(opened.ok) << opened.error;
        }
        for (host_process* h : {&*desk, &*client}) ASSERT_TRUE(h->ask({"connect"}).ok);
        if (!zip_) {
            netbuf command;
            ft::push_command(command, "zip_off");
            for (host_process* h : {&*desk, &*client}) ASSERT_TRUE(h->ask({"peer_data", command.to_string()}).ok);
            // Each has read the other's: the eight of the connection and this one.
            for (host_process* h : {&*desk, &*client})
                ASSERT_TRUE(test_support::eventually([&] {
                    const auto t = h->ask({"traffic"});
                    return t.ok && std::stoll(t.field(2)) >= 9;
                }));
        }
    }

    // kind "send" (into the client's drop location dst), "send_dest" (the
    // desk's file manager into dst) or "sync" (into dst); waits until both
    // sides ended; "" when the sender heard the files were saved.
    std::string transfer(const std::string& kind, const std::vector<fs::path>& paths, const fs::path& dst) {
        const std::string asked = ask(kind, paths, dst);
        if (!asked.empty()) return asked;
        const std::string n = node();
        const auto done = client->wait(n, "status", "done", 60000);
        if (!done.ok) return "receiver: " + done.error;
        const auto saved = desk->wait(n, "remote", "saved", 10000);
        if (!saved.ok) return "sender: " + saved.error;
        return {};
    }

    // Only asks for the transfer; "" when it was asked.
    std::string ask(const std::string& kind, const std::vector<fs::path>& paths, const fs::path& dst) {
        ++count_;
        std::string list = "[";
        for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + json_quoted(p.string());
        list += "]";
        host_process::answer asked;
        if (kind == "send") {
            (void)client->set("/", "file_transfer.destination", json_quoted(dst.string()));
            asked = desk->call("file_transfer/", "send", list);
        } else if (kind == "sync") {
            (void)client->ask({"answer", "change_destination_sync", json_quoted(dst.string())});
            asked = desk->call("file_transfer/", "sync", list);
        } else {
            asked = desk->call("file_transfer", "send_dest",
                               R"({"files":)" + list + R"(,"destination":)" + json_quoted(dst.string()) + "}");
            if (asked.ok && asked.field(0).find("200") == std::string::npos) return "send_dest: " + asked.field(0);
        }
        if (!asked.ok) return kind + ": " + asked.error;
        return {};
    }

    // The "finish" records of the last transfer on one side.
    std::vector<finish_record> finishes(host_process& h) {
        std::vector<finish_record> out;
        const std::string id = std::to_string(1000000000 + count_);
        for (const auto& text : h.ask({"audit"}).fields) {
            std::map<std::string, std::string> fields;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                const size_t eq = line.find('=');
                if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
            }
            if (fields["state"] == "finish" && fields["transfer_id"] == id)
                out.push_back({fields["source"], fields["file_hash"], fields["file_size"]});
        }
        return out;
    }

    std::string node() const { return "file_transfer/run.id_" + std::to_string(1000000000 + count_); }

    test_support::temp_dir dir;
    test_support::host_link_pair link;
    std::optional<host_process> desk, client;

private:
    bool zip_;
    int count_ = 0;
};

// A path's name below root, the working folder of a simple transfer left out.
std::optional<std::string> below(const std::string& path, const fs::path& root) {
    const std::string prefix = root.string() + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rel = path.substr(prefix.size());
    const size_t slash = rel.find('/');
    if (slash != std::string::npos && slash >= 10 && rel.compare(slash - 10, 10, ".file_part") == 0)
        rel.erase(0, slash + 1);
    return rel;
}

// Every finish record of both sides names a file of the source and carries
// its SHA-256 and size; each name in `sent` has exactly one record a side,
// the others at most one.
void check_finishes(host_pair& h, const tree_map& source, const fs::path& src, const fs::path& dst,
                    const std::vector<std::string>& sent, const std::string& what) {
    for (host_process* side : {&*h.desk, &*h.client}) {
        const char* who = side == &*h.desk ? "sender" : "receiver";
        std::map<std::string, int> seen;
        for (const auto& r : h.finishes(*side)) {
            const auto rel = below(r.source, side == &*h.desk ? src : dst);
            ASSERT_TRUE(rel && source.count(*rel)) << what << ": " << who << " finished " << r.source;
            ++seen[*rel];
            EXPECT_EQ(r.hash, sha256_hex(source.at(*rel))) << what << ": " << who << "'s record of " << *rel;
            EXPECT_EQ(r.size, std::to_string(source.at(*rel).size())) << what << ": " << who << "'s record of " << *rel;
        }
        for (const auto& name : sent) EXPECT_EQ(seen[name], 1) << what << ": " << who << "'s records of " << name;
        for (const auto& [name, times] : seen) EXPECT_LE(times, 1) << what << ": " << who << "'s records of " << name;
    }
}

std::vector<std::string> names_of(const tree_map& t) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : t) out.push_back(name);
    return out;
}

// The case first seen: a manager transfer into a folder that holds the part
// of an interrupted one, with an empty file and small ones after it within
// the sender's reach. How far the sender reads ahead follows the link's
// rate; a resumed file of a few hundred bytes is always read whole, with
// the files after it, before its part's MD5 is asked for.
class interrupted_part : public ::testing::TestWithParam<std::tuple<bool, size_t>> {};

TEST_P(interrupted_part, every_file_and_record_is_its_own) {
    const auto [zip, resumed_size] = GetParam();
    host_pair h(zip);
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
    fs::create_directories(dst);
    std::string text;
    for (int i = 0; text.size() < 115000; ++i) text += "line " + std::to_string(i) + " of the report, nothing more\n";
    tree_map source{{"0report.txt", text}, {"1a.bin", random_bytes(resumed_size, 1)}, {"2e.bin", ""}};
    for (int i = 1; i <= 5; ++i) source["3b" + std::to_string(i) + ".bin"] = random_bytes(5000, 10 + i);
    std::vector<fs::path> paths;
    for (const auto& [name, bytes] : source) {
        write_file(src / name, bytes);
        paths.push_back(src / name);
    }
    write_file(dst / "1a.bin.file_part", source["1a.bin"].substr(0, resumed_size / 2));
    const std::string ended = h.transfer("send_dest", paths, dst);
    EXPECT_EQ(ended, "");
    const tree_map got = tree(dst);
    for (const auto& [name, bytes] : source) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << ": " << it->second.size() << " bytes, not its own";
    }
    EXPECT_EQ(got.size(), source.size());
    check_finishes(h, source, src, dst, names_of(source), "send_dest");
}

INSTANTIATE_TEST_SUITE_P(compression_and_size, interrupted_part,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(size_t{200000}, size_t{150})),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) ? "on_" : "off_") +
                                    std::to_string(std::get<1>(p.param));
                         });

// A simple transfer whose second file cannot be created at the receiver,
// which skips it: the compressed stream goes on for the third.
class skipped_file : public ::testing::TestWithParam<bool> {};

TEST_P(skipped_file, the_files_around_it_arrive) {
    host_pair h(GetParam());
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
    fs::create_directories(dst);
    // Its part file's name is longer than any the system takes.
    const std::string long_name(NAME_MAX, 'n');
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "row " + std::to_string(i) + ": the same words again\n";
    const tree_map source{{"1first.txt", text.substr(0, 70000)}, {long_name, text.substr(1000, 40000)},
                          {"3third.txt", text}};
    for (const auto& [name, bytes] : source) write_file(src / name, bytes);
    // The desk's user, who started it, answers "Skip" to "Cannot create file".
    ASSERT_TRUE(h.desk->ask({"answer", "message.async", R"({"action":"ignore"})"}).ok);
    const std::string ended = h.transfer("send", {src / "1first.txt", src / long_name, src / "3third.txt"}, dst);
    EXPECT_EQ(ended, "");
    const tree_map got = tree(dst);
    EXPECT_EQ(got.size(), 2u);
    for (const char* name : {"1first.txt", "3third.txt"}) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_TRUE(it->second == source.at(name)) << name << ": " << it->second.size() << " bytes";
    }
    EXPECT_EQ(h.desk->ask({"get", h.node(), "remote"}).field(0), R"("saved")");
}

// The same, with files large enough that the sender fills its window while
// the desk's user takes their time over the question: what an honest sender
// has in flight then waits at the receiver within its bound, and the
// transfer goes on when the user answers.
TEST_P(skipped_file, a_full_window_waits_for_the_answer) {
    host_pair h(GetParam());
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
    fs::create_directories(dst);
    const std::string long_name(NAME_MAX, 'n');
    // Random bytes: compressed or not, the window holds as many.
    const tree_map source{{"1first.bin", random_bytes(48 << 20, 1)},
                          {long_name, random_bytes(24 << 20, 2)},
                          {"3third.bin", random_bytes(1 << 20, 3)}};
    for (const auto& [name, bytes] : source) write_file(src / name, bytes);
    ASSERT_TRUE(h.desk->ask({"leave", "message.async"}).ok);
    ASSERT_EQ(h.ask("send", {src / "1first.bin", src / long_name, src / "3third.bin"}, dst), "");
    ASSERT_TRUE(test_support::eventually([&] {
        for (const auto& d : h.desk->ask({"dialogs"}).fields)
            if (d.find("Cannot create file") != std::string::npos) return true;
        return false;
    }, 120000)) << "no question";
    // The sender goes on past the header whose answer waits (a pause of a
    // busy machine's is no stop: only how far it got tells), until its
    // window is spent, then waits.
    const auto sent = [&] { return std::stoll(h.desk->ask({"traffic"}).field(4)); };
    EXPECT_TRUE(test_support::eventually([&] { return sent() > (int64_t{48} << 20) + (int64_t{1} << 18); }, 30000))
        << "little of the second file went out before the answer: " << sent() << " bytes";
    int64_t before = -1;
    ASSERT_TRUE(test_support::eventually([&] {
        const int64_t now = sent();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::exchange(before, now) == now;
    }, 30000));
    EXPECT_TRUE(h.desk->ask({"dialog", "ignore"}).ok);
    EXPECT_TRUE(h.client->wait(h.node(), "status", "done", 120000).ok);
    EXPECT_TRUE(h.desk->wait(h.node(), "remote", "saved", 10000).ok);
    const tree_map got = tree(dst);
    EXPECT_EQ(got.size(), 2u);
    for (const char* name : {"1first.bin", "3third.bin"}) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_TRUE(it->second == source.at(name)) << name << ": " << it->second.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(compression, skipped_file, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "on" : "off"; });

// Bytes of every entry below dir, part files included.
uintmax_t bytes_below(const fs::path& dir) {
    uintmax_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// A folder holding a FIFO, or a link to an endless device, between two
// files: the sender neither waits on it nor sends it. A simple or manager
// transfer ends at its turn (it cannot be read), a sync leaves it out; both
// sides are done within 10 s, little arrives, and the next transfer goes
// through, so that no transfer thread is lost.
TEST(planted_entries, a_fifo_or_a_device_is_not_sent) {
    const std::string endless = "/dev/zero";
    for (const char* planted : {"fifo", "link"}) {
        for (const std::string kind : {"send", "send_dest", "sync"}) {
            const std::string what = kind + " with a " + planted;
            SCOPED_TRACE(what);
            host_pair h(true);
            ASSERT_NO_FATAL_FAILURE(h.start());
            const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
            fs::create_directories(dst);
            write_file(src / "set" / "1a.txt", "first\n");
            write_file(src / "set" / "3c.bin", random_bytes(300000, 3));
            if (std::string(planted) == "fifo") {
                ASSERT_EQ(::mkfifo((src / "set" / "2b").c_str(), 0600), 0);
            } else {
                fs::create_symlink(endless, src / "set" / "2b");
            }
            ASSERT_EQ(h.ask(kind, {src / "set"}, dst), "");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(h.client->wait(h.node(), "status", "done", 10000).ok);
            EXPECT_TRUE(h.desk->wait(h.node(), "status", "done", 10000).ok);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            EXPECT_LT(bytes_below(dst), 10u << 20);
            if (kind == "sync") {
                EXPECT_TRUE(h.desk->wait(h.node(), "remote", "saved", 10000).ok);
                EXPECT_EQ(tree(dst), (tree_map{{"set/1a.txt", "first\n"}, {"set/3c.bin", random_bytes(300000, 3)}}));
            } else {
                EXPECT_TRUE(h.desk->wait(h.node(), "remote", "cancel", 10000).ok);
                EXPECT_EQ(h.desk->ask({"get", h.node(), "code"}).field(0), R"("Unable to read file.")");
            }
            // The next transfer of the same pair completes.
            const fs::path next = h.dir.path() / "next";
            fs::create_directories(next);
            write_file(src / "after.txt", "after\n");
            EXPECT_EQ(h.transfer(kind, {src / "after.txt"}, next), "");
            EXPECT_EQ(tree(next), (tree_map{{"after.txt", "after\n"}}));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A sync whose only selection cannot be read (a FIFO, a socket, a device,
// a /proc file over what an unsized file may hold) delivers nothing: the
// sender ends it as one that cannot be read, never as "saved". With one
// readable file beside it, the sync leaves it out and is saved.
TEST(planted_entries, a_sync_that_can_read_nothing_fails) {
    host_pair h(true);
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path src = h.dir.path() / "src";
    fs::create_directories(src);
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (src / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<fs::path> unreadable{src / "fifo", src / "socket", "/dev/null"};
    // Reads as empty, holds more than an unsized file may.
    if (fs::file_size("/proc/kallsyms") == 0 && file_bytes("/proc/kallsyms").size() > (1u << 20))
        unreadable.emplace_back("/proc/kallsyms");
    for (const auto& path : unreadable) {
        SCOPED_TRACE(path.string());
        const fs::path dst = h.dir.path() / ("dst" + std::to_string(&path - unreadable.data()));
        fs::create_directories(dst);
        ASSERT_EQ(h.ask("sync", {path}, dst), "");
        ASSERT_TRUE(h.desk->wait(h.node(), "status", "done", 10000).ok);
        ASSERT_TRUE(h.client->wait(h.node(), "status", "done", 10000).ok);
        EXPECT_TRUE(h.desk->wait(h.node(), "remote", "cancel", 10000).ok)
            << h.desk->ask({"get", h.node(), "remote"}).field(0);
        EXPECT_EQ(h.desk->ask({"get", h.node(), "code"}).field(0), R"("Unable to read file.")");
        EXPECT_TRUE(fs::is_empty(dst));
    }
    ::close(listening);
    const fs::path dst = h.dir.path() / "readable";
    fs::create_directories(dst);
    write_file(src / "a.txt", "readable\n");
    EXPECT_EQ(h.transfer("sync", {src / "fifo", src / "a.txt"}, dst), "");
    EXPECT_EQ(tree(dst), (tree_map{{"a.txt", "readable\n"}}));
}

// FIFOs planted where the receiver writes a part file or reads the file it
// compares: it never waits on them; each transfer ends within 10 s and the
// next one goes through.
TEST(planted_entries, the_receiver_waits_on_no_fifo) {
    for (const char* planted : {"1a.txt.file_part", "3c.bin"}) {
        for (const std::string kind : {"send_dest", "sync"}) {
            const std::string what = kind + " with a FIFO named " + planted;
            SCOPED_TRACE(what);
            host_pair h(true);
            ASSERT_NO_FATAL_FAILURE(h.start());
            const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
            write_file(src / "1a.txt", "first\n");
            write_file(src / "3c.bin", random_bytes(3000, 3));
            fs::create_directories(dst);
            ASSERT_EQ(::mkfifo((dst / planted).c_str(), 0600), 0);
            ASSERT_EQ(h.ask(kind, {src / "1a.txt", src / "3c.bin"}, dst), "");
            EXPECT_TRUE(h.client->wait(h.node(), "status", "done", 10000).ok);
            EXPECT_TRUE(h.desk->wait(h.node(), "status", "done", 10000).ok);
            const fs::path next = h.dir.path() / "next";
            fs::create_directories(next);
            EXPECT_EQ(h.transfer(kind, {src / "1a.txt"}, next), "");
            EXPECT_EQ(tree(next), (tree_map{{"1a.txt", "first\n"}}));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A sync compares a large file that is the same size at both ends: the
// sender hashes all of it. A cancel asked for meanwhile ends the transfer at
// once, not after the hash, and the pair goes on.
TEST(large_files, a_cancel_stops_a_long_hash_at_once) {
    host_pair h(true);
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
    // Sparse: 16 GiB of hashing (tens of seconds), no disk taken.
    const uintmax_t size = uintmax_t{16} << 30;
    write_file(src / "big", "");
    write_file(dst / "big", "");
    fs::resize_file(src / "big", size);
    fs::resize_file(dst / "big", size);
    fs::last_write_time(dst / "big", fs::last_write_time(src / "big") - std::chrono::hours(48));
    ASSERT_EQ(h.ask("sync", {src / "big"}, dst), "");
    ASSERT_TRUE(h.desk->wait_log("calc file md5", 20000).ok);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.desk->call(h.node(), "cancel", "null").ok);
    EXPECT_TRUE(h.desk->wait(h.node(), "status", "done", 10000).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(h.client->wait(h.node(), "status", "done", 10000).ok);
    const fs::path next = h.dir.path() / "next";
    fs::create_directories(next);
    write_file(src / "after.txt", "after\n");
    EXPECT_EQ(h.transfer("sync", {src / "after.txt"}, next), "");
    EXPECT_EQ(tree(next), (tree_map{{"after.txt", "after\n"}}));
}

// Files whose size reads as 0 and which hold bytes all the same (the
// kernel's, under /proc), named directly and reached through a link in a
// sent folder: each arrives with what reading it gives, beside the other
// files, and the transfer ends "saved". One that holds more than a sender
// takes without a size cannot be read, at its turn.
TEST(kernel_files, arrive_with_what_they_hold) {
    const std::string version = file_bytes("/proc/version");
    ASSERT_FALSE(version.empty());
    for (const std::string kind : {"send", "send_dest", "sync"}) {
        SCOPED_TRACE(kind);
        host_pair h(true);
        ASSERT_NO_FATAL_FAILURE(h.start());
        const fs::path src = h.dir.path() / "src", dst = h.dir.path() / "dst";
        fs::create_directories(dst);
        write_file(src / "set" / "a.txt", "first\n");
        fs::create_symlink("/proc/version", src / "set" / "v.link");
        write_file(src / "set" / "z.bin", random_bytes(300000, 3));
        EXPECT_EQ(h.transfer(kind, {"/proc/version", src / "set"}, dst), "");
        EXPECT_EQ(tree(dst), (tree_map{{"version", version},
                                       {"set/a.txt", "first\n"},
                                       {"set/v.link", version},
                                       {"set/z.bin", random_bytes(300000, 3)}}));
        if (::testing::Test::HasFailure()) return;
    }
    // Several megabytes where the kernel lists its symbols.
    if (file_bytes("/proc/kallsyms").size() <= (size_t{1} << 20)) GTEST_SKIP() << "no large file under /proc";
    host_pair h(true);
    ASSERT_NO_FATAL_FAILURE(h.start());
    const fs::path dst = h.dir.path() / "dst";
    fs::create_directories(dst);
    ASSERT_EQ(h.ask("send", {"/proc/kallsyms"}, dst), "");
    EXPECT_TRUE(h.desk->wait(h.node(), "remote", "cancel").ok);
    EXPECT_EQ(h.desk->ask({"get", h.node(), "code"}).field(0), R"("Unable to read file.")");
    EXPECT_TRUE(h.client->wait(h.node(), "status", "done").ok);
    EXPECT_TRUE(tree(dst).empty());
}

// --- seeded sets against a plain model ---------------------------------------

// Sizes at the edges of what the sender reads at once: its first and largest
// chunk, and its largest compressed segment.
const size_t edge_sizes[] = {1024, 16384, size_t{1} << 20};

std::string text_bytes(size_t n, std::mt19937& gen) {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "file", "part", "the", "of", "\n", "1234"};
    std::string s;
    while (s.size() < n) s += std::string(words[gen() % 10]) + (gen() % 7 ? " " : "\n");
    s.resize(n);
    return s;
}

std::string content(size_t n, std::mt19937& gen) {
    switch (gen() % 3) {
    case 0: return text_bytes(n, gen);
    case 1: return random_bytes(n, static_cast<unsigned>(gen()));
    default: {
        // Text and random data in turns.
        std::string s;
        while (s.size() < n) {
            const size_t piece = std::min<size_t>(n - s.size(), 1 + gen() % 6000);
            s += gen() % 2 ? text_bytes(piece, gen) : random_bytes(piece, static_cast<unsigned>(gen()));
        }
        return s;
    }
    }
}

// A set of files (some in a folder), names to contents.
tree_map random_set(std::mt19937& gen) {
    tree_map set;
    const int count = 12 + static_cast<int>(gen() % 14);
    bool big = false;
    for (int i = 0; i < count; ++i) {
        size_t size = 0;
        const unsigned pick = gen() % 20;
        if (pick < 3) {
            size = 0;
        } else if (pick < 7) {
            // At most one file of a megabyte a set, to stay quick.
            size_t edge = edge_sizes[gen() % 3];
            if (edge > 16384 && std::exchange(big, true)) edge = 16384;
            size = edge + gen() % 2;
        } else if (pick < 17) {
            size = 1 + gen() % 9000;
        } else {
            size = 20000 + gen() % 180000;
        }
        const std::string name = (gen() % 4 == 0 ? "sub/" : "") + std::to_string(i) + ".f";
        set["set/" + name] = content(size, gen);
    }
    return set;
}

struct seeded : ::testing::TestWithParam<unsigned> {};

TEST_P(seeded, every_file_and_record_matches_the_model) {
    const unsigned seed = GetParam();
    for (const bool zip : {true, false}) {
        host_pair h(zip);
        ASSERT_NO_FATAL_FAILURE(h.start());
        std::mt19937 gen(seed * 2 + (zip ? 1 : 0));
        int round = 0;
        for (const std::string kind : {"send", "send_dest", "sync"}) {
            const std::string what = kind + (zip ? " zip" : " plain") + " seed " + std::to_string(seed);
            const fs::path base = h.dir.path() / std::to_string(++round);
            const fs::path src = base / "src", dst = base / "dst";
            tree_map source = random_set(gen);
            for (const auto& [name, bytes] : source) write_file(src / name, bytes);
            // Links to files of the set travel as those files; FIFOs (a sync
            // leaves them out; elsewhere they would end the transfer) take
            // turns in the list with the files read ahead.
            const size_t files = source.size();
            for (int i = 0, links = static_cast<int>(gen() % 3); i < links; ++i) {
                auto target = std::next(source.begin(), static_cast<long>(gen() % files));
                const std::string name = "set/" + std::to_string(i) + ".link";
                fs::create_symlink(src / target->first, src / name);
                source[name] = target->second;
            }
            // A kernel's file (size 0, bytes all the same) every other set,
            // chosen without drawing from gen.
            if ((seed + static_cast<unsigned>(round)) % 2 == 1) {
                fs::create_symlink("/proc/version", src / "set/k.proc");
                source["set/k.proc"] = file_bytes("/proc/version");
            }
            for (int i = 0, fifos = static_cast<int>(gen() % 3); kind == "sync" && i < fifos; ++i) {
                ASSERT_EQ(::mkfifo((src / ("set/" + std::to_string(i) + ".fifo")).c_str(), 0600), 0);
            }
            // Now and then a file of its own as a second path: the set's
            // entries are then followed by a base folder's, which sends
            // nothing, and the transfer's last bytes are that file's.
            std::vector<fs::path> paths{src / "set"};
            if (gen() % 2 == 0) {
                const std::string bytes = content(1 + gen() % 30000, gen);
                write_file(src / "solo.f", bytes);
                source["solo.f"] = bytes;
                paths.push_back(src / "solo.f");
            }
            fs::create_directories(dst);
            tree_map expected = source;
            std::vector<std::string> sent = names_of(source);
            // What the destination holds already: the model says what stays.
            for (const auto& [name, bytes] : source) {
                const unsigned pick = gen() % 6;
                if (kind == "send_dest" && pick == 0 && bytes.size() > 1) {
                    write_file(dst / (name + ".file_part"), bytes.substr(0, 1 + gen() % (bytes.size() - 1)));
                } else if (kind == "send_dest" && pick == 1 && bytes.size() > 1) {
                    std::string part = bytes.substr(0, 1 + gen() % (bytes.size() - 1));
                    part[gen() % part.size()] ^= 0x20;
                    write_file(dst / (name + ".file_part"), part);
                } else if (kind != "send" && pick == 2) {
                    // Replaced (manager), or left as it is (sync: of another
                    // time, so its content is compared).
                    write_file(dst / name, bytes);
                    fs::last_write_time(dst / name, fs::last_write_time(src / name) - std::chrono::hours(1));
                    if (kind == "sync") sent.erase(std::find(sent.begin(), sent.end(), name));
                } else if (kind == "sync" && pick == 3) {
                    // Differs (in one byte, or in size): replaced, and kept
                    // under a free name.
                    const std::string old = bytes.empty() ? std::string("old") : bytes.substr(0, bytes.size() - 1) + '!';
                    write_file(dst / name, old);
                    fs::last_write_time(dst / name, fs::last_write_time(src / name) - std::chrono::hours(48));
                    const fs::path p(name);
                    expected[(p.parent_path() / (p.stem().string() + "(1)" + p.extension().string())).string()] = old;
                }
            }
            const std::string ended = h.transfer(kind, paths, dst);
            EXPECT_EQ(ended, "") << what;
            const tree_map got = tree(dst);
            for (const auto& [name, bytes] : expected) {
                const auto it = got.find(name);
                if (it == got.end()) {
                    ADD_FAILURE() << what << ": " << name << " missing";
                    continue;
                }
                EXPECT_TRUE(it->second == bytes) << what << ": " << name << " holds " << it->second.size()
                                                 << " bytes, " << bytes.size() << " expected";
            }
            for (const auto& [name, bytes] : got) EXPECT_TRUE(expected.count(name)) << what << ": " << name << " extra";
            check_finishes(h, source, src, dst, sent, what);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, seeded, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

} // namespace
