// The sending side between two stand-in host processes: what a host keeps of
// the sends a peer asks for, and what goes on the link around a send's start.

#include "plugins/file_transfer/src/transfer_packets.h"
#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::file_bytes;
using test_support::host_process;
using test_support::json_quoted;
using test_support::write_file;

using tree_map = std::map<std::string, std::string>;
using namespace std::chrono_literals;

tree_map tree(const fs::path& dir) {
    tree_map out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = file_bytes(e.path().string());
    return out;
}

std::string node(int n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); }

// Plays the receiving plug-in for the host's sends: answers the start,
// every header and every data packet that asks, each late after it came and
// in order, while it reads on (a receiver whose every write takes that long,
// over a link of no delay). A packet of no transfer it knows is answered at
// once with reason 1, as a plug-in's reader answers one.
class answering_peer {
public:
    // probes: how late a packet of no transfer is answered.
    answering_peer(ft_test::hand_written_peer& p, std::chrono::milliseconds late,
                   std::chrono::milliseconds probes = {})
        : p_(p), late_(late), probes_(probes) {
        answerer_ = std::thread([this] { answer_due(); });
        p_.watch([this](const ft::packet_head& head, const netbuf& rest, size_t size) { seen(head, rest, size); });
    }
    answering_peer(const answering_peer&) = delete;
    answering_peer& operator=(const answering_peer&) = delete;
    ~answering_peer() {
        p_.watch({});
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        answerer_.join();
    }

    // File bytes received so far.
    int64_t data_bytes() {
        std::lock_guard l(mutex_);
        return data_bytes_;
    }
    // The most packet bytes that came from one data packet that asked to the
    // next (the packet that asked included): what one window let out.
    int64_t widest_gap() {
        std::lock_guard l(mutex_);
        return widest_gap_;
    }
    // The packet that brings the file bytes up to total, when it asks, is
    // not answered until release.
    void hold_at(int64_t total) {
        std::lock_guard l(mutex_);
        hold_at_ = total;
    }
    bool holding() {
        std::lock_guard l(mutex_);
        return held_.has_value();
    }
    void release() {
        std::lock_guard l(mutex_);
        if (held_) due(std::move(*held_), clock::now());
        held_.reset();
    }
    // Sent now, in turn with the answers.
    void send_now(netbuf packet) {
        std::lock_guard l(mutex_);
        due(std::move(packet), clock::now());
    }

private:
    using clock = std::chrono::steady_clock;

    static netbuf reason(const std::string& wire, int64_t r) {
        ft::ack_fields f;
        f.reason = r;
        return ft::build_ack(wire, f);
    }
    // Under mutex_.
    void due(netbuf packet, clock::time_point at) {
        queue_.emplace(at, std::move(packet));
        wake_.notify_all();
    }
    void seen(const ft::packet_head& head, const netbuf& rest, size_t size) {
        std::lock_guard l(mutex_);
        const auto later = clock::now() + late_;
        if (head.type == ft::pkt_start) {
            known_.insert(head.wire_id);
            due(reason(head.wire_id, ft::reason_ok), later);
        } else if (head.type == ft::pkt_header) {
            due(reason(head.wire_id, ft::reason_ok), later);
        } else if (head.type == ft::pkt_data) {
            netbuf copy(rest);
            const ft::data_fields d = ft::pop_data(copy, true);
            data_bytes_ += d.uncompressed_length;
            gap_ += static_cast<int64_t>(size);
            if (!d.acknowledge) return;
            widest_gap_ = std::max(widest_gap_, gap_);
            gap_ = 0;
            if (hold_at_ > 0 && data_bytes_ >= hold_at_ && !held_) held_ = reason(head.wire_id, ft::reason_ok);
            else due(reason(head.wire_id, ft::reason_ok), later);
        } else if (head.type == ft::pkt_ack && !known_.count(head.wire_id)) {
            netbuf copy(rest);
            if (ft::pop_ack(copy).reason == ft::reason_invalid) return;
            // As the reader reads it, unless it is to come late.
            if (probes_.count() > 0) {
                due(reason(head.wire_id, ft::reason_invalid), clock::now() + probes_);
            } else {
                std::lock_guard s(send_mutex_);
                (void)p_.send(reason(head.wire_id, ft::reason_invalid));
            }
        }
    }
    void answer_due() {
        std::unique_lock l(mutex_);
        for (;;) {
            wake_.wait(l, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const auto at = queue_.begin()->first;
            if (clock::now() < at) {
                // Or sooner, for one due sooner.
                wake_.wait_until(l, at, [&] { return stopping_ || queue_.begin()->first < at; });
                continue;
            }
            netbuf packet = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            l.unlock();
            {
                std::lock_guard s(send_mutex_);
                (void)p_.send(packet);
            }
            l.lock();
        }
    }

    ft_test::hand_written_peer& p_;
    const std::chrono::milliseconds late_, probes_;
    std::mutex mutex_, send_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    // Guarded by mutex_; by when each is due, those due alike in their order.
    std::multimap<clock::time_point, netbuf> queue_;
    std::set<std::string> known_;                             // guarded by mutex_
    int64_t data_bytes_ = 0, gap_ = 0, widest_gap_ = 0;       // guarded by mutex_
    int64_t hold_at_ = 0;                                     // guarded by mutex_
    std::optional<netbuf> held_;                              // guarded by mutex_
    std::thread answerer_;
};

std::string text_of(host_process& h, int n, const char* key) { return h.ask({"get", node(n), key}).field(0); }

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
    // Kept without a bound, they took 16 KiB each.
    if (!test_support::sanitized) {
        EXPECT_LT(heap() - before, 20.0) << "sender heap growth MiB";
    }
}

