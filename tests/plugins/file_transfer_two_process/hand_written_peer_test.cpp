// A receiving stand-in host process against a peer the test plays itself:
// transfer packets written by hand on the link, as a hostile plug-in could
// send them.

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// clang names its sanitizers through __has_feature, not the gcc macros.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CLANG_SANITIZER 1
#endif
#endif
#ifndef CLANG_SANITIZER
#define CLANG_SANITIZER 0
#endif

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::file_bytes;
using test_support::host_process;
using test_support::json_quoted;
using test_support::write_file;

// Shows the receiver's log when the test failed.
struct hand_written_peer : ft_test::hand_written_peer {
    using ft_test::hand_written_peer::hand_written_peer;
    ~hand_written_peer() {
        if (::testing::Test::HasFailure() && receiver) std::cout << "---- client\n" << receiver->log();
    }
};

// The receiver numbers its first transfer so.
const char* const first_transfer = "file_transfer/run.id_1000000001";

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Neither a component longer than NAME_MAX nor a path longer than PATH_MAX
// can exist here: such names are refused at their header, as other refused
// names are, and never reach the question that no remote user may answer.
TEST(file_transfer_hand_written_peer, names_that_cannot_exist_are_refused_at_once) {
    hand_written_peer p;
    ASSERT_TRUE(p.connect());
    std::string deep;
    while (deep.size() < 5000) deep += std::string(200, 'd') + "/";
    deep += "f";
    struct row {
        std::string name;
        bool is_file;
    };
    int wire = 0;
    for (const row& r : {row{std::string(NAME_MAX + 45, 'n'), true}, row{deep, true},
                         row{"sub/" + std::string(NAME_MAX + 45, 'n'), false}}) {
        const std::string id = "w" + std::to_string(++wire);
        ASSERT_TRUE(p.start(id, ft::kind_simple, 10)) << r.name.size();
        ft::header_fields h;
        h.name = r.name;
        h.is_file = r.is_file;
        h.size = 10;
        ASSERT_TRUE(p.send(ft::build_header(id, h)));
        EXPECT_TRUE(p.answered(id, ft::reason_invalid, 5000)) << r.name.size();
    }
    EXPECT_TRUE(p.questions().empty());
    // Each transfer's working folder went with it.
    EXPECT_TRUE(eventually([&] { return entries(p.dst) == 0; }));
}

// A file whose part cannot be made (its name fits, the name with
// ".file_part" does not) asks a user what to do: the peer's user through the
// peer ("message.remote") when the peer drives the transfer, else the
// receiving host's own. Nobody answers, and the link closes: the question
// ends with the session and the transfer with it, leaving no working folder
// and no waiting thread.
TEST(file_transfer_hand_written_peer, an_unanswered_question_ends_with_the_link) {
    for (const bool peer_driven : {true, false}) {
        SCOPED_TRACE(peer_driven ? "the peer's user is asked" : "the receiving user is asked");
        hand_written_peer p;
        ASSERT_TRUE(p.connect());
        ASSERT_TRUE(p.start("q", ft::kind_simple, 10, peer_driven));
        ft::header_fields h;
        h.name = std::string(NAME_MAX - 5, 'q');
        h.size = 10;
        ASSERT_TRUE(p.send(ft::build_header("q", h)));
        ASSERT_TRUE(eventually([&] {
            const auto asked = p.questions();
            return asked.size() == 1 && asked[0].find("Cannot create file") != std::string::npos;
        })) << "no question";
        ASSERT_EQ(entries(p.dst), 1u);  // the working folder
        EXPECT_EQ(p.receiver->counters()["transfer_impl_count"], 1);

        p.hang_up();
        EXPECT_TRUE(eventually([&] { return entries(p.dst) == 0; })) << "the working folder stays";
        EXPECT_TRUE(eventually([&] { return p.receiver->counters()["transfer_impl_count"] == 0; }));
        EXPECT_EQ(p.questions().size(), 1u);  // never asked again
        EXPECT_EQ(p.receiver->exit(), 0);
    }
}

