// The file manager of one channel as the peer and the host's user interface
// drive it: the peer's "rpc" packets (after the channel took "ioctl" and
// "rpc") and the host's file-manager requests, against a user whose answer
// to the consent dialog the input chooses. The files served are a private
// folder's, reached as "/proc/self/fd/200/..." (a descriptor of the folder
// kept at a fixed number), and every path a step names must stay inside it:
// a step naming any other path is left out, so nothing else is touched.
//
// Input: byte 0 chooses the settings (bit 0 the host's list permission,
// bits 1-2 the answer: yes, no, a failed dialog, another action; bit 3 skips
// the consent check, bit 4 makes the earlier decision known and bit 5 sets
// it, bit 5 also grants the host's send permission, bit 6 the peer's exact
// paths, bit 7 the client side). Then steps: an
// operation byte, a 16-bit little-endian length and a chunk. An even
// operation is a peer packet; an odd one the host's request named by the
// rest of the byte, the chunk its JSON argument (or text).
//
// Nothing is launched: the desktop lookup answers the private folder's "d".
//
// Reading may fail only with the codec's errors; every request of the peer
// whose id could be read gets exactly one well-formed response; every host
// request is settled once the channel closes.

#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/common/host_values.h"
#include "plugins/common/plugin_host.h"
#include "plugins/file_transfer/src/audit_history.h"
#include "plugins/file_transfer/src/counters.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "plugins/file_transfer/src/file_ops.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "plugins/file_transfer/src/transfer_session.h"
#include "tests/fuzz/plugin_harness.h"
#include "tests/plugins/file_transfer/manual_pool.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/eventually.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) std::abort();
}

int drop_log_line(const char*, size_t, int, void*) { return 0; }

bool codec_error(const pelk::exception& e) {
    const std::string what = e.what();
    return what == pelk::packet_parse_error || what == pelk::packet_number_error;
}

const char* const host_requests[] = {
    "list",         "mv",          "mkdir",        "rm",        "mv.remote",     "mkdir.remote",
    "rm.remote",    "list.remote", "send_dest",    "send_dest.remote", "desktop_directory",
    "desktop_directory.remote",    "drop_location.remote", "drop_location", "message.remote",
    "permission",   "permission.remote", "audit.history"};

constexpr int served_fd = 200;
const std::string served = "/proc/self/fd/" + std::to_string(served_fd);

// Memory-backed where there is such a folder: every input changes files.
std::filesystem::path fast_temp_path() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// The private folder, reset before each input to a few entries the seeds
// name: files "a" and "b", folder "d" holding file "e".
struct private_folder {
    test_support::temp_dir dir{fast_temp_path()};
    private_folder() {
        const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        check(fd >= 0 && ::fcntl(served_fd, F_GETFD) == -1);
        check(::dup2(fd, served_fd) == served_fd && ::close(fd) == 0);
    }
    void reset() {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        std::ofstream(dir / "a") << "alpha";
        std::ofstream(dir / "b") << "";
        fs::create_directory(dir / "d");
        std::ofstream(dir / "d" / "e") << "echo";
    }
};