// A peer asks 3,000 times for a send ("send_dest") and never answers a start:
// 64 sends run, every other request is refused with the reason, and nothing
// is kept for it. A send that ends gives its place to the next request.
TEST(sending_host, running_sends_a_peer_starts_are_bounded) {
    constexpr int requests = 3000, bound = 64;
    ft_test::hand_written_peer p({"--no-records"});
    ASSERT_TRUE(p.connect({{"", "null"}}));
    for (const char* node : {"", "file_transfer"})
        ASSERT_TRUE(p.receiver->set(node, "permissions.files_managed_remotely", R"("true")").ok);
    const fs::path src = p.dir.path() / "f.txt";
    write_file(src, "a file the peer asks for\n");
    veskjson::element args;
    args.get_or_create("files").set_array().emplace_back().set_string() = src.string();
    args.get_or_create("destination").set_string() = "/peer/dst";
    const auto heap = [&] {
        (void)p.receiver->ask({"drop_released", "file_transfer"});
        return p.heap_mib();
    };
    const double before = heap();
    for (int i = 1; i <= requests; ++i) ASSERT_TRUE(p.request(i, "send_dest", args)) << i;
    ASSERT_TRUE(test_support::eventually([&] { return p.responses().size() >= size_t{requests}; }, 120000))
        << p.responses().size() << " answered";
    const std::string refused = R"({"description":"too many transfers running","status":500})";
    int started = 0, turned_away = 0;
    for (const auto& [id, result] : p.responses()) {
        if (result.find("\"status\":200") != std::string::npos) ++started;
        else if (result == refused) ++turned_away;
        else ADD_FAILURE() << id << ": " << result;
    }
    EXPECT_EQ(started, bound);
    EXPECT_EQ(turned_away, requests - bound);
    ASSERT_TRUE(test_support::eventually([&] { return p.starts() == size_t{bound}; })) << p.starts();
    EXPECT_EQ(p.receiver->counters()["transfer_impl_count"], bound);
    if (!test_support::sanitized) {
        // Kept running without a bound, they took 16 KiB each.
        EXPECT_LT(heap() - before, 20.0) << "sender heap growth MiB";
    }

    // The peer refuses one start: that send ends, and its place is free.
    ft::ack_fields abort;
    abort.reason = ft::reason_user_abort;
    // The first send's wire id, from its "ID" ("send_" and the id, as JSON).
    const std::string key = p.receiver->ask({"get", node(1), "ID"}).field(0);
    ASSERT_EQ(key.rfind("\"send_", 0), 0u) << key;
    ASSERT_TRUE(p.send(ft::build_ack(key.substr(6, key.size() - 7), abort)));
    ASSERT_TRUE(p.receiver->wait(node(1), "status", "done").ok);
    ASSERT_TRUE(p.request(requests + 1, "send_dest", args));
    ASSERT_TRUE(test_support::eventually([&] { return p.responses().count(requests + 1) == 1; }));
    EXPECT_NE(p.responses()[requests + 1].find("\"status\":200"), std::string::npos) << p.responses()[requests + 1];
    EXPECT_TRUE(test_support::eventually([&] { return p.starts() == size_t{bound + 1}; }));
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

// The calling thread, and the threads and processes it starts while this
// lives, run before others of the machine (where the process may raise
// them): a link between them then has no delay of the machine's making.
// The sender times the link by probes through its host, the machine's
// delays and all, and cannot tell a starved link from a long one.
class ahead_of_the_machine {
public:
    ahead_of_the_machine() : tid_(static_cast<id_t>(::gettid())) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, tid_);
        if (errno == 0 && ::setpriority(PRIO_PROCESS, tid_, -10) == 0) was_ = nice;
    }
    ~ahead_of_the_machine() {
        if (was_) (void)::setpriority(PRIO_PROCESS, tid_, *was_);
    }
    ahead_of_the_machine(const ahead_of_the_machine&) = delete;
    ahead_of_the_machine& operator=(const ahead_of_the_machine&) = delete;

