// One receiving transfer as its peer and its user drive it: a start, then
// the transfer's packets in any order (options, headers whole and cut short,
// data checked or not, compressed or not, MD5 answers, acknowledgements,
// aborts and the end, bytes of any kind under its id), while its questions
// are answered, failed, left open or the transfer cancelled between them.
// The transfers' work runs on this thread, drained after every step, so an
// input runs the same way every time.
//
// After every step what each transfer holds stays within its bounds: its
// waiting packets, its data held aside and the session's sum of them; an
// ended transfer holds nothing. When the input ends the channel closes:
// every transfer must then end, give back its place and every byte it
// counted, and leave no object behind.
//
// Input: byte 0 chooses the channel (bit 0 the peer compresses, bit 1 names
// with "/", bit 2 the peer's pre-shutdown, bit 3 options, bit 4 the peer may
// manage files here, bit 5 the destination cannot be written, bit 6 the
// destination holds the user's own entries under names a header may carry,
// and a part file of one, bit 7 the steps run on a pool of real threads
// while packets arrive, so that a delivery waits for room). Then steps: an
// operation byte and the bytes it reads (missing bytes read as 0). Operation
// bytes 240 to 243 switch the peer's packets to its other transfer id (two
// transfers share the session's budget), 244 to 247 have the user cancel the
// next transfer the moment it appears, before its requests open, 248 to 251
// have the user change the destination under the transfer (remove an entry,
// put a new file in its place, swap a folder for another, move the whole
// destination away), 252 stalls every transfer's next step (a disk that
// stops answering, for a time on a virtual clock that the waits for room
// read) while a flood arrives, 253 has the peer start sends here, past the
// session's cap. Operation 9 repeats a data packet, or large ones in its place
// (checked in order when the packet's first byte has its top bit), before any
// step runs. A transfer asks transfer_done only once its "show_transfer"
// question is answered "save". A header's name byte from 0xB0 names "z", from
// 0xC0 a file 5 * (byte - 0xC0) folders deep ("t/t/.../f").
//
// Nothing is launched: the plug-in's "open" of what was received only
// records the path, which must lie inside the input's folder.

#include "pelk/crypto_hash.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "pelk/strings.h"
#include "pelk/zlib_stream.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/audit_history.h"
#include "plugins/file_transfer/src/chunk_checksum.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_reader.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "plugins/file_transfer/src/zip_stream.h"
#include "tests/fuzz/input_reader.h"
#include "tests/plugins/file_transfer/manual_pool.h"
#include "tests/support/eventually.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

// The peer's two transfer ids.
const std::string wires[] = {"w", "v"};

// Memory-backed where there is such a folder: every input writes files.
fs::path fast_temp_path() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Real threads for the transfers' steps, counted so that the harness knows
// when none runs: then what the transfers hold can be read.
class counting_pool {
public:
    pelk::scheduler scheduler() { return {&post, this}; }
    bool idle() const { return running_.load() == 0; }

private:
    struct task {
        pelk::task_callback inner;
        counting_pool* pool;
    };
    static void post(void* context, pelk::task_fn run, pelk::task_fn release, void* argument) {
        auto* self = static_cast<counting_pool*>(context);
        ++self->running_;
        self->threads_.get_scheduler().post(
            {[](void* a) {
                 auto* t = static_cast<task*>(a);
                 t->inner.run(t->inner.argument);
             },
             [](void* a) {
                 // After the run, or alone for a task dropped unrun.
                 auto* t = static_cast<task*>(a);
                 t->inner.discard();
                 --t->pool->running_;
                 delete t;
             },
             new task{{run, release, argument}, self}});
    }
    pelk::thread_pool threads_ = pelk::thread_pool::create(2, 2000);
    std::atomic<int> running_{0};
};

// The clock the waits for room read: moved on only by stalled steps, so
// whether a wait outlasts its limit follows from the input alone.
std::atomic<int64_t> virtual_ms{1000000};

// What the plug-in asked to open, instead of a program started.
std::mutex opened_mutex;
std::vector<std::string> opened;  // guarded by opened_mutex
void record_open(const std::string& path) {
    std::lock_guard hold(opened_mutex);
    opened.push_back(path);
}

