#pragma once
// A receiving stand-in host process and the other end of its link, played
// by hand: transfer packets written as a hostile plug-in could send them.
// Needs HOST_PROCESS and FILES_PLUGIN.

#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/channel_commands.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "tests/support/eventually.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ft_test {

namespace fs = std::filesystem;

// The receiving host ("client", receiving into dst) and the test's end of
// the link; a thread reads every acknowledgement and abort the host sends.
class hand_written_peer {
public:
    using clock = std::chrono::steady_clock;
    // options: more of the host's (as "--no-records"); plugin: the plug-in
    // it loads (a benchmark's baseline, say).
    explicit hand_written_peer(const std::vector<std::string>& options = {}, const std::string& plugin = FILES_PLUGIN) {
        fs::create_directories(dst);
        std::vector<std::string> argv{"--plugin", plugin, "--session", "file_transfer", "--name",
                                      "client", "--client"};
        argv.insert(argv.end(), options.begin(), options.end());
        receiver.emplace(HOST_PROCESS, argv, link.b, (dir / "client.log").string());
        // Only the host holds its end now: our hang-up is its end of stream.
        ::close(std::exchange(link.b, -1));
        reader = std::thread([this] { read_link(); });
    }
    ~hand_written_peer() {
        hang_up();
        reader.join();
    }

