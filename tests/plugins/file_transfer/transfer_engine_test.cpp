// Transfers between two channels of the stand-in host: objects created and
// registered, packets routed, queued and dispatched in order, files sent and
// received, and the host's control requests.

#include "pelk/crypto_hash.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/flow_control.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/zip_stream.h"
#include "tests/plugins/file_transfer/channel_fixture.h"
#include "tests/plugins/file_transfer/channel_pair.h"
#include "tests/support/child_process.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/pinned_flag.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using ft_test::manual_pool;
using ft_test::side;
using test_support::eventually;
using test_support::file_bytes;
using test_support::random_bytes;
using test_support::write_file;

veskjson::element text(const std::string& s) {
    veskjson::element e;
    e.set_string() = s;
    return e;
}

// The packets one side sent, decoded far enough to read type and reason.
struct seen {
    int64_t type;
    std::string wire_id;
    int64_t reason;  // type 3 only
    std::string text;
};
std::vector<seen> transfer_packets(side& s) {
    std::vector<seen> out;
    for (const auto& bytes : s.socket.sent()) {
        netbuf p(bytes);
        try {
            const ft::packet_head head = ft::pop_head(p);
            seen x{head.type, head.wire_id, -1, {}};
            if (head.type == ft::pkt_ack) {
                const ft::ack_fields a = ft::pop_ack(p);
                x.reason = a.reason;
                x.text = a.text;
            }
            out.push_back(x);
        } catch (const pelk::exception&) {
        }
    }
    return out;
}

bool sent_reason(side& s, int64_t reason) {
    for (const auto& p : transfer_packets(s))
        if (p.type == ft::pkt_ack && p.reason == reason) return true;
    return false;
}

// The fields of the audit records (kind 2) one side reported for a state.
std::vector<std::map<std::string, std::string>> records(side& s, const std::string& state) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : s.sink.reports()) {
        if (r.kind != 2) continue;
        std::map<std::string, std::string> m(r.fields.begin(), r.fields.end());
        if (m["state"] == state) out.push_back(m);
    }
    return out;
}

class engine_test : public ::testing::Test {
protected:
    void SetUp() override {
        manual_pool::install();
        plugin::set_host(&host);
        client.session.root.write_text("permissions.files_managed_remotely", "true");
    }
    void TearDown() override {
        // No packet crosses any more, and none is still crossing, before the
        // channels close.
        wired_open = false;
        eventually([this] { return in_flight == 0; });
        desk.close();
        client.close();
        // Let the transfers' last steps finish before the host goes.
        eventually([] {
            manual_pool::get().drain();
            return ft::count_of(ft::counter::transfer_impl) == 0;
        }, 5000);
        manual_pool::get().drain();
        plugin::set_host(nullptr);
        manual_pool::uninstall();
    }
    // Opens both sides and exchanges the start-up commands; with wired, every
    // later packet goes to the other side as it is sent, else the test hands
    // packets over itself.
    void connect(bool wired = false) {
        desk.open();
        client.open();
        desk.channel->connected();
        client.channel->connected();
        for (auto [from, to] : {std::pair{&desk, &client}, std::pair{&client, &desk}})
            for (const auto& bytes : from->socket.sent()) to->receive(bytes);
        if (!wired) return;
        desk.socket.on_send = [this](void* handle) { deliver(client, handle); };
        client.socket.on_send = [this](void* handle) {
            if (!hold_client) deliver(desk, handle);
        };
    }
    void deliver(side& to, void* handle) {
        ++in_flight;
        if (wired_open) {
            netbuf copy(handle, true);
            if (&to == &client && rewrite_to_client) rewrite_to_client(copy);
            to.channel->data(copy.handle());
        }
        --in_flight;
    }
    // From now on the desk hears the client only through hand_over, on the
    // test's thread, in the order the client sent.
    void hold_client_packets() {
        handed = client.socket.sent().size();
        hold_client = true;
    }
    void hand_over() {
        const auto sent = client.socket.sent();
        for (; handed < sent.size(); ++handed) desk.receive(sent[handed]);
    }
    static size_t count_type(side& s, int64_t type) {
        size_t n = 0;
        for (const auto& p : transfer_packets(s)) n += p.type == type;
        return n;
    }
    bool wait(const std::function<bool()>& ok, int ms = 10000) {
        return eventually([&] {
            manual_pool::get().drain();
            return ok();
        }, ms);
    }
    static std::string node_text(side& s, int32_t n, const std::string& key) {
        return s.ft_node().child_node(ft::transfer_state_name(n)).text(key);
    }
    pelk::refc_obj<ft_impl::transfer_impl> transfer(side& s, const std::string& key) {
        auto t = s.ts().find_transfer(key);
        return pelk::refc_obj<ft_impl::transfer_impl>(dynamic_cast<ft_impl::transfer_impl*>(t.get_raw()));
    }
    // A manager transfer from desk into dir on the client; its number.
    int32_t send_to_client(const std::vector<std::string>& paths, const std::string& dir) {
        pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
        const std::string n = ft::start_send_transfer(ts, ft::transfer_manager, paths, dir, false, "", "");
        EXPECT_FALSE(n.empty());
        return n.empty() ? 0 : std::stoi(n);
    }
    // With the client's packets held: answers go back only until the part
    // file is open (the sender then waits for the answer to its header,
    // which the cancel overtakes); the receiving user cancels the desk's
    // transfer n, and the desk hears of it.
    void receiver_cancels_at(const fs::path& part, int32_t n) {
        ASSERT_TRUE(wait([&] {
            if (fs::exists(part)) return true;
            hand_over();
            return false;
        }));
        (void)client.ft_node().child_node(ft::transfer_state_name(n + 1)).request("cancel", veskjson::element());
        ASSERT_TRUE(wait([&] {
            hand_over();
            return node_text(desk, n, "remote") == "cancel";
        }));
    }

    // Wired sides whose client receives simple transfers into tmp/dst and
    // answers every dialog with nothing unless a test scripts it; the folder.
    fs::path simple_receiver() {
        dialogs.attach(client.ft_node());
        dialogs.answer_all_with([](const test_support::dialog_responder::call&) { return veskjson::element(); });
        connect(true);
        const fs::path dst = tmp / "dst";
        fs::create_directories(dst);
        client.session.root.child_node("").write_text("file_transfer.destination", dst.string());
        return dst;
    }
    // Hands a packet to the client as if the desk had sent it.
    void to_client(const netbuf& p) {
        netbuf copy(p);
        EXPECT_EQ(client.channel->data(copy.handle()), 0);
    }

    test_support::stand_in_host host{9, nullptr, nullptr};
    side desk{false, "engine-desk"};
    side client{true, "engine-client"};
    test_support::temp_dir tmp;
    // Outlive every transfer: TearDown waits for them first. dialogs is
    // the client's user, desk_user the desk's.
    test_support::dialog_responder dialogs;
    test_support::dialog_responder desk_user;
    // Set before a transfer starts: changes what the desk sends on its way.
    std::function<void(netbuf&)> rewrite_to_client;
    std::atomic<bool> hold_client{false};
    std::atomic<bool> wired_open{true};
    std::atomic<int> in_flight{0};
    size_t handed = 0;
};

TEST_F(engine_test, a_file_and_a_folder_arrive_byte_for_byte) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    // Large enough for several windows and acknowledgements, partly
    // compressible, with an empty file and one of an exact chunk.
    write_file(src / "big.bin", random_bytes(700000, 1) + std::string(300000, 'a'));
    write_file(src / "tree" / "empty", "");
    write_file(src / "tree" / "sub" / "chunk", random_bytes(1024, 2));
    write_file(src / "tree" / "sub" / "text.txt", "hello\n");
    const int32_t n = send_to_client({(src / "big.bin").string(), (src / "tree").string()}, dst.string());
    ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }, 30000));
    for (const char* name : {"big.bin", "tree/empty", "tree/sub/chunk", "tree/sub/text.txt"})
        EXPECT_EQ(file_bytes((dst / name).string()), file_bytes((src / name).string())) << name;
    EXPECT_FALSE(fs::exists(dst / "big.bin.file_part"));
    // The client's transfer is the first one it numbered, and ended too.
    EXPECT_TRUE(wait([&] { return node_text(client, n + 1, "status") == "done"; }));
    EXPECT_EQ(node_text(client, n + 1, "type"), "recv");
    EXPECT_EQ(node_text(client, n + 1, "state_ID"), ft::transfer_state_name(n + 1));
    // The records: per side one request (no group was given), a finish per
    // file and one done in that group; both sides name the desk as origin.
    for (side* s : {&desk, &client}) {
        ASSERT_EQ(records(*s, "request").size(), 1u);
        EXPECT_EQ(records(*s, "finish").size(), 4u);
        ASSERT_EQ(records(*s, "done").size(), 1u);
        EXPECT_EQ(records(*s, "done")[0].at("origin"), "desk");
        EXPECT_EQ(records(*s, "done")[0].at("event_group_id"), records(*s, "request")[0].at("event_group_id"));
    }
    EXPECT_EQ(records(client, "start").size(), 6u);  // every header, folders too
    EXPECT_EQ(client.session.messages().back().at("text"), "has received file(s).");
    // Acknowledgements were asked for and given beyond the start's and headers'.
    size_t acks = 0;
    for (const auto& p : transfer_packets(client)) acks += p.type == ft::pkt_ack && p.reason == 0;
    EXPECT_GT(acks, 6u);
}

TEST_F(engine_test, peer_names_never_leave_the_destination) {
    connect();
    const fs::path dst = tmp / "dst", outside = tmp / "outside";
    fs::create_directories(dst);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, dst / "link");
    struct row {
        std::string name;
        int64_t reason;
    };
    int wire = 0;
    for (const row& r : {row{"../x", 1}, row{"/abs", 1}, row{"a/../../x", 1}, row{"a//b", 1}, row{"./x", 1},
                         row{std::string("a\0b", 3), 1}, row{"x.file_part", 1}, row{"d/.file.sync.dat", 1},
                         // A link planted in the destination is not followed.
                         row{"link/x", 4}}) {
        const std::string id = "w" + std::to_string(++wire);
        ft::start_fields start;
        start.kind = ft::kind_manager;
        start.destination = dst.string();
        start.total = 10;
        to_client(ft::build_start(id, start));
        ft::header_fields h;
        h.name = r.name;
        h.size = 5;
        to_client(ft::build_header(id, h));
        ASSERT_TRUE(wait([&] {
            for (const auto& p : transfer_packets(client))
                if (p.wire_id == id && p.type == ft::pkt_ack && p.reason == r.reason) return true;
            return false;
        })) << r.name;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 1);  // the link only
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

