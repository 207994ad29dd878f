// A receiving stand-in host process against a peer the test plays itself:
// transfer packets written by hand on the link, as a hostile plug-in could
// send them.

#include "pelk/exception.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/transfer_packets.h"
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

// The receiver numbers its first transfer so.
const char* const first_transfer = "file_transfer/run.id_1000000001";

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The receiving host ("client", receiving into dst) and the test's end of
// the link; a thread reads every acknowledgement and abort the host sends.
class hand_written_peer {
public:
    hand_written_peer() {
        fs::create_directories(dst);
        receiver.emplace(HOST_PROCESS,
                         std::vector<std::string>{"--plugin", FILES_PLUGIN, "--session", "file_transfer", "--name",
                                                  "client", "--client"},
                         link.b, (dir / "client.log").string());
        // Only the host holds its end now: our hang-up is its end of stream.
        ::close(std::exchange(link.b, -1));
        reader = std::thread([this] { read_link(); });
    }
    ~hand_written_peer() {
        if (::testing::Test::HasFailure() && receiver) std::cout << "---- client\n" << receiver->log();
        hang_up();
        reader.join();
    }

    // answers: the host user's standing answers (dialog name, JSON); none
    // leaves every question open.
    void connect(const std::vector<std::pair<std::string, std::string>>& answers = {}) {
        ASSERT_TRUE(receiver->started());
        ASSERT_TRUE(receiver->set("", "file_transfer.send", R"("true")").ok);
        ASSERT_TRUE(receiver->set("", "file_transfer.recv", R"("true")").ok);
        ASSERT_TRUE(receiver->set("/", "file_transfer.destination", json_quoted(dst.string())).ok);
        for (const auto& [name, json] : answers) ASSERT_TRUE(receiver->ask({"answer", name, json}).ok);
        ASSERT_TRUE(receiver->ask({"open", "10"}).ok);
        ASSERT_TRUE(receiver->ask({"connect"}).ok);
        // As a plug-in announces itself: compressing (so that data packets
        // carry their sequence and CRC), serving requests (the receiver's
        // questions come here), names with "/".
        for (const char* name : {"zip_on", "has_rpc", "has_rpc_v2"}) {
            netbuf command;
            ft::push_command(command, name);
            ASSERT_TRUE(send(command));
        }
    }

    bool send(const netbuf& packet) {
        netbuf copy(packet);
        return test_support::host_link::send_message(link.a, {"d", copy.to_string()});
    }
    // One packet made of the pieces, sent without copying them.
    bool send_pieces(std::initializer_list<std::string_view> pieces) {
        std::vector<std::pair<const char*, size_t>> data;
        for (const auto& piece : pieces) data.emplace_back(piece.data(), piece.size());
        return test_support::host_link::send_pieces(link.a, {{{"d", 1}}, data});
    }
    // peer_driven: the start says the transfer is driven from this side,
    // so the receiver's questions come here rather than to its own user.
    bool start(const std::string& wire, int32_t kind, uint64_t total, bool peer_driven = true) {
        ft::start_fields s;
        s.kind = kind;
        s.total = total;
        s.remote_initiated = !peer_driven;
        return send(ft::build_start(wire, s)) && answered(wire, ft::reason_ok);
    }
    // Whether the host has sent an acknowledgement or abort of that reason
    // for the wire id, waiting up to ms for it.
    bool answered(const std::string& wire, int64_t reason, int ms = 20000) {
        return eventually([&] {
            std::lock_guard l(mutex);
            for (const auto& [w, r] : answers_seen)
                if (w == wire && r == reason) return true;
            return false;
        }, ms);
    }
    // How many answers of that reason the host has sent so far.
    size_t answers(int64_t reason) {
        std::lock_guard l(mutex);
        return static_cast<size_t>(std::count_if(answers_seen.begin(), answers_seen.end(),
                                                 [&](const auto& a) { return a.second == reason; }));
    }
    // The questions the receiver asked: of this side's user (its "rpc"
    // requests of "message.async", whole), then of its own ("message.async:"
    // and the text), leaving out the host's notices.
    std::vector<std::string> questions() {
        std::vector<std::string> out;
        {
            std::lock_guard l(mutex);
            out = questions_seen;
        }
        for (const auto& d : receiver->ask({"dialogs"}).fields)
            if (d.rfind("message.", 0) == 0) out.push_back(d);
        return out;
    }
    void hang_up() { ::shutdown(link.a, SHUT_RDWR); }

    test_support::temp_dir dir;
    const fs::path dst = dir.path() / "dst";
    test_support::host_link_pair link;
    std::optional<host_process> receiver;

private:
    void read_link() {
        while (auto m = test_support::host_link::read_message(link.a)) {
            if (m->size() != 2 || (*m)[0] != "d") continue;
            if ((*m)[1].find("message.async") != std::string::npos) {
                std::lock_guard l(mutex);
                questions_seen.push_back((*m)[1]);
            }
            netbuf p((*m)[1]);
            try {
                const ft::packet_head head = ft::pop_head(p);
                if (head.type != ft::pkt_ack) continue;
                const int64_t reason = ft::pop_ack(p).reason;
                std::lock_guard l(mutex);
                answers_seen.emplace_back(head.wire_id, reason);
            } catch (const pelk::exception&) {
            }
        }
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, int64_t>> answers_seen;  // guarded by mutex
    std::vector<std::string> questions_seen;                    // guarded by mutex
    std::thread reader;
};

// Neither a component longer than NAME_MAX nor a path longer than PATH_MAX
// can exist here: such names are refused at their header, as other refused
// names are, and never reach the question that no remote user may answer.
TEST(file_transfer_hand_written_peer, names_that_cannot_exist_are_refused_at_once) {
    hand_written_peer p;
    ASSERT_NO_FATAL_FAILURE(p.connect());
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
        ASSERT_NO_FATAL_FAILURE(p.connect());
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
    ASSERT_NO_FATAL_FAILURE(p.connect({{"change_destination_sync", json_quoted(p.dst.string())}, {"", "null"}}));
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

    // 512 packets of 1 MiB, as a sender of a large file sends them. Only
    // the first two fields (CRC and sequence) differ from packet to packet:
    // the rest is built once.
    constexpr int packets = 512;
    const std::string chunk = test_support::random_bytes(1 << 20, 4);
    ft::data_fields d;
    d.block = netbuf(chunk);
    d.has_zip_fields = true;
    d.uncompressed_length = static_cast<int32_t>(chunk.size());
    d.marker = "";
    d.acknowledge = true;
    netbuf rest_of_packet = ft::build_data("s", d);
    const std::string rest = rest_of_packet.to_string();
    uint32_t crc = 0;
    for (int i = 0; i < packets; ++i) {
        ft::crc32_update(crc, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()));
        std::string checks;
        pelk::packet_push_uint32(checks, crc);
        pelk::packet_push_uint64(checks, static_cast<uint64_t>(i));
        ASSERT_TRUE(p.send_pieces({checks, rest})) << i;
    }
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
    ASSERT_NO_FATAL_FAILURE(p.connect({{"", "null"}}));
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

} // namespace