// The served folder or a path beneath it with no ".." step: with no link
// inside the folder (no command makes one) such a path stays inside.
bool inside(const std::string& path) {
    if (path.compare(0, served.size(), served) != 0) return false;
    if (path.size() > served.size() && path[served.size()] != '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    size_t at = served.size();
    while (at < path.size()) {
        const size_t next = std::min(path.find('/', at + 1), path.size());
        if (path.compare(at, next - at, "/..") == 0) return false;
        at = next;
    }
    return true;
}

// Whether the command would act only inside the served folder, reading the
// arguments as the commands do.
bool stays_inside(const std::string& command, const veskjson::element& args) {
    if (command == "list") {
        const veskjson::element* n = args.find("n");
        std::string path;
        return n && n->get_string(path) && inside(path);
    }
    if (command == "mv" || command == "mkdir" || command == "rm" || command == "send_dest") {
        const veskjson::element* files = args.find("files");
        if (!files || !files->array_ptr()) return true;  // refused before any path is used
        for (const auto& item : *files->array_ptr()) {
            std::string path;
            if (item.get_string(path) && !inside(path)) return false;
        }
    }
    return true;
}

// A response as this side writes it; false when it does not read back.
bool well_formed_response(netbuf p, unsigned long long& id) {
    try {
        std::string text;
        pelk::netbuf_pop_uint64(p, id);
        pelk::netbuf_pop_string(p, text);
        if (text.empty()) {
            veskjson::element result;
            result.pop(p, false);
        }
        return p.size() == 0;
    } catch (...) {
        return false;
    }
}

// What the desktop lookup answers: no program is started.
std::string desktop_answer;  // written before the first input

struct environment {
    test_support::stand_in_host host{9, nullptr, nullptr};
    private_folder folder;
    environment() {
        pelk::set_log_filter(&drop_log_line);
        desktop_answer = (folder.dir.path() / "d").string();
        ft::detail::set_desktop_lookup_hook([] { return desktop_answer; });
        ft_test::manual_pool::install();
        plugin::set_host(&host);
        // Each input waits for its history's count before it ends: at once,
        // not the user interface's 200 ms later.
        ft_audit::set_count_delay_ms(0);
    }
};

// One channel's file manager over the stand-in host, with the settings the
// first byte chooses.
struct channel {
    test_support::stand_in_audit_sink sink;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    pelk::refc_obj<ft::transfer_session> ts;
    pelk::refc_obj<ft_file::file_ops> ops;
    // The user's answers to the dialogs, given by settle on this thread
    // (never the one that showed the dialog), as the host's would be.
    struct dialog {
        const pelk_abi::value_receiver* table;
        void* receiver;
    };
    std::vector<dialog> open;
    std::optional<veskjson::element> answer;  // none: the dialog fails

    explicit channel(uint8_t settings) {
        // A key of its own, so that no earlier input's audit records are
        // kept beside this one's or read back by "audit.history".
        static uint64_t inputs = 0;
        session.session_key_text = "fuzz-" + std::to_string(++inputs);
        session.client = (settings & 0x80) ? 1 : 0;
        session.audit = &sink;
        auto& node = session.root.child_node("file_transfer");
        if (settings & 0x01) node.child_node("").write_text(ft_common::keys::list, "true");
        if (settings & 0x08) node.write_text(ft_common::keys::skip_permission_check, "true");
        if (settings & 0x20) node.write_text(ft_common::keys::permission_send, "true");
        if (settings & 0x10)
            node.write_text(ft_common::keys::files_managed_remotely, (settings & 0x20) ? "true" : "false");
        static const char* const actions[] = {"yes", "no", "", "later"};
        const int choice = (settings >> 1) & 3;
        if (choice != 2) answer = test_support::dialog_responder::action_answer(actions[choice]);
        session.root.on_call = [this](const test_support::state_tree_node::named_call&,
                                      const pelk_abi::value_receiver* table, void* receiver) {
            open.push_back({table, table->clone(receiver)});
        };
        ts = pelk::refc_obj<ft::transfer_session>(new ft::transfer_session(&session, &socket));
        ts->apply_permissions();
        ts->has_rpc = true;
        ts->has_rpc_v2 = (settings & 0x40) != 0;
        ops = ft_file::alloc_file_ops(ts, ft_common::create_v4(ts));
    }

    // Drops the harness's references and waits until the plug-in holds none
    // of the host's objects: a timer thread may still be writing through
    // them (the audit history's count), and the stand-ins go with this.
    void let_go() {
        ops.reset();
        ts.reset();
        auto& node = session.root.child_node("file_transfer");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            settle();
            if (session.refs.load() == 0 && socket.refs.load() == 0 && session.root.refs.load() == 0 &&
                node.refs.load() == 0)
                return;
            check(std::chrono::steady_clock::now() < limit);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Runs the pool and the user's answers until both are quiet.
    void settle() {
        for (;;) {
            size_t ran = ft_test::manual_pool::get().drain();
            for (const dialog& d : std::exchange(open, {})) {
                if (answer)
                    d.table->deliver(d.receiver, &plugin::element_reader_table, &*answer);
                else
                    d.table->fail(d.receiver, "dialog failed");
                d.table->release(d.receiver);
                ++ran;
            }
            if (ran == 0) return;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static environment env;
    if (size == 0) return 0;
    env.folder.reset();
    env.host.translated.clear();  // the stand-in's record of translations would grow with every input

    std::multiset<unsigned long long> requested;  // ids of the peer's requests
    std::vector<pelk::fut<veskjson::element>> asked;
    {
        channel c(data[0]);
        auto& node = c.session.root.child_node("file_transfer");
        size_t at = 1;
        while (at + 3 <= size) {
            const uint8_t op = data[at];
            const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
            const std::string chunk(reinterpret_cast<const char*>(data) + at + 3, length);
            at += 3 + length;
            if (op & 1) {
                const std::string name = host_requests[(op >> 1) % std::size(host_requests)];
                const veskjson::element argument = fuzz_plugin_harness::argument_of(chunk);
                if (!stays_inside(name, argument)) continue;
                asked.push_back(node.request(name, argument));
            } else {
                // What the handler should make of it, read independently.
                std::optional<unsigned long long> id;
                try {
                    netbuf p(chunk);
                    std::string marker, command;
                    pelk::netbuf_pop_string(p, marker);
                    if (marker == "req") {
                        unsigned long long value = 0;
                        pelk::netbuf_pop_uint64(p, value);
                        id = value;
                        veskjson::element args;
                        pelk::netbuf_pop_string(p, command);
                        args.pop(p, false);
                        if (!stays_inside(command, args)) continue;
                    }
                } catch (const pelk::exception&) {
                }
                netbuf packet(chunk);
                try {
                    c.ops->on_rpc(packet);
                } catch (const pelk::exception& e) {
                    check(codec_error(e));
                }
                if (id) requested.insert(*id);
            }
            c.settle();
        }

        // Each request of the peer answered once, with its id.
        std::multiset<unsigned long long> answered;
        for (const std::string& bytes : c.socket.sent()) {
            netbuf p(bytes);
            std::string field;
            try {
                pelk::netbuf_pop_string(p, field);
                if (field != "ioctl") continue;
                pelk::netbuf_pop_string(p, field);
                if (field != "rpc") continue;
                pelk::netbuf_pop_string(p, field);
            } catch (const pelk::exception&) {
                std::abort();
            }
            if (field != "res") continue;
            unsigned long long id = 0;
            check(well_formed_response(p, id));
            answered.insert(id);
        }
        check(answered == requested);

        c.ops->close();
        c.ts->detach();
        c.let_go();
    }
    // The audit records of this input's key, kept for the user interface,
    // go as the host's records do. The plug-in publishes a history's count a
    // moment after its records, and the timer holds the history (and the
    // channel's audit object) until then: the input ends once they are gone,
    // so that it frees what it allocated.
    check(test_support::eventually([] {
        ft_audit::clear_histories();
        return ft_audit::history_count() == 0 && ft::count_of(ft::counter::session) == 0 &&
               ft::count_of(ft::counter::transfer_impl) == 0;
    }));
    // A completed call holds a value or a failure, never half of one.
    for (const auto& call : asked) {
        check(!call.is_pending());
        try {
            (void)call.get();
        } catch (const pelk::exception&) {
        }
    }
    return 0;
}