// A type 2 start that this side did not ask for needs the user's consent,
// whatever the peer claims about who drives it.
TEST_F(engine_test, manager_consent_is_this_sides_own_record) {
    connect();
    client.session.root.write_text("permissions.files_managed_remotely", "false");
    const fs::path dst = tmp / "dst";
    fs::create_directories(dst);
    ft::start_fields start;
    start.kind = ft::kind_manager;
    start.destination = dst.string();
    start.remote_initiated = true;  // "you asked for this"
    start.request_key = "key-1";
    to_client(ft::build_start("spoof", start));
    ASSERT_TRUE(wait([&] { return sent_reason(client, ft::reason_disabled); }));
    EXPECT_EQ(transfer_packets(client).back().text, "You do not have permission to transfer files in this direction.");

    // A request this side made is let through, and its group id taken.
    {
        pelk::scoped_lock hold(client.ts().lock);
        client.ts().pending_values["key-2"] = "id_77";
    }
    start.request_key = "key-2";
    to_client(ft::build_start("asked", start));
    ASSERT_TRUE(wait([&] {
        auto t = client.ts().find_transfer("recv_asked");
        return t && sent_reason(client, ft::reason_ok);
    }));
    EXPECT_EQ(transfer(client, "recv_asked")->event_group_id, "id_77");
    EXPECT_TRUE(client.ts().pending_values.empty());

    // Nobody logged in: refused whatever was asked.
    host.root.write_text("win_session_status", "locked");
    start.kind = ft::kind_simple;
    to_client(ft::build_start("locked", start));
    ASSERT_TRUE(wait([&] { return transfer_packets(client).back().wire_id == "locked"; }));
    EXPECT_EQ(transfer_packets(client).back().reason, ft::reason_disabled);
    EXPECT_EQ(transfer_packets(client).back().text,
              "User account login is required on the remote computer to transfer files.");
}

// Data that arrives while its header waits for the user's answer is written
// after the header, in arrival order. This side asked for the transfer, so
// its own user answers.
TEST_F(engine_test, data_waits_for_its_header_dialog) {
    connect();
    auto& d = dialogs;
    d.attach(client.ft_node());
    const fs::path dst = tmp / "dst";
    fs::create_directories(dst / "f.file_part");  // the part file cannot be created
    d.script("change_destination_sync", text(dst.string()));
    d.script("transfer_done", veskjson::element());
    d.script("transfer_done_saved_", veskjson::element());
    ft::start_fields start;
    start.kind = ft::kind_sync;
    start.total = 5;
    start.remote_initiated = true;
    to_client(ft::build_start("w", start));
    ft::header_fields h;
    h.has_times = true;
    h.name = "f";
    h.size = 5;
    to_client(ft::build_header("w", h));
    ASSERT_TRUE(wait([&] { return d.open_dialogs() == 1; }));
    ft::data_fields data;
    data.block = netbuf(std::string("hello"));
    data.has_zip_fields = true;
    data.uncompressed_length = 5;
    data.has_check = true;
    uint32_t crc = 0x3610a686;  // CRC-32 of "hello"
    data.crc = crc;
    to_client(ft::build_data("w", data));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent_reason(client, ft::reason_cannot_create_file));  // not "file not opened"
    fs::remove(dst / "f.file_part");
    d.answer("retry");
    ft::ack_fields eot;
    eot.reason = ft::reason_eot;
    to_client(ft::build_ack("w", eot));
    ASSERT_TRUE(wait([&] {
        for (const auto& p : transfer_packets(client))
            if (p.type == ft::pkt_done) return true;
        return false;
    }));
    EXPECT_EQ(file_bytes((dst / "f").string()), "hello");
    const auto calls = d.calls();
    EXPECT_EQ(calls[1].name, "message.async");
    EXPECT_EQ(calls[1].argument.get_string_at("buttons"), "retry|ignore|cancel");
}

TEST_F(engine_test, misplaced_and_late_packets) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "a", random_bytes(100, 3));
    // Keep the sender from going on so its wire id is known and still live.
    hold_client_packets();
    const int32_t n = send_to_client({(src / "a").string()}, dst.string());
    std::string wire_id;
    ASSERT_TRUE(wait([&] {
        for (const auto& p : transfer_packets(desk))
            if (p.type == ft::pkt_start) wire_id = p.wire_id;
        return !wire_id.empty();
    }));
    // A receiver's packet on a sending transfer is answered with reason 1
    // and ends it.
    ft::data_fields data;
    data.block = netbuf(std::string("x"));
    netbuf rest = ft::build_data(wire_id, data);
    (void)ft::pop_head(rest);
    transfer(desk, "send_" + wire_id)->on_packet(ft::pkt_data, rest);
    ASSERT_TRUE(wait([&] { return node_text(desk, n, "code") == "Invalid message was received."; }));
    EXPECT_TRUE(sent_reason(desk, ft::reason_invalid));
    // The receiving end of that transfer ends too; its last packet goes
    // before those counted below.
    ASSERT_TRUE(wait([&] {
        for (const auto& p : transfer_packets(client))
            if (p.wire_id == wire_id && p.type == ft::pkt_done) return true;
        return false;
    }));

    // An abort seen by the reader drops the receiver's later data, even
    // before the abort itself has been handled.
    ft::start_fields start;
    start.kind = ft::kind_manager;
    start.destination = dst.string();
    to_client(ft::build_start("late", start));
    ASSERT_TRUE(wait([&] { return static_cast<bool>(client.ts().find_transfer("recv_late")); }));
    ft::ack_fields abort;
    abort.reason = ft::reason_user_abort;
    to_client(ft::build_ack("late", abort));
    EXPECT_FALSE(client.ts().find_transfer("recv_late")->accepts_data());
    to_client(ft::build_data("late", data));
    ASSERT_TRUE(wait([&] {
        for (const auto& p : transfer_packets(client))
            if (p.wire_id == "late" && p.type == ft::pkt_done) return true;
        return false;
    }));
    EXPECT_FALSE(sent_reason(client, ft::reason_cannot_create_file));

    // Packets of no transfer: answered with reason 1, except a reason 1.
    const size_t before = client.socket.sent().size();
    ft::ack_fields invalid;
    invalid.reason = ft::reason_invalid;
    to_client(ft::build_ack("nobody", invalid));
    EXPECT_EQ(client.socket.sent().size(), before);
    to_client(ft::build_ack("nobody", abort));
    ASSERT_EQ(client.socket.sent().size(), before + 1);
    EXPECT_EQ(transfer_packets(client).back().reason, ft::reason_invalid);
    EXPECT_EQ(transfer_packets(client).back().wire_id, "nobody");
}

// Bad data packets end the transfer with the reason the channel defines.
TEST_F(engine_test, data_checks) {
    connect();
    const fs::path dst = tmp / "dst";
    fs::create_directories(dst);
    struct row {
        const char* what;
        std::function<void(ft::data_fields&)> change;
        int64_t reason;
    };
    const std::string bomb(100000, 'z');
    const row rows[] = {
        {"wrong crc", [](ft::data_fields& d) { d.crc ^= 1; }, ft::reason_invalid_md5},
        {"wrong sequence", [](ft::data_fields& d) { d.sequence = 4; }, ft::reason_invalid_md5},
        {"wrong length", [](ft::data_fields& d) { d.uncompressed_length = 4; }, ft::reason_invalid_md5},
        {"length over the cap", [](ft::data_fields& d) { d.uncompressed_length = 64 * 1024 * 1024; },
         ft::reason_invalid_md5},
        // Inflates to far more than it announces: stopped at the announced length.
        {"inflates beyond its length",
         [&](ft::data_fields& d) {
             pelk::zlib_compress z(false);
             netbuf out;
             ft::compress_netbuf(z, out, netbuf(bomb));
             ft::sync_flush(z, out);
             d.block = out;
             d.marker = "z";
             d.uncompressed_length = 5;
         },
         ft::reason_cannot_write_file},
        {"not deflate", [](ft::data_fields& d) { d.marker = "z"; }, ft::reason_cannot_write_file},
        // Sound in itself, but more than the header's 5 bytes.
        {"longer than announced",
         [](ft::data_fields& d) {
             const std::string more = "hello, and more";
             d.block = netbuf(more);
             d.uncompressed_length = static_cast<int32_t>(more.size());
             d.crc = static_cast<uint32_t>(
                 ::crc32(0, reinterpret_cast<const Bytef*>(more.data()), static_cast<uInt>(more.size())));
         },
         ft::reason_invalid_md5},
    };
    int wire = 0;
    for (const row& r : rows) {
        const std::string id = "d" + std::to_string(++wire);
        ft::start_fields start;
        start.kind = ft::kind_manager;
        start.destination = dst.string();
        to_client(ft::build_start(id, start));
        ft::header_fields h;
        h.name = id;
        h.size = 5;
        to_client(ft::build_header(id, h));
        ft::data_fields d;
        d.block = netbuf(std::string("hello"));
        d.has_zip_fields = true;
        d.uncompressed_length = 5;
        d.has_check = true;
        d.crc = 0x3610a686;
        r.change(d);
        to_client(ft::build_data(id, d));
        ASSERT_TRUE(wait([&] {
            for (const auto& p : transfer_packets(client))
                if (p.wire_id == id && p.type == ft::pkt_ack && p.reason == r.reason) return true;
            return false;
        })) << r.what;
        // The broken file is not put in place, nor left as a part file.
        EXPECT_TRUE(wait([&] { return !fs::exists(dst / (id + ".file_part")); })) << r.what;
        EXPECT_FALSE(fs::exists(dst / id)) << r.what;
    }
}

// A file that arrives shorter than its header said is a failure, not a
// success, and never replaces the target.
TEST_F(engine_test, a_short_file_is_not_reported_done) {
    connect();
    const fs::path dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(dst / "f", "old");
    ft::start_fields start;
    start.kind = ft::kind_manager;
    start.destination = dst.string();
    to_client(ft::build_start("s", start));
    ft::header_fields h;
    h.name = "f";
    h.size = 10;
    to_client(ft::build_header("s", h));
    ft::data_fields d;
    d.block = netbuf(std::string("hello"));
    d.has_zip_fields = true;
    d.uncompressed_length = 5;
    d.has_check = true;
    d.crc = 0x3610a686;
    to_client(ft::build_data("s", d));
    ft::ack_fields eot;
    eot.reason = ft::reason_eot;
    to_client(ft::build_ack("s", eot));
    ASSERT_TRUE(wait([&] {
        for (const auto& bytes : client.socket.sent()) {
            netbuf p(bytes);
            try {
                if (ft::pop_head(p).type == ft::pkt_done) return ft::pop_done(p).status == 2;
            } catch (const pelk::exception&) {
            }
        }
        return false;
    }));
    EXPECT_EQ(file_bytes((dst / "f").string()), "old");
    EXPECT_FALSE(fs::exists(dst / "f.file_part"));
}