    // answers: the host user's standing answers (dialog name, JSON); none
    // leaves every question open, and so does a name in open.
    // false when a step of it failed.
    bool connect(const std::vector<std::pair<std::string, std::string>>& answers = {},
                 const std::vector<std::string>& open = {}) {
        if (!receiver->started() || !receiver->set("", "file_transfer.send", R"("true")").ok ||
            !receiver->set("", "file_transfer.recv", R"("true")").ok ||
            !receiver->set("/", "file_transfer.destination", test_support::json_quoted(dst.string())).ok)
            return false;
        for (const auto& [name, json] : answers)
            if (!receiver->ask({"answer", name, json}).ok) return false;
        for (const auto& name : open)
            if (!receiver->ask({"leave", name}).ok) return false;
        if (!receiver->ask({"open", "10"}).ok || !receiver->ask({"connect"}).ok) return false;
        // As a plug-in announces itself: compressing (so that data packets
        // carry their sequence and CRC), serving requests (the receiver's
        // questions come here), names with "/".
        for (const char* name : {"zip_on", "has_rpc", "has_rpc_v2"}) {
            netbuf command;
            ft::push_command(command, name);
            if (!send(command)) return false;
        }
        return true;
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
        return test_support::eventually([&] { return answered_at(wire, reason).has_value(); }, ms);
    }
    // When the first such answer arrived, if it has.
    std::optional<clock::time_point> answered_at(const std::string& wire, int64_t reason) {
        std::lock_guard l(mutex);
        for (const auto& a : answers_seen)
            if (a.wire == wire && a.reason == reason) return a.at;
        return std::nullopt;
    }
    // How many answers of that reason the host has sent so far.
    size_t answers(int64_t reason) {
        std::lock_guard l(mutex);
        return static_cast<size_t>(std::count_if(answers_seen.begin(), answers_seen.end(),
                                                 [&](const auto& a) { return a.reason == reason; }));
    }
    // The host's done packet for the wire id, waiting up to ms for it.
    std::optional<ft::done_fields> done_for(const std::string& wire, int ms = 20000) {
        std::optional<ft::done_fields> found;
        (void)test_support::eventually([&] {
            std::lock_guard l(mutex);
            for (const auto& [w, d] : done_seen)
                if (w == wire) found = d;
            return found.has_value();
        }, ms);
        return found;
    }
    // Data packets of a file for the wire id, as a compressing sender sends
    // them uncompressed: count packets of the chunk's bytes, numbered from
    // first on, with the file's running CRC (crc, from 0 for a new file).
    // Only the CRC and number are written for each: the rest is built once.
    // each runs after every packet sent; false stops.
    bool send_data(const std::string& wire, const std::string& chunk, int count, uint32_t& crc, uint64_t first = 0,
                   const std::function<bool(int)>& each = {}) {
        ft::data_fields d;
        d.block = netbuf(chunk);
        d.has_zip_fields = true;
        d.uncompressed_length = static_cast<int32_t>(chunk.size());
        d.marker = "";
        d.acknowledge = true;
        netbuf rest_of_packet = ft::build_data(wire, d);
        const std::string rest = rest_of_packet.to_string();
        for (int i = 0; i < count; ++i) {
            ft::crc32_update(crc, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()));
            std::string checks;
            pelk::packet_push_uint32(checks, crc);
            pelk::packet_push_uint64(checks, first + static_cast<uint64_t>(i));
            if (!send_pieces({checks, rest})) return false;
            if (each && !each(i)) return false;
        }
        return true;
    }
    // A file-manager request as the peer's plug-in sends it.
    bool request(uint64_t id, const std::string& command, const veskjson::element& args) {
        netbuf p;
        args.push(p);
        pelk::netbuf_push_string(p, command);
        pelk::netbuf_push_uint64(p, id);
        pelk::netbuf_push_cstring(p, "req");
        ft::push_command(p, "rpc");
        return send(p);
    }
    // The host's responses to requests so far: id to the result as JSON text,
    // or "error: " and the error text.
    std::map<uint64_t, std::string> responses() {
        std::lock_guard l(mutex);
        return responses_seen;
    }
    // MiB the receiver's allocator has handed out and not had back.
    double heap_mib() { return std::stod(receiver->ask({"heap"}).field(0)) / 1048576.0; }
    // Transfers the host started towards the peer (its own user's sends).
    size_t starts() {
        std::lock_guard l(mutex);
        return started.size();
    }
    // Their wire ids, in order.
    std::vector<std::string> started_ids() {
        std::lock_guard l(mutex);
        return started;
    }
    // Transfers the host has told the peer it finished.
    size_t dones() {
        std::lock_guard l(mutex);
        return dones_seen;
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
    // Sees every transfer packet the host sends, on the reading thread, as
    // it is read: its head, the rest, and the whole packet's size.
    using watcher = std::function<void(const ft::packet_head&, const netbuf&, size_t)>;
    void watch(watcher w) {
        std::lock_guard l(mutex);
        watcher_ = std::move(w);
    }

    test_support::temp_dir dir;
    const fs::path dst = dir.path() / "dst";
    test_support::host_link_pair link;
    std::optional<test_support::host_process> receiver;

private:
    void read_link() {
        while (auto m = test_support::host_link::read_message(link.a)) {
            if (m->size() != 2 || (*m)[0] != "d") continue;
            if ((*m)[1].find("message.async") != std::string::npos) {
                std::lock_guard l(mutex);
                questions_seen.push_back((*m)[1]);
            }
            if (note_response((*m)[1])) continue;
            netbuf p((*m)[1]);
            try {
                const ft::packet_head head = ft::pop_head(p);
                watcher w;
                {
                    std::lock_guard l(mutex);
                    w = watcher_;
                }
                if (w) w(head, p, (*m)[1].size());
                if (head.type == ft::pkt_start) {
                    std::lock_guard l(mutex);
                    started.push_back(head.wire_id);
                }
                if (head.type == ft::pkt_done) {
                    std::lock_guard l(mutex);
                    ++dones_seen;
                }
                if (head.type == ft::pkt_done) {
                    const ft::done_fields d = ft::pop_done(p);
                    std::lock_guard l(mutex);
                    done_seen.emplace_back(head.wire_id, d);
                }
                if (head.type != ft::pkt_ack) continue;
                const int64_t reason = ft::pop_ack(p).reason;
                std::lock_guard l(mutex);
                answers_seen.push_back({head.wire_id, reason, clock::now()});
            } catch (const pelk::exception&) {
            }
        }
    }

    bool note_response(const std::string& bytes) {
        try {
            netbuf p(bytes);
            std::string text;
            for (const char* want : {"ioctl", "rpc", "res"}) {
                pelk::netbuf_pop_string(p, text);
                if (text != want) return false;
            }
            unsigned long long id = 0;
            pelk::netbuf_pop_uint64(p, id);
            pelk::netbuf_pop_string(p, text);
            std::string result = "error: " + text;
            if (text.empty()) {
                veskjson::element value;
                value.pop(p, false);
                result = value.to_javascript_string();
            }
            std::lock_guard l(mutex);
            responses_seen[id] = result;
            return true;
        } catch (const pelk::exception&) {
            return false;
        }
    }

    struct answer_seen {
        std::string wire;
        int64_t reason;
        clock::time_point at;
    };
    std::mutex mutex;
    std::vector<answer_seen> answers_seen;                       // guarded by mutex
    std::vector<std::pair<std::string, ft::done_fields>> done_seen;  // guarded by mutex
    std::vector<std::string> questions_seen;                    // guarded by mutex
    std::vector<std::string> started;                           // guarded by mutex
    std::map<uint64_t, std::string> responses_seen;             // guarded by mutex
    size_t dones_seen = 0;                                      // guarded by mutex
    watcher watcher_;                                           // guarded by mutex
    std::thread reader;
};

} // namespace ft_test