// A sync of a file that is here with the same size and another time: the
// receiver asks for the whole file's MD5; the peer never answers and sends
// data instead, every packet with the right sequence and CRC. What is held
// meanwhile is bounded: the transfer ends as malformed (reason 11) and the
// local file stays as it was.
TEST(file_transfer_hand_written_peer, data_held_for_an_md5_answer_is_bounded) {
    hand_written_peer p;
    ASSERT_TRUE(p.connect({{"change_destination_sync", json_quoted(p.dst.string())}, {"", "null"}}));
    const std::string local = test_support::random_bytes(4096, 3);
    write_file(p.dst / "f.bin", local);
    const auto local_time = fs::last_write_time(p.dst / "f.bin");

    ASSERT_TRUE(p.start("s", ft::kind_sync, 1u << 30));
    ft::header_fields h;
    h.has_times = true;
    h.mtime = 1000000000;  // 2001: not the local file's time
    h.name = "f.bin";
    h.size = local.size();
    ASSERT_TRUE(p.send(ft::build_header("s", h)));
    ASSERT_TRUE(p.answered("s", ft::reason_get_md5));

    // 512 packets of 1 MiB, as a sender of a large file sends them.
    uint32_t crc = 0;
    ASSERT_TRUE(p.send_data("s", test_support::random_bytes(1 << 20, 4), 512, crc));
    EXPECT_TRUE(p.answered("s", ft::reason_invalid_md5));
    EXPECT_TRUE(p.receiver->wait(first_transfer, "code", "invalid_md5").ok);
    EXPECT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
    // Nothing presented: the local file as it was, no part, no copy.
    EXPECT_EQ(entries(p.dst), 1u);
    EXPECT_EQ(file_bytes((p.dst / "f.bin").string()), local);
    EXPECT_EQ(fs::last_write_time(p.dst / "f.bin"), local_time);

    struct rusage usage {};
    EXPECT_EQ(p.receiver->exit(&usage), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !CLANG_SANITIZER
    // The flood is 512 MiB; the receiver's peak stays a fraction of it.
    // (Sanitizer runtimes keep freed memory on purpose.)
    EXPECT_LT(usage.ru_maxrss / 1024, 128) << "peak resident MiB";
#endif
}

// 20,000 start packets, as fast as the link takes them: the receiver keeps
// at most 64 transfers running for the peer, with a working folder each, and
// refuses every start beyond them as it refuses a start it cannot take
// (reason 7), before anything is made for it; so too a start under the id of
// a transfer still running. A transfer that ends makes room for the next.
TEST(file_transfer_hand_written_peer, a_flood_of_starts_keeps_a_bounded_number_running) {
    constexpr size_t bound = 64, starts = 20000, repeats = 100;
    hand_written_peer p;
    // The host's questions (the confirmation an ending transfer waits for)
    // are answered.
    ASSERT_TRUE(p.connect({{"", "null"}}));
    ft::start_fields s;
    s.kind = ft::kind_simple;
    s.total = 10;
    // One id again and again: the first start runs, the others are refused.
    for (size_t i = 0; i < repeats; ++i) ASSERT_TRUE(p.send(ft::build_start("w0", s))) << i;
    ASSERT_TRUE(eventually([&] { return p.answers(ft::reason_ok) + p.answers(ft::reason_disabled) >= repeats; }));
    EXPECT_EQ(p.answers(ft::reason_ok), 1u);
    EXPECT_EQ(entries(p.dst), 1u);

    for (size_t i = 1; i < starts; ++i) ASSERT_TRUE(p.send(ft::build_start("w" + std::to_string(i), s))) << i;
    const size_t all = repeats + starts - 1;
    ASSERT_TRUE(eventually([&] { return p.answers(ft::reason_ok) + p.answers(ft::reason_disabled) >= all; }, 120000))
        << p.answers(ft::reason_ok) << " accepted, " << p.answers(ft::reason_disabled) << " refused";
    EXPECT_EQ(p.answers(ft::reason_ok), bound);
    EXPECT_EQ(p.answers(ft::reason_disabled), all - bound);
    EXPECT_EQ(entries(p.dst), bound);  // a working folder each
    EXPECT_EQ(p.receiver->counters()["transfer_impl_count"], static_cast<int>(bound));

    // The peer aborts its first transfer: its place is free again.
    ft::ack_fields abort;
    abort.reason = ft::reason_user_abort;
    ASSERT_TRUE(p.send(ft::build_ack("w0", abort)));
    ASSERT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
    EXPECT_EQ(entries(p.dst), bound - 1);
    ASSERT_TRUE(p.send(ft::build_start("again", s)));
    EXPECT_TRUE(p.answered("again", ft::reason_ok));
    EXPECT_TRUE(eventually([&] { return entries(p.dst) == bound; }));

    p.hang_up();
    struct rusage usage {};
    EXPECT_EQ(p.receiver->exit(&usage), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !CLANG_SANITIZER
    // 20,000 running transfers took 274 MiB; 64 take a few.
    EXPECT_LT(usage.ru_maxrss / 1024, 64) << "peak resident MiB";
#endif
}

// 20,000 transfers started and ended at once, each under a new id, a few
// ahead of those the receiver has finished: every start is answered, and the receiver keeps
// only the latest finished ones for its user (256; the oldest go as the
// host's "clear" takes them, node and all), so its heap stays level.
TEST(file_transfer_hand_written_peer, finished_transfers_are_not_kept_without_end) {
    constexpr size_t pairs = 20000, kept = 256;
    // The host keeps no records of its own: what grows is the plug-in's.
    hand_written_peer p({"--no-records"});
    ASSERT_TRUE(p.connect({{"", "null"}}));
    const auto heap = [&] {
        (void)p.receiver->ask({"drop_released", "file_transfer"});
        return std::stod(p.receiver->ask({"heap"}).field(0)) / 1048576.0;
    };
    const double before = heap();
    ft::start_fields s;
    s.kind = ft::kind_simple;
    s.total = 0;
    ft::ack_fields end;
    end.reason = ft::reason_eot;
    for (size_t i = 0; i < pairs; ++i) {
        // A little ahead of the transfers finished, well within the running
        // cap; a refused start counts as finished.
        if (i >= 32) {
            ASSERT_TRUE(eventually([&] { return p.dones() + p.answers(ft::reason_disabled) >= i - 32; }, 20000)) << i;
        }
        const std::string wire = "e" + std::to_string(i);
        ASSERT_TRUE(p.send(ft::build_start(wire, s))) << i;
        ASSERT_TRUE(p.send(ft::build_ack(wire, end))) << i;
    }
    ASSERT_TRUE(eventually([&] { return p.answers(ft::reason_ok) + p.answers(ft::reason_disabled) >= pairs; }, 180000))
        << p.answers(ft::reason_ok) << " accepted, " << p.answers(ft::reason_disabled) << " refused";
    const size_t accepted = p.answers(ft::reason_ok);
    // Nearly all come through: a place is taken only until the end that follows.
    EXPECT_GT(accepted, pairs * 9 / 10);
    const auto node = [](size_t n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); };
    ASSERT_TRUE(p.receiver->wait(node(accepted), "status", "done").ok);
    // The latest are there for the user, the oldest are gone.
    const auto status = [&](size_t n) {
        (void)p.receiver->ask({"drop_released", "file_transfer"});
        const auto a = p.receiver->ask({"get", node(n), "status"});
        return a.ok ? a.field(0) : std::string("gone");
    };
    EXPECT_TRUE(eventually([&] { return status(1) == "gone"; })) << status(1);
    // They end in about the order they started: the last 2 * kept hold them.
    const auto kept_now = [&] {
        size_t n = 0;
        for (size_t i = accepted - 2 * kept + 1; i <= accepted; ++i)
            n += status(i) == R"("done")" ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return kept_now() == kept; })) << kept_now();
    // Every working folder went with its transfer.
    EXPECT_TRUE(eventually([&] { return entries(p.dst) == 0; }));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !CLANG_SANITIZER
    // Kept without a bound, they took 14 KiB each.
    EXPECT_LT(heap() - before, 20.0) << "receiver heap growth MiB";