TEST_F(engine_test, empty_paths_are_left_out) {
    connect();
    test_support::log_capture log;
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    const int32_t before = ft::count_of(ft::counter::transfer_impl);
    EXPECT_EQ(ft::start_send_transfer(ts, ft::transfer_simple, {"", ""}, "", false, "", ""), "");
    EXPECT_EQ(log.count("failed to add files: empty path"), 2u);
    EXPECT_EQ(ft::count_of(ft::counter::transfer_impl), before);
}

veskjson::element number(int64_t v) {
    veskjson::element e;
    e.set_int() = v;
    return e;
}

// Pause and unpause from the host, the options packets that tell the peer,
// and the gate that keeps a file's data back until its header is answered.
TEST_F(engine_test, pause_and_the_header_answer_gate) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "a", random_bytes(5000, 4));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "a").string()}, dst.string());
    auto& run = desk.ft_node().child_node(ft::transfer_state_name(n));
    ASSERT_TRUE(wait([&] { return count_type(desk, ft::pkt_start) == 1; }));

    (void)run.request("pause", number(1));
    veskjson::element options;
    ASSERT_TRUE(wait([&] { return run.read("options", options) && run.text("status") == "running" &&
                                  options.to_javascript_string() == R"({"cancel":0,"limit_bps":0,"pause":1})"; }));
    EXPECT_EQ(count_type(desk, ft::pkt_option), 2u);
    // The same value again changes and sends nothing.
    (void)run.request("pause", number(1));
    // The start's acknowledgement arrives; paused, nothing goes out.
    hand_over();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    manual_pool::get().drain();
    EXPECT_EQ(count_type(desk, ft::pkt_option), 2u);
    EXPECT_EQ(count_type(desk, ft::pkt_header), 0u);

    // Unpausing sends at once; a manager transfer's file then waits for the
    // answer to its header, and a pause option from the peer (which comes
    // with every limit change) does not wake it.
    (void)run.request("pause", number(0));
    ASSERT_TRUE(wait([&] { return count_type(desk, ft::pkt_header) == 1; }));
    EXPECT_EQ(count_type(desk, ft::pkt_option), 4u);
    std::string wire_id = transfer_packets(desk).front().wire_id;
    desk.receive(ft::build_option_pause(wire_id, false).to_string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count_type(desk, ft::pkt_data), 0u);

    ASSERT_TRUE(wait([&] {
        hand_over();
        return run.text("remote") == "saved";
    }));
    EXPECT_EQ(file_bytes((dst / "a").string()), file_bytes((src / "a").string()));

    // "clear" only after completion: the transfer leaves the session.
    EXPECT_TRUE(static_cast<bool>(desk.ts().find_transfer("send_" + wire_id)));
    (void)run.request("clear", veskjson::element());
    ASSERT_TRUE(wait([&] { return !desk.ts().find_transfer("send_" + wire_id); }));
    EXPECT_TRUE(run.callback_names().empty());
}

// A compressed file that has grown since its header went out is sent as far
// as its header announced and no further, in whole segments (never a byte a
// packet: 20,003 packets for 20,000 bytes once); what it grew by stays behind.
TEST_F(engine_test, a_file_that_grows_after_its_header_is_sent_as_announced) {
    connect(true);
    desk.ts().zip_on = true;
    client.ts().zip_on = true;
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "a", std::string(3000000, 'a'));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "a").string()}, dst.string());
    ASSERT_TRUE(wait([&] {
        if (count_type(desk, ft::pkt_header) == 0) hand_over();
        return count_type(desk, ft::pkt_header) == 1;
    }));
    {
        std::ofstream out(src / "a", std::ios::binary | std::ios::app);
        out << std::string(20000, 'b');
    }
    ASSERT_TRUE(wait([&] {
        hand_over();
        return !node_text(desk, n, "remote").empty();
    }));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    EXPECT_TRUE(file_bytes((dst / "a").string()) == std::string(3000000, 'a'));
    EXPECT_LT(count_type(desk, ft::pkt_data), 100u);
}

// A file that is empty when the sender opens it ahead of its turn (while
// the receiver has not answered the header of the one before) and holds
// 2 MiB by its turn is sent as it is then, whole: an empty file has no size
// to trust, a regular one that grew has.
TEST_F(engine_test, an_empty_file_that_grows_before_its_turn_is_sent_as_it_is) {
    // Uncompressed: the sender reads the next file's start ahead.
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "1", random_bytes(100, 1));  // one segment: the next file is begun too
    write_file(src / "2", "");
    hold_client_packets();
    const int32_t n = send_to_client({(src / "1").string(), (src / "2").string()}, dst.string());
    ASSERT_TRUE(wait([&] {
        if (count_type(desk, ft::pkt_header) == 0) hand_over();
        return count_type(desk, ft::pkt_header) == 1;
    }));
    const std::string grown = random_bytes(2 << 20, 2);
    std::ofstream(src / "2", std::ios::binary | std::ios::app) << grown;
    ASSERT_TRUE(wait([&] {
        hand_over();
        return !node_text(desk, n, "remote").empty();
    }));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    EXPECT_EQ(node_text(desk, n, "code"), "");
    EXPECT_TRUE(file_bytes((dst / "1").string()) == random_bytes(100, 1));
    EXPECT_TRUE(file_bytes((dst / "2").string()) == grown);
}

// The desktop lookup's program hangs (first on PATH, the localized desktop
// on) and the client's destination is the desktop folder: the peer's
// questions for the desktop folder and the drop location are answered
// within 3 s with the folder under home, and 8 sends at once and a send the
// peer asks for arrive. Nothing waits for the program on the transfer pool.
TEST_F(engine_test, a_desktop_lookup_that_hangs_stops_no_transfer) {
    const fs::path home = tmp / "home", bin = tmp / "bin", ran = tmp / "ran";
    fs::create_directories(home / "Desktop");
    write_file(bin / "xdg-user-dir", "#!/bin/sh\necho \"$*\" >> '" + ran.string() + "'\nexec sleep 1000\n");
    ::chmod((bin / "xdg-user-dir").c_str(), 0755);
    struct saved_environment {
        std::string path = std::getenv("PATH"), home = std::getenv("HOME");
        ~saved_environment() {
            // The hanging lookup reads the environment till its deadline.
            ft::detail::wait_for_desktop_lookup();
            setenv("PATH", path.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
        }
    } saved;
    setenv("PATH", (bin.string() + ":" + saved.path).c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    test_support::pinned_flag localized("2024-08-21 LIB-1480 desktop dir localization linux", true);
    ft::forget_desktop_dir();
    (void)simple_receiver();
    client.session.root.child_node("").write_text("file_transfer.destination", "");
    // The desk may manage the client's files.
    client.ft_node().child_node("").write_text("file_transfer.list", "true");
    client.ft_node().write_text("permissions.files_managed_remotely", "true");
    const std::string desktop = (home / "Desktop").string();

    const auto asked_at = std::chrono::steady_clock::now();
    auto desktop_dir = desk.ft_node().request("desktop_directory.remote", veskjson::element());
    auto drop = desk.ft_node().request("drop_location.remote", veskjson::element());
    ASSERT_TRUE(wait([&] { return !desktop_dir.is_pending() && !drop.is_pending(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(3));
    for (auto* answer : {&desktop_dir, &drop})
        EXPECT_EQ(answer->get().to_javascript_string(), R"({"path":")" + desktop + R"(","status":200})");

    constexpr int sends = 8;
    std::vector<int32_t> numbers;
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    for (int i = 0; i < sends; ++i) {
        write_file(tmp / "src" / ("s" + std::to_string(i)), "send " + std::to_string(i));
        numbers.push_back(std::stoi(ft::start_send_transfer(
            ts, ft::transfer_simple, {(tmp / "src" / ("s" + std::to_string(i))).string()}, "", false, "", "")));
    }
    for (int32_t n : numbers) EXPECT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }, 30000)) << n;
    for (int i = 0; i < sends; ++i)
        EXPECT_EQ(file_bytes(desktop + "/s" + std::to_string(i)), "send " + std::to_string(i));
    const fs::path dst = tmp / "dst_asked";
    fs::create_directories(dst);
    write_file(tmp / "src" / "asked", "asked for");
    const int32_t n = send_to_client({(tmp / "src" / "asked").string()}, dst.string());
    EXPECT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }, 30000));
    EXPECT_EQ(file_bytes((dst / "asked").string()), "asked for");
    // The program was asked, and hangs (till its deadline).
    EXPECT_TRUE(eventually([&] { return file_bytes(ran.string()) == "DESKTOP\n"; })) << file_bytes(ran.string());
}

// A receiver asks for a file's MD5 once; one that asks again would make the
// sender read the file again for every request: the second is refused.
TEST_F(engine_test, a_second_md5_request_for_a_file_is_refused) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "a", random_bytes(300000, 9));
    hold_client_packets();
    (void)send_to_client({(src / "a").string()}, dst.string());
    ASSERT_TRUE(wait([&] {
        if (count_type(desk, ft::pkt_header) == 0) hand_over();
        return count_type(desk, ft::pkt_header) == 1;
    }));
    const std::string wire_id = transfer_packets(desk).front().wire_id;
    ft::ack_fields ask;
    ask.reason = ft::reason_get_md5;
    for (int i = 0; i < 2; ++i) desk.receive(ft::build_ack(wire_id, ask).to_string());
    ASSERT_TRUE(wait([&] {
        for (const auto& p : transfer_packets(desk))
            if (p.type == ft::pkt_ack && p.reason == ft::reason_invalid) return true;
        return false;
    }));
    EXPECT_EQ(count_type(desk, ft::pkt_md5), 1u);
}