private:
    id_t tid_;
    std::optional<int> was_;
};

// A receiver whose every write takes 15 ms, over a link of no delay,
// answers every packet that late: that is the receiver's time, not the
// link's, and the sender keeps to a short link's window of 8 MiB (and a
// packet). Over a link that is long itself (its probes come back late as
// well), the window grows past it.
TEST(sending_host, only_a_long_link_gets_windows_past_a_short_links) {
    const int64_t size = int64_t{128} << 20, short_window = int64_t{8} << 20;
    const struct {
        const char* name;
        std::chrono::milliseconds answers, probes;
        bool past_short;
    } cases[] = {{"slow writes, no delay", 15ms, 0ms, false}, {"a round trip of 30 ms", 30ms, 30ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a loaded machine the link's ends would be late by the load.
        const ahead_of_the_machine ahead;
        ft_test::hand_written_peer p({"--no-records"});
        answering_peer peer(p, c.answers, c.probes);
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const fs::path src = p.dir.path() / "big.bin";
        write_file(src, test_support::random_bytes(static_cast<size_t>(size), 7));
        ASSERT_TRUE(p.receiver->call("file_transfer/", "send", "[" + json_quoted(src.string()) + "]").ok);
        ASSERT_TRUE(test_support::eventually([&] { return p.starts() == 1; }));
        ASSERT_TRUE(p.answered(p.started_ids().at(0), ft::reason_eot, 180000)) << peer.data_bytes() << " bytes came";
        EXPECT_EQ(peer.data_bytes(), size);
        // Packets are 1 MiB at most.
        if (c.past_short) {
            EXPECT_GT(peer.widest_gap(), short_window + (int64_t{1} << 20));
        } else {
            EXPECT_LE(peer.widest_gap(), short_window + (int64_t{1} << 20)) << "bytes let out by one window";
        }
        p.hang_up();
        EXPECT_EQ(p.receiver->exit(), 0);
    }
}

// A send ends only once the receiver has answered for its last bytes: until
// then a cancel still reaches the receiver, and so does the receiver's own
// abort, whose reason the sender reports.
TEST(sending_host, a_send_ends_only_when_its_last_bytes_are_answered) {
    enum way { answered, cancelled, refused };
    const struct {
        const char* name;
        way how;
    } cases[] = {{"the receiver answers", answered}, {"the sender's user cancels", cancelled},
                 {"the receiver cannot write", refused}};
    const int64_t size = int64_t{3} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ft_test::hand_written_peer p({"--no-records"});
        answering_peer peer(p, 0ms);
        peer.hold_at(size);
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const fs::path src = p.dir.path() / "f.bin";
        write_file(src, test_support::random_bytes(static_cast<size_t>(size), 11));
        ASSERT_TRUE(p.receiver->call("file_transfer/", "send", "[" + json_quoted(src.string()) + "]").ok);
        ASSERT_TRUE(test_support::eventually([&] { return p.starts() == 1 && peer.data_bytes() == size; }, 60000))
            << peer.data_bytes() << " bytes came";
        const std::string wire = p.started_ids().at(0);
        EXPECT_TRUE(test_support::eventually([&] { return peer.holding(); }, 2000))
            << "the last bytes did not ask for an answer";
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(p.answered_at(wire, ft::reason_eot)) << "ended before its last bytes were answered";
        EXPECT_NE(text_of(*p.receiver, 1, "status"), R"("done")");
        switch (c.how) {
        case answered:
            peer.release();
            EXPECT_TRUE(p.answered(wire, ft::reason_eot));
            EXPECT_TRUE(p.receiver->wait(node(1), "status", "done").ok);
            EXPECT_EQ(text_of(*p.receiver, 1, "code"), "");
            break;
        case cancelled:
            ASSERT_TRUE(p.receiver->call(node(1), "cancel", "null").ok);
            EXPECT_TRUE(p.answered(wire, ft::reason_user_abort, 5000)) << "the cancel did not reach the receiver";
            EXPECT_TRUE(p.receiver->wait(node(1), "status", "done").ok);
            EXPECT_EQ(text_of(*p.receiver, 1, "code"), R"("User aborted operation.")");
            break;
        case refused: {
            ft::ack_fields abort;
            abort.reason = ft::reason_cannot_write_file;
            abort.text = "No space left on the disk.";
            peer.send_now(ft::build_ack(wire, abort));
            EXPECT_TRUE(test_support::eventually(
                [&] { return text_of(*p.receiver, 1, "code") == R"("Unable to write file.")"; }, 5000))
                << "reported " << text_of(*p.receiver, 1, "code");
            EXPECT_EQ(text_of(*p.receiver, 1, "code_nice"), R"("No space left on the disk.")");
            break;
        }
        }
        EXPECT_TRUE(p.receiver->wait(node(1), "status", "done").ok);
        if (c.how != answered) {
            EXPECT_FALSE(p.answered_at(wire, ft::reason_eot)) << "ended as sent all the same";
        }
        p.hang_up();
        EXPECT_EQ(p.receiver->exit(), 0);
    }
}

