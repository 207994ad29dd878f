// One or two sending transfers of this host as the receiving peer drives
// them: answers, skips and MD5 requests, aborts, the end, options, probe
// answers and probes of the peer's own, bytes of any kind under the
// transfer's id, and silence, in any order, on a virtual clock that moves
// only when the input says (the timers of the plug-in run on it). The
// transfers' work runs on this thread, drained after every step, so an
// input runs the same way every time.
//
// After every step: whatever the sender sent is a transfer packet, and a
// send that waits on answers it asked for has ended once neither an answer
// nor a probe's answer came for the silence limit and one check after it.
// When the input ends the channel closes: every transfer ends, no timer of
// theirs is left, and no object stays behind.
//
// Input: byte 0 chooses the send (bits 0-1 its kind: simple, sync,
// manager, simple; bit 2 the peer compresses; bit 3 names with "/"; bit 4 a
// file of 200 KiB besides the small ones; bit 5 a second send starts at
// once), bytes 1 and 2 the sizes of two small files. Then steps: an
// operation byte and the bytes it reads (missing bytes read as 0). The
// operation's top bit puts the peer's packet under the second send's id.

#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "pelk/timer.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/audit_history.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/send_start.h"
#include "plugins/file_transfer/src/transfer_impl.h"
#include "plugins/file_transfer/src/transfer_packets.h"
#include "plugins/file_transfer/src/transfer_queue.h"
#include "plugins/file_transfer/src/transfer_reader.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "tests/fuzz/input_reader.h"
#include "tests/plugins/file_transfer/manual_pool.h"
#include "tests/support/eventually.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

fs::path fast_temp_path() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// --- the virtual clock and its timers ---------------------------------------

std::atomic<int64_t> virtual_ms{1000000};
int64_t virtual_tick() { return virtual_ms.load(); }

struct timer {
    int64_t due;
    pelk::task_fn run, release;
    void* argument;
};
std::mutex timers_mutex;
std::map<int64_t, timer> timers;  // guarded by timers_mutex; by id
int64_t last_timer_id = 0;        // guarded by timers_mutex

void add_timer(int64_t* out, int64_t time, int32_t, pelk::post_fn, void*, pelk::task_fn run, pelk::task_fn release,
               void* argument) {
    std::lock_guard hold(timers_mutex);
    const int64_t id = ++last_timer_id;
    timers.emplace(id, timer{time, run, release, argument});
    if (out) *out = id;
}

int cancel_timer(int64_t id) {
    timer t{};
    {
        std::lock_guard hold(timers_mutex);
        auto it = timers.find(id);
        if (it == timers.end()) return -1;
        t = it->second;
        timers.erase(it);
    }
    t.release(t.argument);
    return 0;
}