struct environment {
    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::temp_dir dir{fast_temp_path()};
    counting_pool threads;
    environment() {
        // FT_RECEIVE_LOG set: the plug-in's log stays, to follow one input.
        if (!std::getenv("FT_RECEIVE_LOG")) pelk::set_log_filter(&drop_log_line);
        // The fuzz build drops every line before it is made; not then.
        else pelk::log_level = 0;
        ft_test::manual_pool::install();
        ft::detail::set_open_hook(&record_open);
        ft::detail::set_wait_clock([] { return virtual_ms.load(); });
        plugin::set_host(&host);
        ft_audit::set_count_delay_ms(0);
    }
    // The steps on this thread, where settle runs them, or on real threads.
    void choose_pool(bool real) {
        if (real) ft::detail::set_transfer_pool(threads.scheduler(), true);
        else ft::detail::set_transfer_pool(pelk::scheduler_pool());
    }
    // The destination two levels down: a name that climbs out stays inside.
    fs::path dst() const { return dir.path() / "in" / "dst"; }
    // A file of the host's that the peer's sends take.
    fs::path outgoing() const { return dir.path() / "out" / "s"; }
    void reset() {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        fs::create_directories(dst());
        fs::create_directories(outgoing().parent_path());
        std::ofstream(outgoing(), std::ios::binary) << "the host's s";
        std::lock_guard hold(opened_mutex);
        opened.clear();
    }
};

using fuzz_input::reader;

// The names a header may carry: plain, nested, climbing, reserved, long.
const std::string names[] = {"a",
                             "b.txt",
                             "d",
                             "d/e",
                             "d\\f",
                             "../up",
                             "/abs",
                             "a.file_part",
                             ".file.sync.dat",
                             std::string(NAME_MAX - 5, 'n'),
                             std::string(NAME_MAX + 1, 'n'),
                             ""};

// The name a header's byte chooses: from 0xC0 a file that deep in folders,
// past the descriptors the finishing moves keep open.
std::string name_of(uint8_t b) {
    if (b >= 0xC0) {
        std::string name;
        for (int i = 0; i < 5 * (b - 0xC0); ++i) name += "t/";
        return name + "f";
    }
    if (b >= 0xB0) return "z";
    return names[b % std::size(names)];
}

// The answers a user gives; nullopt fails the question.
std::optional<veskjson::element> answer_of(uint8_t choice, const fs::path& dst) {
    veskjson::element e;
    const auto action = [&](const char* a) {
        e.set_object()["action"].set_string() = a;
        return e;
    };
    switch (choice % 14) {
    case 0: return std::nullopt;
    case 1: return veskjson::element();
    case 2: e.set_string() = dst.string(); return e;
    case 3: e.set_string() = "continue"; return e;
    case 4: e.set_string() = "retry"; return e;
    case 5: e.set_string() = (dst / "missing").string(); return e;
    case 6: return action("retry");
    case 7: return action("ignore");
    case 8: return action("cancel");
    case 9: return action("yes");
    case 10: return action("no");
    case 11: return action("save");
    case 12: {
        // For every conflict, unless the choice's top bit says this one only.
        action("replace");
        e.get_or_create("checkbox").set_string() = (choice & 0x80) ? "false" : "true";
        return e;
    }
    default: return action("open");
    }
}

// One channel over the stand-in host, the peer's side played by hand.
struct channel {
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    pelk::refc_obj<ft::transfer_session> ts;
    struct question {
        const pelk_abi::value_receiver* table;
        void* receiver;
    };
    // Asked from the steps' threads too.
    std::mutex open_mutex;
    std::vector<question> open;  // guarded by open_mutex
    // The steps run on real threads (the environment's counting pool).
    bool real_threads = false;
    counting_pool* threads = nullptr;
    // A flood is being delivered: stalled steps wait for it.
    std::atomic<bool> flooding{false};
    // Every transfer object seen under the wire id, held until the end.
    std::vector<pelk::refc_obj<ft::transfer_ifc>> seen;
    // The peer's side: the transfer's stream and data packet numbers, the
    // current file's CRC and data sent (its first MiB).
    // The id the peer's packets go under now.
    std::string wire = wires[0];
    // The user cancels the next transfer as its state appears.
    bool cancel_on_appearance = false;
    std::unique_ptr<pelk::zlib_compress> compressor = std::make_unique<pelk::zlib_compress>(false);
    uint64_t sequence = 0;
    uint32_t crc = 0;
    std::string file_bytes;