// A limit, a pause and a resume, asked for the moment a send's id appears
// (before its start has gone out): each goes to the receiver after the
// start, never ahead of it, and every one of 20 sends of a folder of 300
// small files arrives whole, ending "saved" and "done".
TEST(sending_host, options_set_as_the_id_appears_follow_the_start) {
    constexpr int sends = 20, files = 300;
    hosts h;
    ASSERT_NO_FATAL_FAILURE(h.connect());
    tree_map source;
    for (int i = 0; i < files; ++i)
        source["set/" + std::to_string(i) + ".txt"] = std::string(10 + i % 90, static_cast<char>('a' + i % 26));
    for (const auto& [name, bytes] : source) write_file(h.dir.path() / "src" / name, bytes);
    ASSERT_TRUE(h.desk->ask({"when_set", "ID", "limit_bps", "100000", "pause", "1", "pause", "0"}).ok);
    for (int i = 1; i <= sends; ++i) {
        const fs::path dst = h.dir.path() / "dst" / std::to_string(i);
        fs::create_directories(dst);
        ASSERT_TRUE(h.client->set("/", "file_transfer.destination", json_quoted(dst.string())).ok);
        const auto asked =
            h.desk->call("file_transfer/", "send", "[" + json_quoted((h.dir.path() / "src" / "set").string()) + "]");
        ASSERT_TRUE(asked.ok) << asked.error;
        const auto saved = h.desk->wait(node(i), "remote", "saved", 30000);
        const auto done = h.client->wait(node(i), "status", "done", 30000);
        ASSERT_TRUE(saved.ok && done.ok) << "send " << i << ": sender " << saved.error << ", receiver " << done.error;
        EXPECT_EQ(tree(dst), source) << "send " << i;
        // The limit reached the receiver, after the start.
        EXPECT_NE(h.client->ask({"get", node(i), "options"}).field(0).find("\"limit_bps\":100000"), std::string::npos)
            << "send " << i;
    }
}