// Runs every timer due by now, earliest first (those they add too).
void fire_due() {
    for (;;) {
        timer t{};
        {
            std::lock_guard hold(timers_mutex);
            auto first = std::min_element(timers.begin(), timers.end(),
                                          [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
            if (first == timers.end() || first->second.due > virtual_ms.load()) return;
            t = first->second;
            timers.erase(first);
        }
        t.run(t.argument);
        t.release(t.argument);
    }
}

size_t timers_left() {
    std::lock_guard hold(timers_mutex);
    return timers.size();
}

struct environment {
    test_support::stand_in_host host{9, nullptr, nullptr};
    test_support::temp_dir dir{fast_temp_path()};
    environment() {
        if (!std::getenv("FT_SEND_LOG")) pelk::set_log_filter(&drop_log_line);
        else pelk::log_level = 0;
        ft_test::manual_pool::install();
        ft::detail::set_transfer_pool(pelk::scheduler_pool());
        pelk::detail::set_clock_hooks({&virtual_tick, nullptr, nullptr});
        pelk::detail::timer_hooks hooks;
        hooks.add_on_out = &add_timer;
        hooks.cancel = &cancel_timer;
        pelk::detail::set_timer_hooks(hooks);
        ft::detail::set_open_hook([](const std::string&) {});
        ft::detail::set_desktop_lookup_hook([] { return std::string(); });
        plugin::set_host(&host);
        ft_audit::set_count_delay_ms(0);
    }
    fs::path src() const { return dir.path() / "src"; }
};

using fuzz_input::reader;

// A file of n bytes that compress somewhat.
void write_file(const fs::path& p, size_t n, uint8_t seed) {
    fs::create_directories(p.parent_path());
    std::string bytes(n, '\0');
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = (i % 64 < 32) ? 'a' + static_cast<char>(i % 7) : static_cast<char>(x >> 24);
    }
    std::ofstream(p, std::ios::binary) << bytes;
}

// One channel over the stand-in host; this side sends, the peer's side is
// played by hand.
struct channel {
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    pelk::refc_obj<ft::transfer_session> ts;
    // The sends' wire ids as their starts showed them, in order.
    std::vector<std::string> wires;
    std::vector<pelk::refc_obj<ft_impl::transfer_impl>> sends;
    size_t read = 0;  // packets of socket.sent() looked at
    // On the virtual clock: when each send last asked for an answer and
    // last heard one, and when a probe was last answered.
    std::map<std::string, int64_t> last_ask, last_answer;
    int64_t last_probe_answer = -1;

    channel(uint8_t settings) {
        static uint64_t inputs = 0;
        session.session_key_text = "fuzz-send-" + std::to_string(++inputs);
        session.audit = &sink;
        sink.keep = false;
        (void)session.root.child_node("file_transfer");
        session.root.write_text("file_transfer.send", "true");
        session.root.write_text("file_transfer.recv", "true");
        // No callbacks: every question of the user's fails at once.
        ts = pelk::refc_obj<ft::transfer_session>(new ft::transfer_session(&session, &socket));
        ts->apply_permissions();
        ts->zip_on = (settings & 0x04) != 0;
        ts->has_rpc_v2 = (settings & 0x08) != 0;
        ts->has_rpc = true;
    }

    void settle() {
        while (ft_test::manual_pool::get().drain() > 0) {
        }
        look_at_sent();
    }

    void advance(int64_t ms) {
        // In steps, as a clock runs: each check finds the time it was due at.
        const int64_t end = virtual_ms.load() + ms;
        while (virtual_ms.load() < end) {
            virtual_ms = std::min(end, virtual_ms.load() + 1000);
            fire_due();
            settle();
            check_bound();
        }
    }

    void start_send(int32_t kind, const std::vector<std::string>& paths) {
        try {
            const std::string n = ft::start_send_transfer(ts, kind, paths, "", false, "", "");
            if (n.empty()) return;
            auto found = ts->find_transfer("send_" + wire_of(std::stoi(n)));
            if (auto* t = dynamic_cast<ft_impl::transfer_impl*>(found.get_raw()))
                sends.push_back(pelk::refc_obj<ft_impl::transfer_impl>(t));
        } catch (const pelk::exception&) {
        }
        settle();
    }

    std::string wire_of(int32_t n) {
        return session.root.child_node("file_transfer").child_node(ft::transfer_state_name(n)).text("ID").substr(5);
    }

    // Every packet the sender sent is a transfer packet; the answers it
    // asks for are noted.
    void look_at_sent() {
        const auto sent = socket.sent();
        for (; read < sent.size(); ++read) {
            netbuf p(sent[read]);
            ft::packet_head head{};
            try {
                head = ft::pop_head(p);
            } catch (const pelk::exception&) {
                // Channel commands ("ioctl") only.
                continue;
            }
            bool asks = head.type == ft::pkt_start || head.type == ft::pkt_header;
            if (head.type == ft::pkt_start) wires.push_back(head.wire_id);
            if (head.type == ft::pkt_data) {
                netbuf rest(p);
                const ft::data_fields d = ft::pop_data(rest, ts->zip_on);
                asks = d.acknowledge;
                // A packet's data stays within what one packet may carry.
                check(d.block.size() <= (int32_t{16384} * 2048) + 1024);
            }
            check(head.type == ft::pkt_start || head.type == ft::pkt_header || head.type == ft::pkt_data ||
                  head.type == ft::pkt_ack || head.type == ft::pkt_option || head.type == ft::pkt_md5);
            if (asks) last_ask[head.wire_id] = virtual_ms.load();
        }
    }

    // A send waiting on answers has ended once nothing answered it (nor a
    // probe) for the limit, the probe that judges the link and the check
    // after it.
    void check_bound() {
        const int64_t limit = ft::answer_silence_ms();
        for (const auto& t : sends) {
            if (t->aborted || t->completed || t->acks_outstanding <= 0) continue;
            int64_t heard = std::max(last_ask[t->wire_id], last_probe_answer);
            if (auto it = last_answer.find(t->wire_id); it != last_answer.end()) heard = std::max(heard, it->second);
            // The link is judged by a probe sent within a third of the limit
            // and unanswered for the limit, at a check a third apart.
            check(virtual_ms.load() - heard <= limit + 2 * (limit / 3) + 1000);
        }
    }

    std::string wire(bool second) const {
        if (wires.empty()) return "none";
        return wires[second && wires.size() > 1 ? 1 : 0];
    }

    void deliver(netbuf packet) {
        try {
            ft::read_transfer_packet(ts, packet);
        } catch (const pelk::exception& e) {
            check(ft::is_parse_error(e));
        }
    }

    void answer(const std::string& w, int64_t reason, const netbuf* extra = nullptr) {
        netbuf p;
        if (extra) p.append(*extra);
        pelk::netbuf_push_int64(p, reason);
        pelk::netbuf_push_string(p, w);
        pelk::netbuf_push_int64(p, ft::pkt_ack);
        if (reason == ft::reason_ok || reason == ft::reason_skip_file || reason == ft::reason_get_md5)
            last_answer[w] = virtual_ms.load();
        deliver(std::move(p));
    }

    void abort_or_answer(reader& in, const std::string& w) {
        static const int64_t reasons[] = {1, 2, 3, 4, 5, 6, 7, 10, 11, 20, 21, 30, -1};
        const uint8_t how = in.byte();
        const int64_t reason = reasons[how % std::size(reasons)];
        if (reason < 0) {
            netbuf p;
            pelk::netbuf_push_string(p, w);
            pelk::netbuf_push_int64(p, ft::pkt_ack);
            deliver(std::move(p));
            return;
        }
        netbuf extra;
        if (how & 0x20) pelk::netbuf_push_uint64(extra, uint64_t{in.u16()} << (how & 0x40 ? 4 : 0));
        else if (how & 0x40) pelk::netbuf_push_string(extra, in.bytes(in.byte() % 32));
        answer(w, reason, &extra);
    }

    void probe(reader& in) {
        const uint8_t how = in.byte();
        netbuf p;
        if (how % 3 == 2) {
            ft::start_fields s;
            s.kind = ft::transfer_simple;
            s.total = how;
            deliver(ft::build_start(ft::transfer_session::probe_id, s));
            return;
        }
        pelk::netbuf_push_int64(p, how % 3 == 0 ? ft::reason_invalid : ft::reason_ok);
        pelk::netbuf_push_string(p, ft::transfer_session::probe_id);
        pelk::netbuf_push_int64(p, ft::pkt_ack);
        if (how % 3 == 0) last_probe_answer = virtual_ms.load();
        deliver(std::move(p));
    }

    void option(reader& in, const std::string& w) {
        const uint8_t how = in.byte();
        netbuf p;
        if (how & 1) {
            pelk::netbuf_push_bool(p, (how & 2) != 0);
            pelk::netbuf_push_string(p, "pause");
        } else {
            pelk::netbuf_push_int64(p, in.u16() >> (how >> 4));
            pelk::netbuf_push_string(p, "limit_bps");
        }
        pelk::netbuf_push_string(p, w);
        pelk::netbuf_push_int64(p, ft::pkt_option);
        deliver(std::move(p));
    }

    void done(reader& in, const std::string& w) {
        const uint8_t how = in.byte();
        ft::done_fields d;
        d.status = 1 + (how & 1);
        d.local_close = (how & 2) != 0;
        deliver(ft::build_done(w, d));
    }

    void user(reader& in, const std::string& w) {
        const uint8_t how = in.byte();
        for (const auto& t : sends) {
            if (t->wire_id != w) continue;
            auto& node = session.root.child_node("file_transfer").child_node(ft::transfer_state_name(t->number));
            veskjson::element arg;
            switch (how % 4) {
            case 0: (void)node.request("cancel", arg); break;
            case 1: arg.set_string() = "1"; (void)node.request("pause", arg); break;
            case 2: arg.set_string() = "0"; (void)node.request("pause", arg); break;
            default: arg.set_string() = std::to_string(in.u16()); (void)node.request("limit_bps", arg); break;
            }
        }
    }

    void raw(reader& in, const std::string& w) {
        netbuf p(in.bytes(in.byte() % 64));
        pelk::netbuf_push_string(p, w);
        pelk::netbuf_push_int64(p, static_cast<int64_t>(in.byte() % 8));
        deliver(std::move(p));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static environment env;
    if (size < 3) return 0;
    std::error_code ec;
    fs::remove_all(env.src(), ec);
    const uint8_t settings = data[0];
    write_file(env.src() / "a", size_t{data[1]} * 97, 1);
    write_file(env.src() / "d" / "f", size_t{data[2]} * 13, 2);
    write_file(env.src() / "e", 0, 3);
    std::vector<std::string> paths{(env.src() / "a").string(), (env.src() / "d").string(),
                                   (env.src() / "e").string()};
    if (settings & 0x10) {
        write_file(env.src() / "big", size_t{200} << 10, 4);
        paths.push_back((env.src() / "big").string());
    }
    const int32_t kinds[] = {ft::transfer_simple, ft::transfer_sync, ft::transfer_manager, ft::transfer_simple};
    const int32_t kind = kinds[settings & 3];
    {
        channel c(settings);
        c.start_send(kind, paths);
        if (settings & 0x20) c.start_send(ft::transfer_simple, {(env.src() / "a").string()});
        reader in{data, size, 3};
        while (!in.done()) {
            const uint8_t op = in.byte();
            const std::string w = c.wire((op & 0x80) != 0);
            switch (op & 0x0f) {
            case 0:
            case 1: c.answer(w, ft::reason_ok); break;
            case 2: {
                // Every answer asked for so far, as an honest receiver gives them.
                const int n = 1 + in.byte() % 16;
                for (int i = 0; i < n; ++i) c.answer(w, ft::reason_ok);
                break;
            }
            case 3: c.abort_or_answer(in, w); break;
            case 4: c.probe(in); break;
            case 5: c.option(in, w); break;
            case 6: c.done(in, w); break;
            case 7: c.advance(int64_t{in.byte()} * 250); break;
            case 8: c.advance(ft::answer_silence_ms() / 3 * (1 + in.byte() % 4)); break;
            case 9: c.user(in, w); break;
            case 10: c.raw(in, w); break;
            case 11: c.ts->zip_on = !c.ts->zip_on; break;
            case 12:
                if (c.sends.size() < 2) c.start_send(ft::transfer_manager, {(env.src() / "a").string()});
                break;
            default: {
                // A receiver's packet on a sender: answered as invalid.
                netbuf p;
                pelk::netbuf_push_string(p, "0123");
                pelk::netbuf_push_string(p, w);
                pelk::netbuf_push_int64(p, (op & 1) ? ft::pkt_md5 : ft::pkt_header);
                c.deliver(std::move(p));
                break;
            }
            }
            c.settle();
            c.check_bound();
        }
        // The channel closes: every send ends, and its timers go.
        c.ts->detach();
        c.settle();
        c.advance(ft::answer_silence_ms());
        for (const auto& t : c.sends) check(t->completed);
        c.sends.clear();
        c.ts.reset();
        c.settle();
        check(test_support::eventually([&] {
            c.settle();
            ft_audit::clear_histories();
            return ft_audit::history_count() == 0 && ft::count_of(ft::counter::transfer_impl) == 0 &&
                   ft::count_of(ft::counter::session) == 0 && c.session.refs.load() == 0 && c.socket.refs.load() == 0;
        }));
        check(timers_left() == 0);
    }
    // The host's records of texts translated and interfaces queried would
    // grow with every input, and libFuzzer would turn its leak check off.
    env.host.clear_records();
    return 0;
}