// Both sides turn compression off while the sender has compressed what it
// read ahead during the wait for its header's answer: those segments are
// read again and go plain, never as compressed bytes without their marker.
TEST_F(engine_test, compression_turned_off_under_way_sends_plain_data) {
    connect(true);
    desk.ts().zip_on = true;
    client.ts().zip_on = true;
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "a", std::string(40000, 'a'));
    write_file(src / "b", std::string(3000, 'b'));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "a").string(), (src / "b").string()}, dst.string());
    ASSERT_TRUE(wait([&] {
        if (count_type(desk, ft::pkt_header) == 0) hand_over();
        return count_type(desk, ft::pkt_header) == 1;
    }));
    desk.ts().zip_on = false;
    client.ts().zip_on = false;
    ASSERT_TRUE(wait([&] {
        hand_over();
        return !node_text(desk, n, "remote").empty();
    }));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    for (const char* name : {"a", "b"})
        EXPECT_TRUE(file_bytes((dst / name).string()) == file_bytes((src / name).string())) << name;
}

TEST_F(engine_test, limit_and_rate_requests) {
    connect();
    // Without the peer's option capability pause and limit stay local.
    desk.ts().use_options = false;
    const fs::path src = tmp / "src";
    write_file(src / "a", "x");
    const int32_t n = send_to_client({(src / "a").string()}, (tmp / "dst").string());
    auto& run = desk.ft_node().child_node(ft::transfer_state_name(n));
    (void)run.request("limit_bps", number(6));
    (void)run.request("clear", veskjson::element());  // not completed: ignored
    ASSERT_TRUE(wait([&] {
        veskjson::element o;
        return run.read("options.limit_bps", o) && o.to_javascript_string() == "6";
    }));
    EXPECT_EQ(count_type(desk, ft::pkt_option), 0u);
    EXPECT_EQ(transfer(desk, "send_" + transfer_packets(desk).front().wire_id)->limit_bps, 6);
    // "bps" is answered at once, on the caller's thread.
    auto bps = run.request("bps", veskjson::element());
    ASSERT_TRUE(bps.has_value());
    int64_t bps_value = -1, bpsz_value = -1;
    ASSERT_NE(bps.get().find("bps"), nullptr);
    ASSERT_NE(bps.get().find("bpsz"), nullptr);
    EXPECT_TRUE(bps.get().find("bps")->get_int(bps_value) && bps_value >= 0);
    EXPECT_TRUE(bps.get().find("bpsz")->get_int(bpsz_value) && bpsz_value >= 0);
}

// Peers without the second RPC capability get "\\" separators, and
// compressible data travels in few packets.
TEST_F(engine_test, names_and_packing_follow_the_peers_capabilities) {
    connect(true);
    desk.ts().has_rpc_v2 = false;
    client.ts().has_rpc_v2 = false;
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "tree" / "sub" / "x", std::string(300000, 'a'));
    const int32_t n = send_to_client({(src / "tree").string()}, dst.string());
    ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }));
    EXPECT_EQ(file_bytes((dst / "tree" / "sub" / "x").string()), std::string(300000, 'a'));
    std::vector<std::string> names;
    for (const auto& bytes : desk.socket.sent()) {
        netbuf p(bytes);
        try {
            if (ft::pop_head(p).type == ft::pkt_header) names.push_back(ft::pop_header(p, false).name);
        } catch (const pelk::exception&) {
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tree", "tree\\sub", "tree\\sub\\x"}));
    // 300,000 bytes in chunks of a few hundred: without packing hundreds of packets.
    EXPECT_LE(count_type(desk, ft::pkt_data), 3u);
}

// A simple transfer goes through a working folder in the default
// destination; what is moved out never replaces the user's files.
TEST_F(engine_test, simple_transfers_use_a_working_folder) {
    const fs::path src = tmp / "src", dst = simple_receiver();
    write_file(src / "a", "new a");
    write_file(src / "d" / "x", "new x");
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    const std::vector<std::string> paths{(src / "a").string(), (src / "d").string()};
    int32_t n = std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, paths, "/elsewhere", false, "", ""));
    ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); }));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    EXPECT_EQ(file_bytes((dst / "a").string()), "new a");
    EXPECT_EQ(file_bytes((dst / "d" / "x").string()), "new x");
    EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 2);

    // Again: both names are taken now. The folder is merged into the one
    // there, the files that collide get free names, the user's files stay,
    // and the user is told the new names once.
    auto& d = dialogs;
    write_file(dst / "a", "mine");
    n = std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, paths, "", false, "", ""));
    ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); }));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    EXPECT_EQ(file_bytes((dst / "a").string()), "mine");
    EXPECT_EQ(file_bytes((dst / "a(1)").string()), "new a");
    EXPECT_EQ(file_bytes((dst / "d" / "x(1)").string()), "new x");
    EXPECT_EQ(file_bytes((dst / "d" / "x").string()), "new x");  // from the first transfer
    EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), 3);
    std::vector<std::string> notices;
    for (const auto& c : d.calls())
        if (c.name == "transfer_done_saved") notices.push_back(c.argument.get_string_at("%1"));
    EXPECT_EQ(notices, std::vector<std::string>{"a(1)</br>d/x(1)</br>"});
}

// What the receiving user answers when a simple transfer's files meet the
// user's own at the end: each conflict is asked unless the checkbox made an
// answer stick; folders still merge; a cancel stops the moves and leaves no
// working folder.
TEST_F(engine_test, move_conflicts_follow_the_users_answers) {
    const fs::path src = tmp / "src", dst = simple_receiver();
    write_file(src / "a", "new a");
    write_file(src / "b", "new b");
    write_file(src / "d" / "x", "new x");
    const std::vector<std::string> paths{(src / "a").string(), (src / "b").string(), (src / "d").string()};
    auto answer = [](const char* action, const char* checkbox) {
        veskjson::element e;
        e.set_object();
        if (action) e.get_or_create("action").set_string() = action;
        if (checkbox) e.get_or_create("checkbox").set_string() = checkbox;
        return e;
    };
    struct row {
        const char* name;
        std::vector<std::optional<veskjson::element>> script;  // nullopt: the dialog fails
        const char* remote;
        std::map<std::string, std::string> files;  // the destination afterwards
        const char* notice;                        // nullptr: none
    };
    const std::map<std::string, std::string> untouched{{"a", "mine a"}, {"b", "mine b"}, {"d/x", "mine x"}};
    const std::vector<row> rows{
        {"replace all", {answer("replace", "true")}, "saved", {{"a", "new a"}, {"b", "new b"}, {"d/x", "new x"}},
         nullptr},
        {"save each",
         {answer("save", nullptr), answer(nullptr, nullptr), answer("whatever", "false")},
         "saved",
         {{"a", "mine a"}, {"a(1)", "new a"}, {"b", "mine b"}, {"b(1)", "new b"}, {"d/x", "mine x"}, {"d/x(1)", "new x"}},
         "a(1)</br>b(1)</br>d/x(1)</br>"},
        {"save all",
         {answer("save", "true")},
         "saved",
         {{"a", "mine a"}, {"a(1)", "new a"}, {"b", "mine b"}, {"b(1)", "new b"}, {"d/x", "mine x"}, {"d/x(1)", "new x"}},
         "a(1)</br>b(1)</br>d/x(1)</br>"},
        // A cancel takes back what was moved before it: the user's "a" too.
        {"replace then cancel", {answer("replace", nullptr), answer("cancel", nullptr)}, "cancel", untouched, nullptr},
        {"save then cancel", {answer("save", nullptr), answer("cancel", nullptr)}, "cancel", untouched, nullptr},
        {"no answer", {std::nullopt}, "cancel", untouched, nullptr},
    };
    for (const row& r : rows) {
        fs::remove_all(dst);
        for (const auto& [name, bytes] : untouched) write_file(dst / name, bytes);
        for (const auto& line : r.script) {
            if (line) dialogs.script("retry_file_move", *line);
            else dialogs.script_failure("retry_file_move");
        }
        const size_t before = dialogs.calls().size();
        pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
        const int32_t n = std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, paths, "", false, "", ""));
        ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); })) << r.name;
        EXPECT_EQ(node_text(desk, n, "remote"), r.remote) << r.name;
        // Exactly the expected entries: no working folder is left behind.
        std::map<std::string, std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dst))
            if (!e.is_directory()) found[fs::relative(e.path(), dst).string()] = file_bytes(e.path().string());
        EXPECT_EQ(found, r.files) << r.name;
        std::set<std::string> top, want_top;
        for (const auto& e : fs::directory_iterator(dst)) top.insert(e.path().filename().string());
        for (const auto& f : r.files) want_top.insert(f.first.substr(0, f.first.find('/')));
        EXPECT_EQ(top, want_top) << r.name;
        std::vector<veskjson::element> asked;
        std::vector<std::string> notices;
        const auto calls = dialogs.calls();
        for (size_t i = before; i < calls.size(); ++i) {
            if (calls[i].name == "retry_file_move") asked.push_back(calls[i].argument);
            if (calls[i].name == "transfer_done_saved") notices.push_back(calls[i].argument.get_string_at("%1"));
        }
        EXPECT_EQ(asked.size(), r.script.size()) << r.name;
        EXPECT_EQ(notices, r.notice ? std::vector<std::string>{r.notice} : std::vector<std::string>{}) << r.name;
        ASSERT_FALSE(asked.empty());
        const veskjson::element& q = asked.front();
        EXPECT_EQ(q.get_string_at("text"), "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want "
                                            "to Replace existing file or Save with new file name ?");
        EXPECT_EQ(q.get_string_at("file_name"), (dst / "a").string());
        EXPECT_EQ(q.get_string_at("checkbox"), "Do this for all conflicts");
        EXPECT_EQ(q.get_string_at("expecting"), "replace|save|cancel");
        EXPECT_EQ(q.get_string_at("transfer_id"), "run.id_" + std::to_string(n + 1));
        if (asked.size() > 1) {
            EXPECT_EQ(asked[1].get_string_at("file_name"), (dst / "b").string());
        }
    }
    // "Replace" cannot put a file in place of the user's folder: the moves
    // stop there, the transfer is cancelled and the folder is kept.
    fs::remove_all(dst);
    write_file(dst / "a" / "keep", "mine");
    dialogs.script("retry_file_move", answer("replace", nullptr));
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    const int32_t n = std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, paths, "", false, "", ""));
    ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); }));
    EXPECT_EQ(node_text(desk, n, "remote"), "cancel");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dst)) left.push_back(fs::relative(e.path(), dst).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a", "a/keep"}));
    EXPECT_EQ(file_bytes((dst / "a" / "keep").string()), "mine");
}