    channel(uint8_t settings, const fs::path& dst) {
        static uint64_t inputs = 0;
        session.session_key_text = "fuzz-receive-" + std::to_string(++inputs);
        session.client = 1;
        session.audit = &sink;
        sink.keep = false;
        (void)session.root.child_node("file_transfer");
        session.root.write_text("file_transfer.send", "true");
        session.root.write_text("file_transfer.recv", "true");
        if (settings & 0x10) session.root.write_text("permissions.files_managed_remotely", "true");
        const fs::path destination = (settings & 0x20) ? dst / "missing" : dst;
        if (settings & 0x40) {
            // The user's: what a received entry meets when it is moved into
            // place, and a part file an earlier transfer left.
            const auto put = [&](const fs::path& p, const std::string& bytes) {
                fs::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << bytes;
            };
            put(dst / "a", "the user's a");
            put(dst / "b.txt", "the user's b");
            put(dst / "d" / "e", "the user's e");
            put(dst / "b.txt.file_part", "bbbb");
            // Met at the end of a tree five folders deep, and last of all.
            put(dst / name_of(0xC1), "the user's deep f");
            put(dst / "z", "the user's z");
        }
        session.root.child_node("").write_text("file_transfer.destination", destination.string());
        session.root.child_node("file_transfer").on_call =
            [this](const test_support::state_tree_node::named_call& call, const pelk_abi::value_receiver* table,
                   void* receiver) {
                if (std::getenv("FT_RECEIVE_LOG")) std::fprintf(stderr, "asked %s\n", call.name.c_str());
                std::lock_guard hold(open_mutex);
                open.push_back({table, table->clone(receiver)});
            };
        ts = pelk::refc_obj<ft::transfer_session>(new ft::transfer_session(&session, &socket));
        ts->apply_permissions();
        ts->zip_on = (settings & 0x01) != 0;
        ts->has_rpc_v2 = (settings & 0x02) != 0;
        ts->pre_shutdown = (settings & 0x04) != 0;
        ts->use_options = (settings & 0x08) != 0;
        ts->has_rpc = true;
    }

    void deliver(netbuf packet) {
        try {
            ft::read_transfer_packet(ts, packet);
        } catch (const pelk::exception& e) {
            // Not a transfer packet: the socket takes it for a command.
            check(ft::is_parse_error(e));
        }
    }