#else
    (void)before;
#endif
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

// Every sync the peer starts asks the receiving user for a destination, and
// nobody answers: two such questions per processor stay open. Meanwhile a
// simple start of the same peer is answered and the receiving user's own
// send goes out, and a cancel of a sync whose question is open ends it at
// once; then the questions are closed and their syncs end.
TEST(file_transfer_hand_written_peer, open_questions_hold_no_thread) {
    const size_t questions = std::min<size_t>(2 * std::max(1u, std::thread::hardware_concurrency()), 60);
    hand_written_peer p;
    ASSERT_TRUE(p.connect());
    write_file(p.dir.path() / "mine.txt", "mine");
    ft::start_fields sync;
    sync.kind = ft::kind_sync;
    sync.total = 10;
    sync.remote_initiated = true;  // the receiving user is asked
    for (size_t i = 0; i < questions; ++i) ASSERT_TRUE(p.send(ft::build_start("q" + std::to_string(i), sync)));
    EXPECT_TRUE(eventually([&] {
        size_t asked = 0;
        for (const auto& d : p.receiver->ask({"dialogs"}).fields) asked += d.rfind("change_destination_sync", 0) == 0;
        return asked == questions;
    })) << "the questions were not all asked";

    ft::start_fields simple;
    simple.kind = ft::kind_simple;
    simple.total = 10;
    ASSERT_TRUE(p.send(ft::build_start("s", simple)));
    EXPECT_TRUE(p.answered("s", ft::reason_ok, 10000)) << "a simple start waits behind the questions";
    ASSERT_TRUE(p.receiver->call("file_transfer/", "send", "[" + json_quoted((p.dir.path() / "mine.txt").string()) + "]")
                    .ok);
    EXPECT_TRUE(eventually([&] { return p.starts() == 1; }, 10000)) << "the user's own send waits behind the questions";

    // The user cancels the first sync while its question is open: it ends
    // at once, the question left unanswered.
    const auto cancelled = p.receiver->call("file_transfer/run.id_1000000001", "cancel", "null");
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_TRUE(p.answered("q0", ft::reason_user_abort, 10000)) << "a cancel waits for the question";

    // The user closes each question at last (the cancelled one's too): its
    // sync goes on to its end.
    for (size_t i = 0; i < questions; ++i) ASSERT_TRUE(p.receiver->ask({"dialog", "fail"}).ok);
    for (size_t i = 1; i < questions; ++i)
        EXPECT_TRUE(p.answered("q" + std::to_string(i), ft::reason_user_abort)) << i;
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

// The receiver's heap at its highest while f runs, sampled every few packets
// f sends (f calls sample), less its level before.
template <typename F>
double peak_heap_growth(hand_written_peer& p, F f) {
    const double before = p.heap_mib();
    double peak = before;
    f([&] { peak = std::max(peak, p.heap_mib()); });
    return std::max(peak, p.heap_mib()) - before;
}

// Syncs the peer starts wait for the receiving user's destination, which
// never comes, and the peer sends data for them all the same: 256 MiB for
// one, 4 MiB for each of 64, or 40,000 packets of one byte for one (what is
// counted is what a packet costs, not only its bytes). What waits is bounded
// per transfer and for the session: a transfer past its bound ends with the
// length check's reason, and what it held goes.
TEST(file_transfer_hand_written_peer, data_for_a_waiting_transfer_is_bounded) {
    struct row {
        int transfers, packets;
        size_t bytes;       // a packet's data
        double heap_limit;  // MiB
    };
    for (const row& r : {row{1, 256, 1 << 20, 64}, row{64, 4, 1 << 20, 64}, row{1, 40000, 1, 24}}) {
        SCOPED_TRACE(std::to_string(r.transfers) + " transfers, " + std::to_string(r.packets) + " packets of " +
                     std::to_string(r.bytes));
        hand_written_peer p;
        ASSERT_TRUE(p.connect());  // no answers: every question stays open
        ft::start_fields sync;
        sync.kind = ft::kind_sync;
        sync.total = uint64_t{1} << 40;
        const auto wire = [](int t) { return "w" + std::to_string(t); };
        for (int t = 0; t < r.transfers; ++t) ASSERT_TRUE(p.send(ft::build_start(wire(t), sync))) << t;
        ASSERT_TRUE(eventually([&] { return p.receiver->counters()["transfer_impl_count"] == r.transfers; }));
        const std::string chunk = test_support::random_bytes(r.bytes, 5);
        const double growth = peak_heap_growth(p, [&](const auto& sample) {
            for (int t = 0; t < r.transfers; ++t) {
                uint32_t crc = 0;
                ASSERT_TRUE(p.send_data(wire(t), chunk, r.packets, crc, 0, [&](int i) {
                    if (i % (r.bytes > 1 ? 16 : 1000) == 0) sample();
                    return true;
                }));
                if (t % 4 == 3) sample();
            }
            // Everything sent has been taken in.
            EXPECT_TRUE(eventually([&] {
                const auto traffic = p.receiver->ask({"traffic"});
                return traffic.ok && std::stoll(traffic.field(2)) >= int64_t{r.transfers} * r.packets;
            }));
        });
        EXPECT_LT(growth, r.heap_limit) << "receiver heap growth MiB";
        // At least the one that passed a bound ended, answered.
        EXPECT_TRUE(eventually([&] { return p.answers(ft::reason_invalid_md5) >= 1; })) << "no waiting transfer ended";
        if (r.transfers == 1) {
            EXPECT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
        }
        p.hang_up();
        EXPECT_EQ(p.receiver->exit(), 0);
    }
}

// A header holding only a name cannot be read: its transfer ends at once
// with the protocol reason, answered to the peer, and the data the peer
// sends after it is not kept; the transfer's place and working folder go.
TEST(file_transfer_hand_written_peer, a_header_cut_short_ends_its_transfer) {
    hand_written_peer p;
    ASSERT_TRUE(p.connect({{"", "null"}}));
    ASSERT_TRUE(p.start("h", ft::kind_simple, uint64_t{1} << 30));
    ASSERT_EQ(entries(p.dst), 1u);
    netbuf header;
    pelk::netbuf_push_string(header, "f.bin");
    pelk::netbuf_push_string(header, "h");
    pelk::netbuf_push_int64(header, ft::pkt_header);
    const auto sent = hand_written_peer::clock::now();
    ASSERT_TRUE(p.send(header));
    const std::string chunk = test_support::random_bytes(1 << 20, 6);
    const double growth = peak_heap_growth(p, [&](const auto& sample) {
        uint32_t crc = 0;
        ASSERT_TRUE(p.send_data("h", chunk, 256, crc, 0, [&](int i) {
            if (i % 16 == 15) sample();
            return true;
        }));
    });
    EXPECT_LT(growth, 64.0) << "receiver heap growth MiB";
    ASSERT_TRUE(p.answered("h", ft::reason_invalid, 10000)) << "no answer to the header";
    EXPECT_LT(*p.answered_at("h", ft::reason_invalid) - sent, std::chrono::seconds(10));
    EXPECT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
    EXPECT_TRUE(eventually([&] { return entries(p.dst) == 0; })) << "the working folder stays";
    // Its place is free: a new transfer of the same peer under the same id runs.
    EXPECT_TRUE(p.start("h", ft::kind_simple, 10));
    p.hang_up();
    EXPECT_EQ(p.receiver->exit(), 0);
}

// The receiving user cancels while a question of the transfer is open, one
// question a row; nobody answers it. Nothing of the transfer stays in the
// destination (what was there before stays as it was), and the peer hears
// the user's abort: reason 2 while it sends, or, once its last file is out,
// the done packet's cancel closed on this side.
TEST(file_transfer_hand_written_peer, a_cancel_at_any_question_saves_nothing) {
    struct row {
        const char* name;
        int32_t kind;
        bool peer_driven;
        std::string destination;                     // the receiver's default below dst; "" for dst
        std::map<std::string, std::string> before;   // files in dst beforehand
        std::string move_answer;                     // to "retry_file_move", when asked
        std::string question;  // the one left open: its dialog, or "rpc" when the peer is asked
        std::vector<std::pair<std::string, std::string>> files;  // sent: name and bytes
        bool after_end;  // the question comes after the sender's last file
        // Written by the user while the question is open (into what the
        // transfer has put in place): the user's, so it stays.
        std::map<std::string, std::string> user_adds = {};
    };
    const std::map<std::string, std::string> mine{{"f.txt", "mine"}};
    const std::string saving = R"({"action":"save"})";
    const std::vector<row> rows{
        {"destination", ft::kind_sync, true, "", {}, "", "change_destination_sync", {}, false},
        {"destination access", ft::kind_simple, true, "missing", {}, "", "change_destination_access", {}, false},
        {"cannot create", ft::kind_simple, false, "", {}, "", "message.async", {{std::string(NAME_MAX - 5, 'q'), "new"}},
         false},
        {"file exists", ft::kind_manager, true, "", mine, "", "rpc", {{"f.txt", "new"}, {"g.txt", "g"}}, false},
        {"transfer done", ft::kind_simple, true, "", {}, "", "transfer_done", {{"f.txt", "new"}}, true},
        {"retry move", ft::kind_simple, true, "", mine, "", "retry_file_move", {{"f.txt", "new"}}, true},
        {"saved", ft::kind_simple, true, "", mine, saving, "transfer_done_saved", {{"f.txt", "new"}}, true},
        {"saved, the user's file in a received folder", ft::kind_simple, true, "", mine, saving,
         "transfer_done_saved", {{"d/x.txt", "x"}, {"f.txt", "new"}}, true, {{"d/own.txt", "own"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hand_written_peer p;
        std::vector<std::pair<std::string, std::string>> answers{{"", "null"}};
        if (!r.move_answer.empty()) answers.emplace_back("retry_file_move", r.move_answer);
        ASSERT_TRUE(p.connect(answers, {r.question}));
        ASSERT_TRUE(p.receiver->set("", "permissions.files_managed_remotely", R"("true")").ok);
        if (!r.destination.empty()) {
            ASSERT_TRUE(
                p.receiver->set("/", "file_transfer.destination", json_quoted((p.dst / r.destination).string())).ok);
        }
        for (const auto& [name, bytes] : r.before) write_file(p.dst / name, bytes);
        ft::start_fields s;
        s.kind = r.kind;
        s.remote_initiated = !r.peer_driven;
        s.destination = r.kind == ft::kind_manager ? p.dst.string() : "";
        for (const auto& f : r.files) s.total += f.second.size();
        ASSERT_TRUE(p.send(ft::build_start("c", s)));
        uint64_t sequence = 0;  // the transfer's data packets, across its files
        for (const auto& [name, bytes] : r.files) {
            ft::header_fields h;
            h.name = name;
            h.size = bytes.size();
            h.has_times = r.kind == ft::kind_sync;
            ASSERT_TRUE(p.send(ft::build_header("c", h)));
            uint32_t crc = 0;
            ASSERT_TRUE(p.send_data("c", bytes, 1, crc, sequence++));
        }
        if (r.after_end) {
            ft::ack_fields end;
            end.reason = ft::reason_eot;
            ASSERT_TRUE(p.send(ft::build_ack("c", end)));
        }
        ASSERT_TRUE(eventually([&] {
            // The peer's question comes as an "rpc" request, the user's as a dialog.
            const auto asked = r.question == "rpc" ? p.questions() : p.receiver->ask({"dialogs"}).fields;
            return std::any_of(asked.begin(), asked.end(), [&](const std::string& q) {
                return r.question == "rpc" ? q.rfind("message.", 0) != 0 : q.rfind(r.question + ":", 0) == 0;
            });
        })) << "the question was not asked";

        for (const auto& [name, bytes] : r.user_adds) write_file(p.dst / name, bytes);
        const auto cancelled = p.receiver->call(first_transfer, "cancel", "null");
        ASSERT_TRUE(cancelled.ok) << cancelled.error;
        if (r.after_end) {
            const auto done = p.done_for("c");
            ASSERT_TRUE(done) << "no done packet";
            EXPECT_EQ(done->status, 2) << "the peer was told the files were saved";
            EXPECT_TRUE(done->local_close);
        } else {
            EXPECT_TRUE(p.answered("c", ft::reason_user_abort)) << "no user's abort";
        }
        EXPECT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
        // Only what was there before, as it was, and what the user made.
        std::map<std::string, std::string> found, kept = r.before;
        for (const auto& [name, bytes] : r.user_adds) {
            kept[name] = bytes;
            kept[fs::path(name).parent_path().string()] = "<dir>";
        }
        if (fs::exists(p.dst))
            for (const auto& e : fs::recursive_directory_iterator(p.dst))
                found[fs::relative(e.path(), p.dst).string()] = e.is_directory() ? "<dir>" : file_bytes(e.path().string());
        EXPECT_EQ(found, kept);
        p.hang_up();
        EXPECT_EQ(p.receiver->exit(), 0);
    }
}

} // namespace