// With the confirmation flag on, a simple transfer keeps what arrived only
// when the receiving user's answer is "save"; any other answer cancels and
// leaves nothing of the working folder.
TEST_F(engine_test, a_simple_transfer_waits_for_the_confirmation) {
    test_support::pinned_flag confirm("2023-09-19 VAVUVAZEV-6367 spawn confirmation dialog before file transfer started v4",
                                      true);
    const fs::path src = tmp / "src", dst = simple_receiver();
    write_file(src / "d" / "x", "new x");
    for (const auto& [answer, remote] : {std::pair{"save", "saved"}, {"later", "cancel"}}) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        dialogs.script_action("show_transfer", answer);
        const size_t before = client.socket.sent().size();
        pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
        const int32_t n =
            std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, {(src / "d").string()}, "", false, "", ""));
        ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); })) << answer;
        EXPECT_EQ(node_text(desk, n, "remote"), remote) << answer;
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dst)) left.push_back(fs::relative(e.path(), dst).string());
        std::sort(left.begin(), left.end());
        const std::vector<std::string> kept{"d", "d/x"};
        EXPECT_EQ(left, std::string(answer) == "save" ? kept : std::vector<std::string>()) << answer;
        int64_t status = 0;
        const auto sent = client.socket.sent();
        for (size_t i = before; i < sent.size(); ++i) {
            netbuf p(sent[i]);
            try {
                if (ft::pop_head(p).type == ft::pkt_done) status = ft::pop_done(p).status;
            } catch (const pelk::exception&) {
            }
        }
        EXPECT_EQ(status, std::string(answer) == "save" ? 1 : 2) << answer;
    }
}

// The answers a side sent for a wire id: reasons, with the offset of 20 and 21.
std::vector<std::string> answers(side& s, size_t from = 0) {
    std::vector<std::string> out;
    const auto sent = s.socket.sent();
    for (size_t i = from; i < sent.size(); ++i) {
        netbuf p(sent[i]);
        try {
            if (ft::pop_head(p).type != ft::pkt_ack) continue;
            const ft::ack_fields a = ft::pop_ack(p);
            out.push_back(std::to_string(a.reason) + (a.offset ? "@" + std::to_string(*a.offset) : ""));
        } catch (const pelk::exception&) {
        }
    }
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    xstd::sha256 h;
    h.update(bytes.data(), bytes.size());
    return pelk::to_hex(h.finish());
}

// A part file left in a manager destination is continued when it matches
// the source's start and written anew when it does not; either way the
// result and the hash in the "finish" records cover the whole file. The
// sender reads ahead while it awaits each answer (the file's start, and the
// next file's when the first ends in one packet), with compression and
// without: every question and offset must undo that.
TEST_F(engine_test, part_files_resume_when_they_match) {
    connect(true);
    desk.sink.level = 2;
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    const std::map<std::string, std::string> files{
        {"e", random_bytes(100, 4)}, {"f", random_bytes(50000, 5)}, {"g", random_bytes(3000, 7)}};
    const std::map<std::string, size_t> parts{{"e", 50}, {"f", 1000}};
    for (const auto& [name, bytes] : files) write_file(src / name, bytes);
    for (const bool zip : {true, false}) {
        desk.ts().zip_on = zip;
        client.ts().zip_on = zip;
        for (const bool matching : {true, false}) {
            for (const auto& [name, bytes] : files) fs::remove(dst / name);
            for (const auto& [name, size] : parts)
                write_file(dst / (name + ".file_part"),
                           matching ? files.at(name).substr(0, size) : random_bytes(size, 6));
            const size_t before = client.socket.sent().size();
            const int32_t n = send_to_client(
                {(src / "e").string(), (src / "f").string(), (src / "g").string()}, dst.string());
            ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; })) << zip << matching;
            for (const auto& [name, bytes] : files)
                EXPECT_EQ(file_bytes((dst / name).string()), bytes) << name << zip << matching;
            const auto sent = answers(client, before);
            for (const auto& [name, size] : parts) {
                const std::string at = "@" + std::to_string(size);
                EXPECT_NE(std::find(sent.begin(), sent.end(), "21" + at), sent.end()) << name << zip << matching;
                EXPECT_EQ(std::find(sent.begin(), sent.end(), "20" + at) != sent.end(), matching)
                    << name << zip << matching;
            }
        }
    }
    // Every "finish" record of both sides names its whole file's SHA-256.
    std::map<std::string, size_t> expected;
    for (const auto& [name, bytes] : files) expected[sha256_hex(bytes)] = 4;
    for (side* s : {&desk, &client}) {
        std::map<std::string, size_t> finishes;
        for (const auto& r : s->sink.reports()) {
            bool is_finish = false;
            std::string hash;
            for (const auto& [k, v] : r.fields) {
                is_finish |= k == "state" && v == "finish";
                if (k == "file_hash") hash = v;
            }
            if (is_finish) ++finishes[hash];
        }
        EXPECT_EQ(finishes, expected);
    }
}

// The receiving user cancels once a file is under way: the part file goes,
// the target is never made, and both sides report who closed it and why.
TEST_F(engine_test, a_cancel_by_the_receiver) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(dst / "keep", "earlier");
    write_file(src / "f", random_bytes(200000, 7));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "f").string()}, dst.string());
    ASSERT_NO_FATAL_FAILURE(receiver_cancels_at(dst / "f.file_part", n));
    EXPECT_EQ(node_text(desk, n, "code"), "User aborted operation.");
    EXPECT_TRUE(wait([&] { return !fs::exists(dst / "f.file_part"); }));
    EXPECT_FALSE(fs::exists(dst / "f"));
    EXPECT_EQ(file_bytes((dst / "keep").string()), "earlier");

    const auto mine = records(client, "cancel"), theirs = records(desk, "cancel");
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(mine[0].at("origin"), "client");
    EXPECT_EQ(mine[0].at("reason"), "");  // reported before the abort was handled
    EXPECT_EQ(mine[0].at("operation"), "recv");
    EXPECT_EQ(theirs[0].at("origin"), "client");
    EXPECT_EQ(theirs[0].at("reason"), "User aborted operation.");
    EXPECT_EQ(theirs[0].at("target"), "client");
    EXPECT_EQ(theirs[0].at("transfer_id"), std::to_string(n));
    // Neither side reports "done".
    EXPECT_TRUE(records(client, "done").empty());
    EXPECT_TRUE(records(desk, "done").empty());
    EXPECT_EQ(client.session.messages().back().at("text"), "has cancelled File Transfer.");
}

// The receiving user cancels after the step that asks for the destination
// is queued and before it runs: the step asks nothing, and the peer hears
// the user's abort at once. The transfers' work runs on the test's thread,
// when it drains, so the cancel lands exactly there.
TEST_F(engine_test, a_cancel_before_its_step_asks_is_not_left_waiting) {
    ft::detail::set_transfer_pool(pelk::scheduler_pool());
    dialogs.attach(client.ft_node());  // nothing answered: a question asked stays open
    connect();
    ft::start_fields sync;
    sync.kind = ft::kind_sync;
    sync.total = 10;
    to_client(ft::build_start("w", sync));
    const auto t = transfer(client, "recv_w");
    ASSERT_TRUE(t);
    (void)client.ft_node().child_node(ft::transfer_state_name(t->number)).request("cancel", veskjson::element());
    manual_pool::get().drain();
    for (const auto& c : dialogs.calls()) EXPECT_NE(c.name, "change_destination_sync") << "the question was asked";
    EXPECT_TRUE(sent_reason(client, ft::reason_user_abort));
    EXPECT_EQ(node_text(client, t->number, "status"), "done");
    EXPECT_EQ(node_text(client, t->number, "code"), "User aborted operation.");
    ft::detail::set_transfer_pool(std::nullopt);
}

// The peer aborts a transfer and starts another under the same id before
// the first one's abort has run: the first one's end leaves the second its
// place in the session, so the channel's close still reaches and ends it.
TEST_F(engine_test, a_start_under_an_aborted_id_keeps_its_place) {
    ft::detail::set_transfer_pool(pelk::scheduler_pool());
    dialogs.attach(client.ft_node());
    dialogs.answer_all_with([](const test_support::dialog_responder::call&) { return veskjson::element(); });
    connect();
    const fs::path dst = tmp / "dst";
    fs::create_directories(dst);
    client.session.root.child_node("").write_text("file_transfer.destination", dst.string());
    ft::start_fields simple;
    simple.kind = ft::kind_simple;
    simple.total = 10;
    to_client(ft::build_start("w", simple));
    manual_pool::get().drain();
    const auto first = transfer(client, "recv_w");
    ASSERT_TRUE(first);
    ft::ack_fields abort;
    abort.reason = ft::reason_user_abort;
    to_client(ft::build_ack("w", abort));
    to_client(ft::build_start("w", simple));
    const auto second = transfer(client, "recv_w");
    ASSERT_TRUE(second);
    ASSERT_NE(second.get_raw(), first.get_raw());
    manual_pool::get().drain();
    EXPECT_EQ(client.ts().find_transfer("recv_w")->stands_for(), second.get_raw());
    EXPECT_EQ(node_text(client, second->number, "status"), "running");
    client.close();
    EXPECT_TRUE(wait([&] { return node_text(client, second->number, "status") == "done"; }))
        << "the second transfer outlives its channel";
    EXPECT_EQ(node_text(client, first->number, "status"), "done");
    ft::detail::set_transfer_pool(std::nullopt);
}

// The peer floods a sync start past its bound before the start's step has
// run: the step asks for the destination, then the abort for the flood
// comes. The abort fails that question: the transfer ends without waiting
// for its user, who is never asked again.
TEST_F(engine_test, a_transfer_ended_for_its_waiting_packets_waits_for_no_answer) {
    ft::detail::set_transfer_pool(pelk::scheduler_pool());
    dialogs.attach(client.ft_node());  // nothing answered
    connect();
    ft::start_fields sync;
    sync.kind = ft::kind_sync;
    sync.total = uint64_t{1} << 40;
    to_client(ft::build_start("w", sync));
    const auto t = transfer(client, "recv_w");
    ASSERT_TRUE(t);
    ft::data_fields d;
    d.block = netbuf(std::string(1 << 20, 'd'));
    const netbuf data = ft::build_data("w", d);
    // One MiB past what the transfer may keep waiting.
    for (int64_t sent = 0; sent <= ft_impl::transfer_impl::max_waiting_cost; sent += data.size()) to_client(data);
    manual_pool::get().drain();
    EXPECT_TRUE(sent_reason(client, ft::reason_invalid_md5));
    EXPECT_TRUE(wait([&] { return node_text(client, t->number, "status") == "done"; }))
        << "status " << node_text(client, t->number, "status") << ": the ended transfer waits for its user";
    EXPECT_FALSE(t->holds_receiving_place);
    EXPECT_EQ(client.ts().waiting_budget()->used(), 0);
    std::vector<std::string> asked;
    for (const auto& c : dialogs.calls()) asked.push_back(c.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"change_destination_sync", "transfer_completed_notify"}));
    ft::detail::set_transfer_pool(std::nullopt);
}