    // Until no task waits and no step runs.
    void settle() {
        for (;;) {
            while (ft_test::manual_pool::get().drain() > 0) {
            }
            if (!threads || threads->idle()) {
                // A step that ended just now may have posted here.
                if (ft_test::manual_pool::get().drain() == 0) break;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        remember();
    }

    bool open_empty() {
        std::lock_guard hold(open_mutex);
        return open.empty();
    }

    // The transfer behind whatever the session holds under the wire id.
    void remember() {
        if (!ts) return;
        for (const auto& w : wires) {
            auto entry = ts->find_transfer("recv_" + w);
            if (!entry) continue;
            // A transfer and the stand-in that took its place are one.
            const ft_impl::transfer_impl* t = impl_of(entry);
            if (std::none_of(seen.begin(), seen.end(), [&](const auto& s) { return impl_of(s) == t; }))
                seen.push_back(entry);
        }
    }

    void switch_wire() {
        wire = wire == wires[0] ? wires[1] : wires[0];
        compressor = std::make_unique<pelk::zlib_compress>(false);
        sequence = 0;
        new_file();
    }

    static const ft_impl::transfer_impl* impl_of(const pelk::refc_obj<ft::transfer_ifc>& entry) {
        if (const auto* t = dynamic_cast<const ft_impl::transfer_impl*>(entry.get_raw())) return t;
        if (const auto* s = dynamic_cast<const ft_impl::transfer_impl::ignore_data_packets*>(entry.get_raw()))
            return s->stands_for();
        return nullptr;
    }

    // What each transfer holds is within its bounds; an ended one holds nothing.
    // While steps may run on other threads, only what is read under a lock.
    void check_bounds() const {
        if (real_threads && !threads->idle()) {
            for (const auto& entry : seen) {
                const ft_impl::transfer_impl* t = impl_of(entry);
                check(t != nullptr);
                if (!t) return;
                const int64_t waiting = t->queue.cost();
                check(waiting >= 0 && waiting <= ft_impl::transfer_impl::max_waiting_cost);
            }
            const int64_t used = ts->waiting_budget()->used();
            check(used >= 0 && used <= ft::transfer_session::max_waiting_cost);
            return;
        }
        int64_t sum = 0;
        for (const auto& entry : seen) {
            const ft_impl::transfer_impl* t = impl_of(entry);
            check(t != nullptr);
            if (!t) return;
            const int64_t waiting = t->queue.cost();
            check(waiting >= 0 && waiting <= ft_impl::transfer_impl::max_waiting_cost);
            check(t->held_data.size() <= int64_t{8} << 20);
            if (t->aborted || t->completed) check(waiting == 0);
            if (t->completed) check(t->held_data.empty() && !t->holds_receiving_place);
            sum += waiting + t->held_data.size();
        }
        const int64_t used = ts->waiting_budget()->used();
        check(used >= 0 && used <= ft::transfer_session::max_waiting_cost);
        // The session counts what its transfers hold, nothing more or less.
        check(sum == used);
    }

    void answer(uint8_t pick, uint8_t choice, const fs::path& dst) {
        question q{};
        {
            std::lock_guard hold(open_mutex);
            if (open.empty()) return;
            const size_t i = pick % open.size();
            q = open[i];
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
        const std::optional<veskjson::element> a = answer_of(choice, dst);
        if (a)
            q.table->deliver(q.receiver, &plugin::element_reader_table, &*a);
        else
            q.table->fail(q.receiver, "dialog failed");
        q.table->release(q.receiver);
    }

    void fail_all_open() {
        std::vector<question> all;
        {
            std::lock_guard hold(open_mutex);
            all = std::exchange(open, {});
        }
        for (const question& q : all) {
            q.table->fail(q.receiver, "dialog closed");
            q.table->release(q.receiver);
        }
    }

    void cancel() {
        for (const auto& entry : seen)
            if (const ft_impl::transfer_impl* t = impl_of(entry))
                (void)session.root.child_node("file_transfer")
                    .child_node(ft::transfer_state_name(t->number))
                    .request("cancel", veskjson::element());
    }

    // --- the peer's packets -------------------------------------------------

    void start(reader& in, const fs::path& dst) {
        ft::start_fields s;
        const uint8_t how = in.byte();
        s.kind = how % 4;  // 3: no such kind
        s.remote_initiated = (how & 4) != 0;
        s.total = uint64_t{in.u16()} << (how & 8 ? 10 : 0);
        s.destination = (how & 0x30) == 0x10 ? dst.string() : (how & 0x30) == 0x20 ? dst.string() + "//x" : "";
        netbuf p = ft::build_start(wire, s);
        // Cut short: a start may end after its total.
        if (how & 0x40) {
            p = netbuf();
            pelk::netbuf_push_uint64(p, s.total);
            pelk::netbuf_push_string(p, wire);
            pelk::netbuf_push_int64(p, ft::pkt_start);
        }
        compressor = std::make_unique<pelk::zlib_compress>(false);
        sequence = 0;
        new_file();
        appearing = std::exchange(cancel_on_appearance, false) ? this : nullptr;
        deliver(std::move(p));
        appearing = nullptr;
    }

    // The channel whose next transfer is cancelled as its state appears.
    static inline std::atomic<channel*> appearing{nullptr};

    // As a host's user interface acts the moment a value appears: the
    // transfer's id is written before its requests open.
    static void on_write(test_support::state_tree_node& node, const std::string& key) {
        if (key != "ID" || !appearing.exchange(nullptr)) return;
        (void)node.request("cancel", veskjson::element());
    }

    void new_file() {
        crc = 0;
        file_bytes.clear();
    }

    void header(reader& in) {
        const uint8_t how = in.byte();
        const uint16_t size = in.u16();
        const std::string name = name_of(in.byte());
        // Fields in push order; keep cuts the first ones off (a header read
        // from the end runs out early).
        netbuf p;
        const int keep = how % 8;
        const bool times = (how & 8) != 0;
        std::vector<std::function<void()>> fields;
        if (times) {
            fields.push_back([&] { pelk::netbuf_push_int64(p, (how & 16) ? 1 : 0); });
            fields.push_back([&] { pelk::netbuf_push_int64(p, 1000000000); });
            fields.push_back([&] { pelk::netbuf_push_int64(p, (how & 32) ? 1000000000 : 1700000000); });
        }
        // The top bit counts the size in KiB: a file of many MiB.
        const uint64_t announced = (how & 0x80) ? uint64_t{size} << 10 : size;
        fields.push_back([&] { pelk::netbuf_push_uint64(p, announced); });
        fields.push_back([&] { pelk::netbuf_push_bool(p, (how & 64) == 0); });
        fields.push_back([&] { pelk::netbuf_push_string(p, name); });
        const size_t cut = keep >= 6 ? 0 : static_cast<size_t>(keep);
        for (size_t i = std::min(cut, fields.size()); i < fields.size(); ++i) fields[i]();
        pelk::netbuf_push_string(p, wire);
        pelk::netbuf_push_int64(p, ft::pkt_header);
        new_file();
        deliver(std::move(p));
    }

    netbuf data_packet(reader& in) {
        const uint8_t how = in.byte();
        const std::string bytes = in.bytes(in.byte());
        ft::data_fields d;
        netbuf raw(bytes);
        if (ts->zip_on) {
            d.has_zip_fields = true;
            d.uncompressed_length = static_cast<int32_t>(bytes.size()) + ((how & 2) ? 1 : 0);
            if (how & 1) {
                netbuf packed;
                ft::compress_netbuf(*compressor, packed, raw);
                ft::sync_flush(*compressor, packed);
                d.block = packed;
                d.marker = "z";
            } else {
                d.block = raw;
                d.marker = (how & 4) ? "x" : "";
            }
        } else {
            d.block = raw;
        }
        if (!(how & 8)) {
            d.has_check = true;
            ft::crc32_update(crc, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
            d.crc = crc ^ ((how & 16) ? 1u : 0u);
            d.sequence = sequence++ + ((how & 32) ? 1 : 0);
        }
        d.acknowledge = (how & 64) != 0;
        if (file_bytes.size() < (size_t{1} << 20)) file_bytes += bytes;
        return ft::build_data(wire, d);
    }

    void ack(reader& in) {
        static const int64_t reasons[] = {0, 1, 2, 3, 4, 10, 11, 20, 21, 30, -1};
        const uint8_t how = in.byte();
        const int64_t reason = reasons[how % std::size(reasons)];
        netbuf p;
        if (reason >= 0) {
            if (how & 0x20) pelk::netbuf_push_uint64(p, in.u16());
            if (how & 0x40) pelk::netbuf_push_string(p, in.bytes(in.byte() % 32));
            pelk::netbuf_push_int64(p, reason);
        }
        pelk::netbuf_push_string(p, wire);
        pelk::netbuf_push_int64(p, ft::pkt_ack);
        deliver(std::move(p));
    }

    void option(reader& in) {
        const uint8_t how = in.byte();
        netbuf p;
        if (how & 1) {
            pelk::netbuf_push_bool(p, (how & 2) != 0);
            pelk::netbuf_push_string(p, "pause");
        } else if (how & 2) {
            pelk::netbuf_push_int64(p, in.u16());
            pelk::netbuf_push_string(p, "limit_bps");
        } else if (how & 4) {
            pelk::netbuf_push_string(p, "pause");  // no value
        }
        pelk::netbuf_push_string(p, wire);
        pelk::netbuf_push_int64(p, ft::pkt_option);
        deliver(std::move(p));
    }

    void md5(reader& in) {
        const uint8_t how = in.byte();
        ft::md5_fields f;
        f.size = file_bytes.size();
        if (how & 1) {
            xstd::md5 h;
            h.update(file_bytes.data(), file_bytes.size());
            f.digest = pelk::to_hex(h.finish());
        } else if (how & 2) {
            f.digest = in.bytes(32);
        }
        deliver(ft::build_md5(wire, f));
    }

    // The same data packet again and again before any step runs: what waits
    // reaches its bound.
    void flood(reader& in) {
        const int copies = 1 + in.byte() * 4;
        // The packet's top bit: large copies checked in order, as an honest
        // sender's file of many MiB.
        const bool in_order = in.at < in.size && (in.data[in.at] & 0x80) != 0;
        const uint64_t first = sequence;
        const netbuf p = data_packet(in);
        const std::string big_bytes(size_t{in.byte()} << 10, 'b');
        netbuf big(big_bytes);
        // Large copies take the number of the packet made, not sent.
        if (in_order && !big.empty()) sequence = first;
        for (int i = 0; i < copies; ++i) {
            netbuf copy(p);
            if (!big.empty()) {
                ft::data_fields d;
                d.block = big;
                d.has_zip_fields = ts->zip_on;
                d.uncompressed_length = big.size();
                if (in_order) {
                    d.has_check = true;
                    ft::crc32_update(crc, reinterpret_cast<const uint8_t*>(big_bytes.data()),
                                     static_cast<int>(big_bytes.size()));
                    d.crc = crc;
                    d.sequence = sequence++;
                }
                copy = ft::build_data(wire, d);
            }
            deliver(std::move(copy));
            remember();
            check_bounds();
        }
    }

    // The next step of every transfer stalls, as a write to a disk that stops
    // answering, until what arrives meanwhile presses on a limit (the
    // delivery then waits for room), then for 0 to 25 s more on the virtual
    // clock, or (6 and 7) frozen past the waits' limit until nothing more
    // arrives; or until nothing more arrives. Never longer than a second.
    void stall(reader& in) {
        const int64_t more_ms = 5000 * (in.byte() % 8);
        const bool frozen = more_ms >= ft::no_progress_limit.count();
        flooding = true;
        for (const auto& entry : seen) {
            auto* t = const_cast<ft_impl::transfer_impl*>(impl_of(entry));
            if (!t) continue;
            t->queue.post([t, more_ms, frozen, budget = ts->waiting_budget(), flooding = &flooding] {
                // The largest packet a flood sends, with its bookkeeping.
                constexpr int64_t near = (int64_t{255} << 10) + 4096;
                const auto pressed = [&] {
                    return t->queue.cost() + near > ft_impl::transfer_impl::max_waiting_cost ||
                           budget->used() + near > ft::transfer_session::max_waiting_cost;
                };
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                const auto tick = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
                while (flooding->load() && !pressed() && std::chrono::steady_clock::now() < end) tick();
                if (!pressed()) return;
                // The delivery is about to wait, or waits: its start is read
                // on the clock before it moves.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (int64_t moved = 0; (frozen || moved < more_ms) && flooding->load() &&
                                        std::chrono::steady_clock::now() < end;
                     moved += 1000) {
                    virtual_ms += 1000;
                    tick();
                }
            });
        }
    }

    // The user changes the destination while the transfer is at it.
    void user_acts(int kind, uint8_t name_byte, const fs::path& dst) {
        std::error_code ec;
        fs::path at = kind == 3 ? dst : dst / name_of(name_byte);
        // A swap takes the folder that holds a nested name.
        if (kind == 2 && at.parent_path() != dst) at = at.parent_path();
        switch (kind) {
        case 0: fs::remove_all(at, ec); break;
        case 1:
            fs::remove_all(at, ec);
            std::ofstream(at, std::ios::binary) << "the user's new";
            break;
        case 2:
            // The folder (or a file) goes aside; a new folder with a file of
            // the user's takes its name.
            fs::rename(at, at.string() + ".old", ec);
            fs::create_directories(at, ec);
            std::ofstream(at / "u", std::ios::binary) << "the user's u";
            break;
        default:
            // The whole destination moved away, an empty one made in its place.
            fs::remove_all(dst.string() + ".moved", ec);
            fs::rename(at, at.string() + ".moved", ec);
            fs::create_directories(at, ec);
            break;
        }
    }

    // The peer asks for sends of a host's file: past the session's cap the
    // rest are refused.
    void peer_sends(reader& in, const fs::path& file) {
        const int count = 1 + in.byte() % 80;
        for (int i = 0; i < count; ++i) {
            try {
                (void)ft::start_send_transfer(ts, 2, {file.string()}, "", true, "", "");
            } catch (const pelk::exception&) {
            }
        }
    }

    void raw(reader& in) {
        netbuf p(in.bytes(in.byte()));
        if (in.byte() & 1) {
            pelk::netbuf_push_string(p, wire);
            pelk::netbuf_push_int64(p, static_cast<int64_t>(in.byte() % 8));
        }
        deliver(std::move(p));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static environment env;
    static const bool hooked = [] {
        test_support::state_tree_node::set_write_hook(&channel::on_write);
        return true;
    }();
    (void)hooked;
    if (size == 0) return 0;
    env.reset();
    env.host.translated.clear();
    const fs::path dst = env.dst();
    const bool real_threads = (data[0] & 0x80) != 0;
    env.choose_pool(real_threads);
    {
        channel c(data[0], dst);
        c.threads = &env.threads;
        c.real_threads = real_threads;
        reader in{data, size, 1};
        while (!in.done()) {
            const uint8_t op = in.byte();
            if (op >= 240 && op < 248) {
                if (op < 244) c.switch_wire();
                else c.cancel_on_appearance = true;
                continue;
            }
            if (op >= 248) {
                if (op < 252) c.user_acts(op - 248, in.byte(), dst);
                else if (op == 252) {
                    c.stall(in);
                    c.flood(in);
                    c.flooding = false;
                } else if (op == 253) {
                    c.peer_sends(in, env.outgoing());
                }
                c.remember();
                c.check_bounds();
                c.settle();
                c.check_bounds();
                continue;
            }
            switch (op % 12) {
            case 0: c.start(in, dst); break;
            case 1: c.header(in); break;
            case 2: c.deliver(c.data_packet(in)); break;
            case 3: c.ack(in); break;
            case 4: c.option(in); break;
            case 5: c.md5(in); break;
            case 6: c.raw(in); break;
            case 7: {
                const uint8_t pick = in.byte();
                c.answer(pick, in.byte(), dst);
                break;
            }
            case 8: c.cancel(); break;
            case 9: c.flood(in); break;
            case 10: {
                // The peer's last file is out.
                ft::ack_fields end;
                end.reason = ft::reason_eot;
                c.deliver(ft::build_ack(c.wire, end));
                break;
            }
            default: {
                // A file's data in order, as an honest sender sends it.
                const int packets = 1 + in.byte() % 4;
                for (int i = 0; i < packets; ++i) c.deliver(c.data_packet(in));
                break;
            }
            }
            c.remember();
            c.check_bounds();
            c.settle();
            c.check_bounds();
        }
        // The channel closes: every question fails, every transfer ends.
        c.ts->detach();
        c.settle();
        c.fail_all_open();
        c.settle();
        // Questions asked on the way out fail too, until none is left.
        while (!c.open_empty()) {
            c.fail_all_open();
            c.settle();
        }
        for (const auto& entry : c.seen) {
            const ft_impl::transfer_impl* t = channel::impl_of(entry);
            check(t && t->completed && !t->holds_receiving_place && t->queue.cost() == 0 && t->held_data.empty());
        }
        check(c.ts->waiting_budget()->used() == 0);
        c.seen.clear();
        c.ts.reset();
        c.settle();
        // Until the plug-in holds none of the host's objects: a timer may
        // still write through them (an audit history's count), and the
        // stand-ins go with this input.
        auto& node = c.session.root.child_node("file_transfer");
        check(test_support::eventually([&] {
            c.settle();
            ft_audit::clear_histories();
            return ft_audit::history_count() == 0 && ft::count_of(ft::counter::transfer_impl) == 0 &&
                   ft::count_of(ft::counter::session) == 0 && c.session.refs.load() == 0 && c.socket.refs.load() == 0 &&
                   c.session.root.refs.load() == 0 && node.refs.load() == 0 && c.sink.refs.load() == 0;
        }));
        c.settle();
    }
    // Only what was received, or the destination, is ever opened.
    std::lock_guard hold(opened_mutex);
    for (const auto& path : opened) {
        const std::string root = env.dir.path().string() + "/";
        check(path.compare(0, root.size(), root) == 0);
    }
    return 0;
}