// The peer refuses a packet of a send as one of no transfer (reason 1),
// then takes its start after all and answers it: the sender, which ended
// with the refusal, tells the peer so once (reason 1), so that the peer's
// transfer does not stay; later packets of the peer are dropped.
TEST(sending_host, a_send_the_peer_refused_is_ended_at_the_peer_once) {
    ft_test::hand_written_peer p;
    ASSERT_TRUE(p.connect({{"", "null"}}));
    write_file(p.dir.path() / "a.txt", "a\n");
    ASSERT_TRUE(p.receiver->call("file_transfer/", "send", "[" + json_quoted((p.dir.path() / "a.txt").string()) + "]")
                    .ok);
    ASSERT_TRUE(test_support::eventually([&] { return p.starts() == 1; }));
    const std::string wire = p.started_ids().at(0);
    ft::ack_fields refused;
    refused.reason = ft::reason_invalid;
    ft::ack_fields ok;
    ok.reason = ft::reason_ok;
    ASSERT_TRUE(p.send(ft::build_ack(wire, refused)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.send(ft::build_ack(wire, ok)));
    EXPECT_TRUE(p.answered(wire, ft::reason_invalid, 5000));
    EXPECT_TRUE(p.receiver->wait(node(1), "status", "done").ok);
    EXPECT_EQ(p.receiver->ask({"get", node(1), "code"}).field(0), R"("Invalid message was received.")");
    // One more, then a packet of no transfer: once that one is answered,
    // every packet before it has been read.
    ASSERT_TRUE(p.send(ft::build_ack(wire, ok)));
    ASSERT_TRUE(p.send(ft::build_ack("nobody", ok)));
    ASSERT_TRUE(p.answered("nobody", ft::reason_invalid));
    EXPECT_EQ(p.answers(ft::reason_invalid), 2u) << "the send's refusal was answered more than once";
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

// The link is probed only until it is known: 200 sends in one session leave
// at most the three probes it takes in the peer's log, where each probe used
// to leave two lines that read as protocol errors.
TEST(sending_host, the_link_is_probed_only_until_it_is_known) {
    constexpr int sends = 200;
    hosts h;
    ASSERT_NO_FATAL_FAILURE(h.connect());
    const fs::path dst = h.dir.path() / "dst";
    fs::create_directories(dst);
    ASSERT_TRUE(h.client->set("/", "file_transfer.destination", json_quoted(dst.string())).ok);
    write_file(h.dir.path() / "src" / "f.txt", "sent again and again\n");
    const std::string list = "[" + json_quoted((h.dir.path() / "src" / "f.txt").string()) + "]";
    for (int i = 1; i <= sends; ++i) {
        ASSERT_TRUE(h.desk->call("file_transfer/", "send", list).ok) << i;
        ASSERT_TRUE(h.desk->wait(node(i), "remote", "saved", 30000).ok) << "send " << i;
    }
    const auto probe_lines = [](const std::string& log) {
        int n = 0;
        size_t at = 0;
        for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            n += line.find("link_round_trip") != std::string::npos || line.find("link probe") != std::string::npos;
        }
        return n;
    };
    EXPECT_LE(probe_lines(h.client->log()), 3);
    EXPECT_GE(probe_lines(h.client->log()), 1) << "the link was never probed";
    EXPECT_EQ(h.client->log().find("unknown msg"), std::string::npos);
}

// No transfer of the peer's can take the probes' wire id: a start under it
// is refused as invalid and makes nothing, and a probe of the host's is
// answered as ever.
TEST(sending_host, a_start_under_the_probes_id_is_refused) {
    ft_test::hand_written_peer p({"--no-records"});
    ASSERT_TRUE(p.connect({{"", "null"}}));
    ft::start_fields s;
    s.kind = ft::transfer_simple;
    s.total = 1;
    ASSERT_TRUE(p.send(ft::build_start("link_round_trip", s)));
    EXPECT_TRUE(p.answered("link_round_trip", ft::reason_invalid, 5000));
    EXPECT_FALSE(p.answered_at("link_round_trip", ft::reason_ok)) << "taken as a transfer";
    EXPECT_EQ(p.receiver->counters()["transfer_impl_count"], 0);
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

} // namespace