// The receiving user cancels once the files are in place and the sender has
// been told they are saved (the host has not yet answered the last notice):
// too late to take anything back, so the cancel changes nothing. Both sides
// report "done", neither "cancel", and the files stay.
TEST_F(engine_test, a_cancel_after_the_saved_answer_changes_nothing) {
    const fs::path src = tmp / "src", dst = simple_receiver();
    dialogs.leave_open("transfer_done_saved_");
    write_file(src / "a", "new a");
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    const int32_t n =
        std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, {(src / "a").string()}, "", false, "", ""));
    ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }));
    ASSERT_TRUE(wait([&] { return dialogs.open_dialogs() == 1; }));
    (void)client.ft_node().child_node(ft::transfer_state_name(n + 1)).request("cancel", veskjson::element());
    EXPECT_TRUE(wait([&] { return node_text(client, n + 1, "status") == "done"; }));
    EXPECT_EQ(file_bytes((dst / "a").string()), "new a");
    // The record follows the status.
    EXPECT_TRUE(wait([&] { return records(client, "done").size() == 1u; })) << records(client, "done").size();
    EXPECT_TRUE(records(client, "cancel").empty()) << "the receiver reports a cancel of saved files";
    EXPECT_EQ(records(desk, "done").size(), 1u);
}

// The sending user cancels while a file is under way: the receiver removes
// its part file, and each side names the desk as the one who closed it.
TEST_F(engine_test, a_cancel_by_the_sender) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "f", random_bytes(200000, 10));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "f").string()}, dst.string());
    ASSERT_TRUE(wait([&] {
        if (fs::exists(dst / "f.file_part")) return true;
        hand_over();
        return false;
    }));
    (void)desk.ft_node().child_node(ft::transfer_state_name(n)).request("cancel", veskjson::element());
    ASSERT_TRUE(wait([&] {
        hand_over();
        return node_text(desk, n, "remote") == "cancel";
    }));
    EXPECT_EQ(node_text(client, n + 1, "code"), "User aborted operation.");
    EXPECT_FALSE(fs::exists(dst / "f.file_part"));
    EXPECT_FALSE(fs::exists(dst / "f"));
    const auto mine = records(desk, "cancel"), theirs = records(client, "cancel");
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(mine[0].at("origin"), "desk");
    EXPECT_EQ(mine[0].at("reason"), "");
    EXPECT_EQ(theirs[0].at("origin"), "desk");
    EXPECT_EQ(theirs[0].at("reason"), "User aborted operation.");
    // The receiver's done packet says the peer closed it.
    bool peer_closed = false;
    for (const auto& bytes : client.socket.sent()) {
        netbuf p(bytes);
        try {
            if (ft::pop_head(p).type != ft::pkt_done) continue;
            const ft::done_fields d = ft::pop_done(p);
            peer_closed = d.status == 2 && !d.local_close;
        } catch (const pelk::exception&) {
        }
    }
    EXPECT_TRUE(peer_closed);
}

// A manager transfer whose target exists asks, and follows the answer. The
// desk started it, so the question goes back through "message.remote" and
// the desk's user answers it.
TEST_F(engine_test, an_existing_target_follows_the_users_answer) {
    connect(true);
    dialogs.attach(client.ft_node());
    dialogs.answer_all_with([](const test_support::dialog_responder::call&) { return veskjson::element(); });
    desk_user.attach(desk.session.root);
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "f.txt", "new");
    struct row {
        const char* action;
        const char* remote;
        const char* target;
        const char* saved_as;  // nullptr: no second file
    };
    for (const row& r : {row{"yes", "saved", "mine", "f(1).txt"}, row{"no", "saved", "new", nullptr},
                         row{"cancel", "cancel", "mine", nullptr}, row{"whatever", "cancel", "mine", nullptr}}) {
        fs::remove_all(dst);
        fs::create_directories(dst);
        write_file(dst / "f.txt", "mine");
        desk_user.script_action("message.async", r.action);
        const int32_t n = send_to_client({(src / "f.txt").string()}, dst.string());
        ASSERT_TRUE(wait([&] { return !node_text(desk, n, "remote").empty(); })) << r.action;
        EXPECT_EQ(node_text(desk, n, "remote"), r.remote) << r.action;
        EXPECT_EQ(file_bytes((dst / "f.txt").string()), r.target) << r.action;
        if (r.saved_as) {
            EXPECT_EQ(file_bytes((dst / r.saved_as).string()), "new") << r.action;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dst), fs::directory_iterator()), r.saved_as ? 2 : 1)
            << r.action;
    }
    const auto asked = client.ft_node().calls();
    EXPECT_NE(std::find_if(asked.begin(), asked.end(), [](const auto& c) { return c.name == "message.remote"; }),
              asked.end());
    const auto calls = desk_user.calls();
    const auto question = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "message.async"; });
    ASSERT_NE(question, calls.end());
    EXPECT_EQ(question->argument.get_string_at("buttons"), "yes|no|cancel");
    EXPECT_EQ(question->argument.get_string_at("%1%"), "f.txt");
    EXPECT_EQ(question->argument.get_string_at("titlesForButtons.yes"), "Save");
}

TEST(free_names, number_goes_before_the_last_dot) {
    test_support::temp_dir tmp;
    for (const char* name : {"a.txt", "a", ".profile", "a.tar.gz"}) write_file(tmp / name, "");
    write_file(tmp / "a(1).txt", "");
    for (auto [name, want] : {std::pair{"a.txt", "a(2).txt"}, {"a", "a(1)"}, {".profile", "(1).profile"},
                              {"a.tar.gz", "a.tar(1).gz"}, {"b", "b"}})
        EXPECT_EQ(ft_impl::find_free_name(tmp.path().string(), name), want) << name;
}

// A low rate limit shapes the window and chunks, and the limiter's sleeps
// still let the transfer finish.
TEST_F(engine_test, a_limited_transfer_goes_in_small_chunks) {
    connect(true);
    // Without compression every read is one packet.
    desk.ts().zip_on = false;
    client.ts().zip_on = false;
    const fs::path src = tmp / "src", dst = tmp / "dst";
    fs::create_directories(dst);
    write_file(src / "f", random_bytes(4000, 8));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "f").string()}, dst.string());
    auto& run = desk.ft_node().child_node(ft::transfer_state_name(n));
    (void)run.request("limit_bps", number(6));
    ASSERT_TRUE(wait([&] { return count_type(desk, ft::pkt_option) == 2; }));
    ASSERT_TRUE(wait([&] {
        hand_over();
        return run.text("remote") == "saved";
    }, 30000));
    EXPECT_EQ(file_bytes((dst / "f").string()), file_bytes((src / "f").string()));
    // Chunks of 200 bytes: at least 20 data packets for 4,000 bytes.
    EXPECT_GE(count_type(desk, ft::pkt_data), 20u);
}

// Run by itself in a process of its own (FT_TEST_KILLED_RECEIVER set): there
// it receives part of a file and dies at once, as a killed receiver does,
// leaving its part file behind; the parent then sends the same file again.
TEST_F(engine_test, a_killed_receivers_part_file_resumes) {
    if (const char* role = std::getenv("FT_TEST_KILLED_RECEIVER")) {
        const fs::path from = std::getenv("FT_TEST_SOURCE"), to = std::getenv("FT_TEST_DESTINATION");
        connect(true);
        hold_client_packets();
        (void)send_to_client({from.string()}, to.string());
        const fs::path part = to / (from.filename().string() + ".file_part");
        ASSERT_TRUE(wait([&] {
            std::error_code ec;
            if (fs::file_size(part, ec) > 0 && !ec) ::kill(::getpid(), SIGKILL);
            hand_over();
            return false;
        })) << role;
        return;
    }
    const fs::path src = tmp / "src" / "big", dst = tmp / "dst";
    fs::create_directories(dst);
    const std::string source = random_bytes(3000000, 9);
    write_file(src, source);
    ::setenv("FT_TEST_SOURCE", src.c_str(), 1);
    ::setenv("FT_TEST_DESTINATION", dst.c_str(), 1);
    ::setenv("FT_TEST_KILLED_RECEIVER", "1", 1);
    {
        test_support::child_process child({fs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=engine_test.a_killed_receivers_part_file_resumes"},
                                          (tmp / "child.out").string());
        ::unsetenv("FT_TEST_KILLED_RECEIVER");
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), -1);  // killed, not ended
    }
    const std::string part = file_bytes((dst / "big.file_part").string());
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), source.size());
    EXPECT_EQ(part, source.substr(0, part.size()));

    connect(true);
    const int32_t n = send_to_client({src.string()}, dst.string());
    ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }, 30000));
    EXPECT_EQ(file_bytes((dst / "big").string()), source);
    bool resumed = false;
    for (const auto& a : answers(client)) resumed |= a == "20@" + std::to_string(part.size());
    EXPECT_TRUE(resumed);
}

// The receiving user picks another destination while a simple transfer runs:
// what arrived goes there at the end.
TEST_F(engine_test, a_new_destination_takes_the_received_files) {
    connect(true);
    const fs::path src = tmp / "src", dst = tmp / "dst", other = tmp / "other";
    fs::create_directories(dst);
    fs::create_directories(other);
    client.session.root.child_node("").write_text("file_transfer.destination", dst.string());
    write_file(src / "a", "aaa");
    hold_client_packets();
    pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
    const int32_t n = std::stoi(ft::start_send_transfer(ts, ft::transfer_simple, {(src / "a").string()}, "", false,
                                                        "", ""));
    ASSERT_TRUE(wait([&] { return node_text(client, n + 1, "status") == "running"; }));
    (void)client.ft_node().child_node(ft::transfer_state_name(n + 1)).request("destination", text(other.string()));
    ASSERT_TRUE(wait([&] {
        hand_over();
        return node_text(desk, n, "remote") == "saved";
    }));
    EXPECT_EQ(file_bytes((other / "a").string()), "aaa");
    EXPECT_TRUE(fs::is_empty(dst));
    EXPECT_EQ(node_text(client, n + 1, "destination"), other.string());
}

// The pacing numbers as the flow-control rules give them.
TEST(flow_control, window_chunk_and_sleep) {
    struct row {
        int64_t rate, limit;
        int32_t window, countdown;
        int64_t chunk;
        int64_t round_trip = -1;
    };
    constexpr int32_t mib = 1024 * 1024;
    for (const row& r : {row{0, 0, 16640, 8320, 332}, row{100, 0, 166400, 83200, 3328},
                         row{492, 0, 818688, 409344, 16373}, row{493, 0, 820352, 410176, 16384},
                         row{0, 6, 9984, 4992, 200}, row{0, 1, 1664, 832, 200},
                         // A limit at or above the rate leaves the window to the rate.
                         row{100, 100, 166400, 83200, 3328}, row{100, 500, 166400, 83200, 3328},
                         row{100, -5, 166400, 83200, 3328},
                         // Small windows do not depend on the round trip.
                         row{100, 0, 166400, 83200, 3328, 200},
                         // Past 8 MiB only over a round trip of 10 ms or more, at most
                         // 64 MiB; never past 32 bits.
                         row{2000000, 0, 8 * mib, 4 * mib, 16384}, row{2000000, 0, 8 * mib, 4 * mib, 16384, 9},
                         row{6000, 0, 9984000, 4992000, 16384, 10}, row{6000, 5000, 8320000, 4160000, 16384, 10},
                         row{2000000, 0, 64 * mib, 32 * mib, 16384, 100}}) {
        const ft::window_values v = ft::compute_window(r.rate, r.limit, r.round_trip);
        EXPECT_EQ(v.window, r.window) << r.rate << "/" << r.limit << "/" << r.round_trip;
        EXPECT_EQ(v.ack_countdown, r.countdown) << r.rate << "/" << r.limit << "/" << r.round_trip;
        EXPECT_EQ(v.chunk_size, r.chunk) << r.rate << "/" << r.limit << "/" << r.round_trip;
    }
    for (auto [estimate, sleep] : {std::pair<int64_t, int64_t>{842, 900}, {843, 900}, {100000000, 900}, {1, 1},
                                   {0, 0}, {-3, 0}, {100, 107}})
        EXPECT_EQ(ft::limiter_sleep_ms(estimate), sleep) << estimate;
    struct ack_row {
        int32_t countdown;
        int64_t built, whole;
        bool ask;
        int32_t after;
    };
    for (const ack_row& r : {ack_row{100, 100, 120, true, -20}, ack_row{100, 99, 120, false, 1},
                             ack_row{100, 50, 60, false, 40}, ack_row{0, 500, 520, false, -520},
                             ack_row{-10, 500, 520, false, -530}}) {
        const ft::ack_decision d = ft::ack_rule(r.countdown, r.built, r.whole);
        EXPECT_EQ(d.ask, r.ask) << r.countdown << "/" << r.built;
        EXPECT_EQ(d.countdown, r.after) << r.countdown << "/" << r.built;
    }
}

} // namespace

// --- sync transfers -------------------------------------------------------------

class sync_test : public engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        connect(true);
        fs::create_directories(dst);
        dialogs.attach(client.ft_node());
        dialogs.answer_all_with([this](const test_support::dialog_responder::call& c) -> std::optional<veskjson::element> {
            if (c.name == "change_destination_sync") return text(dst.string());
            return veskjson::element();
        });
    }
    // A sync transfer of paths from desk into dst; its number on the desk.
    int32_t sync(const std::vector<std::string>& paths) {
        pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
        const std::string n = ft::start_send_transfer(ts, ft::transfer_sync, paths, "", false, "", "");
        EXPECT_FALSE(n.empty());
        return n.empty() ? 0 : std::stoi(n);
    }
    bool ended(int32_t n) { return wait([&] { return !node_text(desk, n, "remote").empty(); }, 30000); }
    static std::set<std::string> names(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    static int64_t mtime(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mtime;
    }
    static void set_mtime(const fs::path& p, int64_t t) {
        const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    const fs::path src = tmp / "src", dst = tmp / "dst";
};

TEST_F(sync_test, a_second_run_skips_identical_files_and_backs_up_changed_ones) {
    const std::string big = random_bytes(60000, 21);
    write_file(src / "b.bin", big);
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "c.txt", "cccc");
    write_file(src / "sub" / "file.sync.dat", "not sent");
    set_mtime(src / "a.txt", 1000000000);
    set_mtime(src / "b.bin", 1000000100);
    set_mtime(src / "sub" / "c.txt", 1000000200);
    const std::vector<std::string> paths = {(src / "b.bin").string(), (src / "a.txt").string(), (src / "sub").string()};

    // First run: everything arrives with the source's times, and each folder
    // keeps a list of what it received, by name in ascending order.
    ASSERT_TRUE(ended(sync(paths)));
    EXPECT_EQ(file_bytes((dst / "b.bin").string()), big);
    EXPECT_EQ(names(dst), (std::set<std::string>{".file.sync.dat", "a.txt", "b.bin", "sub"}));
    EXPECT_EQ(names(dst / "sub"), (std::set<std::string>{".file.sync.dat", "c.txt"}));
    EXPECT_EQ(mtime(dst / "a.txt"), 1000000000);
    const ft::sync_list list = ft::load_sync_list((dst / ".file.sync.dat").string());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.begin()->first, "a.txt");
    for (const auto& [name, record] : list) {
        struct stat st {};
        ASSERT_EQ(::lstat((src / name).c_str(), &st), 0);
        const ft::sync_fields f = ft::parse_sync_record(record);
        EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size)) << name;
        EXPECT_EQ(f.modification_time, st.st_mtime) << name;
        EXPECT_EQ(f.change_time, st.st_ctime) << name;
        EXPECT_EQ(f.directory, 0) << name;
    }

    // Second run, nothing changed: every file is skipped without data.
    size_t before = client.socket.sent().size();
    const size_t data_before = count_type(desk, ft::pkt_data);
    int32_t n = sync(paths);
    ASSERT_TRUE(ended(n));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    const auto second = answers(client, before);
    EXPECT_EQ(std::count(second.begin(), second.end(), "20"), 3);
    EXPECT_EQ(count_type(desk, ft::pkt_data), data_before);
    EXPECT_EQ(names(dst), (std::set<std::string>{".file.sync.dat", "a.txt", "b.bin", "sub"}));

    // Third run: the user changed a.txt here, the source's b.bin changed, and
    // c.txt only got another time here (same content).
    write_file(dst / "a.txt", "mine!");
    const std::string big2 = random_bytes(60000, 22);
    write_file(src / "b.bin", big2);
    set_mtime(src / "b.bin", 1000000300);
    set_mtime(dst / "sub" / "c.txt", 1200000000);
    before = client.socket.sent().size();
    n = sync(paths);
    ASSERT_TRUE(ended(n));
    EXPECT_EQ(node_text(desk, n, "remote"), "saved");
    EXPECT_EQ(file_bytes((dst / "a.txt").string()), "alpha");
    EXPECT_EQ(file_bytes((dst / "a(1).txt").string()), "mine!");
    EXPECT_EQ(file_bytes((dst / "b.bin").string()), big2);
    EXPECT_EQ(file_bytes((dst / "b(1).bin").string()), big);
    // The same content is compared, not sent, and keeps no backup.
    const auto third = answers(client, before);
    EXPECT_NE(std::find(third.begin(), third.end(), "21"), third.end());
    EXPECT_EQ(names(dst / "sub"), (std::set<std::string>{".file.sync.dat", "c.txt"}));
    EXPECT_EQ(mtime(dst / "sub" / "c.txt"), 1000000200);
    EXPECT_EQ(ft::load_sync_list((dst / ".file.sync.dat").string()).size(), 2u);
}

// Files closed before a cancel stay; the file under way never replaces its
// target, and the target keeps its name and content with no copy left over.
TEST_F(sync_test, a_cancel_never_loses_a_local_file) {
    write_file(src / "a", "new a");
    write_file(src / "z", random_bytes(300000, 23));
    write_file(dst / "a", "old a");
    write_file(dst / "z", "old z");
    set_mtime(src / "a", 1000000000);
    // z is recorded as unchanged since the last sync, so it would be
    // overwritten without a copy.
    struct stat st {};
    ASSERT_EQ(::lstat((dst / "z").c_str(), &st), 0);
    ft::sync_fields z;
    z.modification_time = st.st_mtime;
    z.size = 5;
    std::string error;
    ASSERT_TRUE(ft::store_sync_list((dst / ".file.sync.dat").string(), {{"z", ft::build_sync_record(z)}}, error));

    hold_client_packets();
    const int32_t n = sync({(src / "a").string(), (src / "z").string()});
    ASSERT_NO_FATAL_FAILURE(receiver_cancels_at(dst / "z.file_part", n));
    EXPECT_TRUE(wait([&] { return !fs::exists(dst / "z.file_part"); }));
    EXPECT_EQ(file_bytes((dst / "z").string()), "old z");
    EXPECT_EQ(file_bytes((dst / "a").string()), "new a");
    EXPECT_EQ(file_bytes((dst / "a(1)").string()), "old a");
    EXPECT_EQ(names(dst), (std::set<std::string>{".file.sync.dat", "a", "a(1)", "z"}));
    // The cancelled transfer still wrote what it recorded.
    const ft::sync_list list = ft::load_sync_list((dst / ".file.sync.dat").string());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(ft::parse_sync_record(list.at("a")).modification_time, 1000000000);
}

namespace {

// The list's bytes as the format gives them, built here and not by the
// code under test: integers as magnitude bytes (least significant first) and
// a count byte (0x80 added when negative); strings and blocks as bytes, then
// their length; per entry in ascending byte order the name and the record
// (directory flag, change time, modification time, size), then the count.
std::string number_field(int64_t value) {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string out;
    for (; magnitude != 0; magnitude >>= 8) out += static_cast<char>(magnitude & 0xff);
    return out + static_cast<char>(out.size() | (value < 0 ? 0x80 : 0));
}
std::string list_bytes_of(const fs::path& src_dir, const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        struct stat st {};
        EXPECT_EQ(::lstat((src_dir / name).c_str(), &st), 0) << name;
        const std::string record =
            number_field(0) + number_field(st.st_ctime) + number_field(st.st_mtime) + number_field(st.st_size);
        out += name + number_field(static_cast<int64_t>(name.size())) + record +
               number_field(static_cast<int64_t>(record.size()));
    }
    return out + number_field(static_cast<int64_t>(names.size()));
}

} // namespace

// Many files, with a folder listed between the files of its parent: once the
// transfer has ended each folder's list holds exactly the format's bytes for
// what it received.
TEST_F(sync_test, a_sync_of_many_files_leaves_the_lists_the_format_gives) {
    const fs::path many = src / "many";
    std::set<std::string> top, inner;
    for (int i = 0; i < 300; ++i) {
        // f* sorts before the folder g, h* after it.
        const std::string name = (i < 150 ? "f" : "h") + std::to_string(1000 + i);
        write_file(many / name, random_bytes(static_cast<size_t>(i * 37 % 700), static_cast<unsigned>(i)));
        set_mtime(many / name, 1000000000 + i * 1000);
        top.insert(name);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string name = "in" + std::to_string(i);
        write_file(many / "g" / name, std::string(static_cast<size_t>(i), 'x'));
        inner.insert(name);
    }
    ASSERT_TRUE(ended(sync({many.string()})));
    EXPECT_EQ(file_bytes((dst / "many" / ".file.sync.dat").string()), list_bytes_of(many, top));
    EXPECT_EQ(file_bytes((dst / "many" / "g" / ".file.sync.dat").string()), list_bytes_of(many / "g", inner));
    EXPECT_EQ(file_bytes((dst / "many" / "h1299").string()), file_bytes((many / "h1299").string()));
}

// A source file with a new time and the same content: its content is
// compared, not sent, and the local file takes the new time and record.
TEST_F(sync_test, touched_files_end_by_the_content_comparison) {
    test_support::log_capture log;
    for (const char* name : {"a", "b", "c", "d"}) {
        write_file(src / name, std::string(100, name[0]));
        set_mtime(src / name, 1000000000);
    }
    const std::vector<std::string> paths = {(src / "a").string(), (src / "b").string(), (src / "c").string(),
                                            (src / "d").string()};
    ASSERT_TRUE(ended(sync(paths)));
    set_mtime(src / "b", 1000000500);
    set_mtime(src / "d", 1000000500);
    const size_t data_before = count_type(desk, ft::pkt_data);
    (void)log.take();
    ASSERT_TRUE(ended(sync(paths)));
    EXPECT_EQ(log.count("Files same - marking it so"), 2u);
    EXPECT_EQ(count_type(desk, ft::pkt_data), data_before);
    EXPECT_EQ(names(dst), (std::set<std::string>{".file.sync.dat", "a", "b", "c", "d"}));
    EXPECT_EQ(file_bytes((dst / ".file.sync.dat").string()), list_bytes_of(src, {"a", "b", "c", "d"}));
    EXPECT_EQ(mtime(dst / "b"), 1000000500);
    EXPECT_EQ(mtime(dst / "a"), 1000000000);
}

namespace {

// Stops the list writer half way, as a receiver killed there would stop,
// until the test lets it go on.
struct stopped_writer {
    static void stop(const std::string& list_path) {
        std::unique_lock lock(mutex);
        at = list_path;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
    }
    static bool stopped(int ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [] { return !at.empty(); });
    }
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    static void reset() {
        std::lock_guard lock(mutex);
        at.clear();
        released = false;
    }
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::string at;
    static inline bool released = false;
};

} // namespace

// A list write stopped half way (the receiver killed there), then a sync
// after the sender changed some files: the list still holds the earlier
// records, and the changed files, unchanged here since they were recorded,
// are overwritten without copies. The sender has no change time to give
// (the headers carry 0), so the records decide.
TEST_F(sync_test, a_list_write_cut_short_keeps_the_earlier_records) {
    rewrite_to_client = [](netbuf& packet) {
        netbuf rest(packet);
        const ft::packet_head head = ft::pop_head(rest);
        if (head.type != ft::pkt_header) return;
        ft::header_fields h = ft::pop_header(rest, true);
        h.ctime = 0;
        packet = ft::build_header(head.wire_id, h);
    };
    const fs::path folder = src / "d";
    for (int i = 0; i < 40; ++i) {
        write_file(folder / ("f" + std::to_string(10 + i)), random_bytes(3000, static_cast<unsigned>(i)));
        set_mtime(folder / ("f" + std::to_string(10 + i)), 1000000000);
    }
    ASSERT_TRUE(ended(sync({folder.string()})));
    const fs::path list = dst / "d" / ".file.sync.dat";
    const std::string recorded = file_bytes(list.string());
    ASSERT_EQ(ft::load_sync_list(list.string()).size(), 40u);

    // A new file makes the next sync write the list: it stops half way.
    write_file(folder / "new", "new");
    stopped_writer::reset();
    ft::detail::set_sync_list_write_hook(&stopped_writer::stop);
    const int32_t cut = sync({folder.string()});
    const bool stopped = stopped_writer::stopped(10000);
    ft::detail::set_sync_list_write_hook(nullptr);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped_writer::at, list.string());
    const std::string meanwhile = file_bytes(list.string());
    EXPECT_TRUE(meanwhile == recorded) << "read " << meanwhile.size() << " bytes, " << recorded.size() << " before";

    // The sender changes five files; a new receiver starts from the list.
    for (int i = 0; i < 5; ++i) {
        write_file(folder / ("f" + std::to_string(10 + i)), random_bytes(2000, static_cast<unsigned>(100 + i)));
        set_mtime(folder / ("f" + std::to_string(10 + i)), 1000000700);
    }
    const bool synced = ended(sync({folder.string()}));
    std::set<std::string> expected{".file.sync.dat"};
    for (const auto& e : fs::directory_iterator(folder)) expected.insert(e.path().filename().string());
    const std::set<std::string> arrived = names(dst / "d");
    stopped_writer::release();
    ASSERT_TRUE(synced);
    EXPECT_EQ(arrived, expected);
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(file_bytes((dst / "d" / e.path().filename()).string()), file_bytes(e.path().string())) << e.path();
    EXPECT_TRUE(ended(cut));
}

namespace {

// A sender waits on the answers it asked for only so long while none comes
// (a short limit here): then the send ends as failed, told to its user and
// to the peer, never as sent. A receiver that asks its user before it
// answers keeps the send waiting for as long as its link answers.
class answer_wait_test : public engine_test {
protected:
    static constexpr std::chrono::milliseconds limit{300};
    void SetUp() override {
        ft::detail::set_answer_silence_limit(limit);
        engine_test::SetUp();
    }
    void TearDown() override {
        engine_test::TearDown();
        ft::detail::set_answer_silence_limit(std::nullopt);
    }
    // Hands the client's packets to the desk, all but its answers (reason
    // 0 under wire) past the first kept ones.
    void hand_over_keeping(size_t kept) {
        const auto sent = client.socket.sent();
        for (; handed < sent.size(); ++handed) {
            netbuf p(sent[handed]);
            try {
                const ft::packet_head head = ft::pop_head(p);
                if (head.type == ft::pkt_ack && ft::pop_ack(p).reason == ft::reason_ok && ++answers > kept) continue;
            } catch (const pelk::exception&) {
            }
            desk.receive(sent[handed]);
        }
    }
    // The desk's send n ended as failed for want of an answer, and said so.
    void expect_failed_unanswered(int32_t n) {
        EXPECT_EQ(node_text(desk, n, "code"), "Invalid message was received.");
        EXPECT_EQ(node_text(desk, n, "code_nice"), "The remote computer stopped answering.");
        EXPECT_NE(node_text(desk, n, "remote"), "saved");
        const std::string wire = node_text(desk, n, "ID").substr(5);
        const auto told = [&](int64_t reason) {
            for (const auto& p : transfer_packets(desk))
                if (p.type == ft::pkt_ack && p.wire_id == wire && p.reason == reason) return true;
            return false;
        };
        EXPECT_FALSE(told(ft::reason_eot)) << "ended as sent";
        EXPECT_TRUE(told(ft::reason_invalid)) << "the peer was not told";
    }
    size_t answers = 0;
};

// The receiver answers the start and the header, never the last data: the
// send fails once no answer has come for the limit, not sooner.
TEST_F(answer_wait_test, a_send_whose_last_data_is_never_answered_fails) {
    const fs::path dst = simple_receiver(), src = tmp / "src";
    write_file(src / "f", random_bytes(3000, 5));
    hold_client_packets();
    const int32_t n = send_to_client({(src / "f").string()}, dst.string());
    std::chrono::steady_clock::time_point last_answer{};
    ASSERT_TRUE(wait([&] {
        const size_t before = answers;
        hand_over_keeping(2);
        if (answers != before && answers <= 2) last_answer = std::chrono::steady_clock::now();
        return node_text(desk, n, "status") == "done";
    })) << "the send waits on";
    EXPECT_EQ(answers, 3u) << "the last data asked for an answer";
    EXPECT_GE(std::chrono::steady_clock::now() - last_answer, limit);
    expect_failed_unanswered(n);
    EXPECT_TRUE(wait([&] { return node_text(client, n + 1, "code") == "Invalid message was received."; }));
}

// A sync's receiver asks its user for the folder before it answers the
// start. While the link answers, the send waits for the user however long
// they take, and then goes through; over a link that has gone silent it
// fails.
TEST_F(answer_wait_test, a_receiver_asking_its_user_is_waited_for_while_its_link_answers) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "the link silent" : "the link answers");
        const fs::path src = tmp / "src", dst = tmp / (silent ? "dst2" : "dst1");
        if (!silent) {
            connect(true);
            dialogs.attach(client.ft_node());
            dialogs.answer_all_with([](const test_support::dialog_responder::call&) { return veskjson::element(); });
            dialogs.leave_open("change_destination_sync");
        }
        fs::create_directories(dst);
        write_file(src / "s.txt", "synced\n");
        if (silent) hold_client_packets();
        pelk::refc_obj<ft::transfer_session> ts(&desk.ts());
        const std::string number =
            ft::start_send_transfer(ts, ft::transfer_sync, {(src / "s.txt").string()}, "", false, "", "");
        ASSERT_FALSE(number.empty());
        const int32_t n = std::stoi(number);
        if (silent) {
            ASSERT_TRUE(wait([&] { return node_text(desk, n, "status") == "done"; })) << "the send waits on";
            expect_failed_unanswered(n);
            continue;
        }
        ASSERT_TRUE(wait([&] { return dialogs.open_dialogs() == 1; }));
        // Ten times the limit with the question open.
        const auto until = std::chrono::steady_clock::now() + 10 * limit;
        while (std::chrono::steady_clock::now() < until) {
            manual_pool::get().drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(node_text(desk, n, "status"), "running");
        ASSERT_TRUE(dialogs.answer_with(text(dst.string())));
        ASSERT_TRUE(wait([&] { return node_text(desk, n, "remote") == "saved"; }));
        EXPECT_EQ(node_text(desk, n, "code"), "");
        EXPECT_EQ(file_bytes((dst / "s.txt").string()), "synced\n");
    }
}

} // namespace
