// The stand-in host as a program of its own: it loads one plug-in (the
// desktop's unless --session names another) with one session and one socket, carries that socket's
// traffic over a link to another such process, and does what its control
// channel asks. Two of them, one sharing and one viewing, make a session
// between two hosts.
//
//   stand_in_host_process --plugin PATH [--session NAME] [--name NAME]
//                         [--display :N] [--client] [--no-records]
//                         [--flag NAME=true|false]... [--keep-audit]
//                         [--root-dialogs]
//
// --keep-audit keeps the audit reports for "audit" (otherwise they are
// only counted); --root-dialogs has "dialog" and "answer" serve the calls
// on the session's own node too (where the file manager asks its user).
//
// --no-records keeps nothing of what the plug-in does beyond counts and the
// state values themselves (no state calls, watch calls, broadcasts, setting
// writes or dialog calls; log lines only until they are echoed, so "log"
// and "wait_log" see only lines not yet written out): a long run then
// measures the plug-in's own memory.
//
// --session names the session plug-in that "open" makes ("desktop" when not
// given); its node under the session's own node is where dialogs are asked.
//
// Descriptor 3 is the control channel, 4 the link (both stream sockets,
// framed by host_link.h). Each request is answered by {"ok", ...} or
// {"error", text}:
//
//   set NODE KEY JSON      write a value (null removes it); NODE is a
//                          "/"-separated path of child nodes under the
//                          session's own node ("" for that node); empty
//                          parts are children without a name ("/" is that
//                          node's, "x/" is x's), a leading "/" is optional
//   get NODE KEY           the value as JSON, "" when absent
//   call NODE NAME JSON MS ask the callbacks under the name, as the host's
//                          user interface does; the answer as JSON
//   wait NODE KEY VALUE MS until the key's text (or JSON) is the value
//   wait_log TEXT MS       until a log line contains the text
//   log                    every log line so far
//   open VERSION           make the session's plug-in and its socket for a
//                          peer of that protocol version
//   connect                the socket is connected; link traffic flows
//   peer_data BYTES        sends the bytes to the peer as the socket's data,
//                          as a peer plug-in of another kind would
//   probe NAME [N...]      call a probe export: without numbers a void
//                          function, else int64_t of as many int64_t
//   frame [X Y W H]        the newest image with input: width, height,
//                          presents, then its 0xAARRGGBB words (of the
//                          rectangle only, rows of W, when given)
//   pointer X Y MASK       input into that image, as the viewer's window
//   key KEY KIND_DOWN        gives it
//   focus 1|0              that image's window is shown and focused (or not)
//   dialog ACTION          answers the oldest open host dialog, else the
//                          next one ("fail" fails it); dialogs are answered
//                          on a thread of their own
//   answer NAME JSON       from now on every dialog named NAME ("" for any
//                          other; the rest fail) that nothing scripted gets
//                          this answer
//   leave NAME             from now on dialogs named NAME that nothing
//                          scripted stay open, whatever "answer" gives
//   dialogs                the dialogs asked so far, "name:text" each
//   when_set KEY [NAME JSON]...
//                          from now on, the moment any node's KEY is
//                          written, asks that node's callbacks each NAME
//                          with its JSON, in order, on the writing thread
//                          (answers not awaited); without pairs, no more
//   counters               pairs of counter name and value
//   audit                  the audit records kept (--keep-audit), one a
//                          field: "key=value" lines of its fields
//   traffic                link messages sent (data, forwarded), then
//                          received (data, forwarded), then bytes of the
//                          socket's data sent and received
//   drop_released NODE     forgets the node's children that nothing holds
//                          any more (the nodes of cleared transfers)
//   heap                   bytes the allocator has handed out and not had
//                          back (what is in use, not what it keeps free)
//   close                  the socket and the plug-in session close
//   exit                   ends the process at once
//
// When the link ends the socket is told it closed, as a host does when the
// connection drops; when the control channel ends the process ends.

#include "KAVU/input_event_ifc.h"
#include "pelk/clock.h"
#include "pelk/netbuf.h"
#include "plugins/common/host_values.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/flag_profile.h"
#include "tests/support/host_link.h"
#include "tests/support/memory_image_frame.h"
#include "tests/support/sanitized.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <malloc.h>
#include <sys/prctl.h>
#include <thread>

#ifdef REMOTE_ADDRESS_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using test_support::host_link::message;

constexpr int control_fd = 3;
constexpr int link_fd = 4;

struct options {
    std::string plugin, session = "desktop", name, display;
    bool client = false;
    bool keep_audit = false;
    bool root_dialogs = false;
    bool keep_records = true;
    std::map<std::string, std::string> flags;
};

int64_t number(const std::string& text) { return std::stoll(text); }

class host_process {
public:
    explicit host_process(const options& o) : flags_(false, o.flags), host_(9, table_.get(), &flags_.registry) {
        test_support::fill_recording_hooks(table_);
        test_support::share_netbuf_table(table_);
        test_support::serve_timers(table_, &pelk::tick_ms);
        test_support::serve_pool(table_);
        session_.name = o.name;
        session_.client = o.client ? 1 : 0;
        // A long session sends and reports much; only counts are kept.
        session_.keep_data = false;
        socket_.keep = false;
        audit_.keep = o.keep_audit;
        host_.keep_translated = false;
        {
            std::lock_guard l(test_support::calls().mutex);
            test_support::calls().keep_copy_log_lines = false;
        }
        keep_log_lines_ = o.keep_records;
        test_support::state_tree_node::keep_records = o.keep_records;
        session_.root.child_node(o.session);
        session_name_ = o.session;
        // The file-transfer plug-in reports its transfers to the host's audit.
        if (o.session != "desktop") session_.audit = &audit_;
        session_.on_create_image = [this](const std::string& name, int32_t w, int32_t h,
                                          kavu::input_event_ifc* input) -> pelk_abi::image_frame_ifc* {
            auto frame = pelk::make_refc<kavu_test::shared_image_frame>(w, h);
            std::lock_guard l(mutex_);
            if (input) input->add_ref();
            images_.push_back({name, frame, input});
            return frame.get();
        };
        socket_.on_send = [this](void* handle) { to_peer("d", handle); };
        session_.on_forward = [this](void* handle) { to_peer("f", handle); };
        dialogs_.attach(session_.root.child_node(o.session));
        if (o.root_dialogs) dialogs_.attach(session_.root);
        library_ = test_support::open_plugin(o.plugin);
        if (test_support::load_plugin(library_, &host_) != 0) throw std::runtime_error("the plug-in did not load");
    }

    void serve() {
        // These end with the process.
        std::thread([this] { read_link(); }).detach();
        std::thread([this] { echo_log(); }).detach();
        for (;;) {
            auto request = test_support::host_link::read_message(control_fd);
            if (!request || request->empty()) break;
            message answer;
            try {
                answer = handle(*request);
                answer.insert(answer.begin(), "ok");
            } catch (const std::exception& e) {
                answer = {"error", e.what()};
            }
            if ((*request)[0] == "exit") finish(answer);
            if (!test_support::host_link::send_message(control_fd, answer)) break;
        }
        finish({});
    }

private:
    struct image {
        std::string name;
        pelk::refc_obj<kavu_test::shared_image_frame> frame;
        kavu::input_event_ifc* input;  // referenced; null for images without input
    };

    // Ends without running destructors: the plug-in's threads may still be
    // at work, and the host's stand-ins are process-wide. _Exit skips the
    // leak check a sanitized build runs at exit, so it runs here.
    [[noreturn]] void finish(const message& answer) {
        print_log();
#ifdef REMOTE_ADDRESS_SANITIZED
        const int leaked = __lsan_do_recoverable_leak_check();
#else
        const int leaked = 0;
#endif
        if (!answer.empty()) (void)test_support::host_link::send_message(control_fd, answer);
        std::_Exit(leaked ? 23 : 0);
    }

    // The log goes to our output as it comes, so a host that hangs or is
    // killed leaves it too.
    void print_log() {
        std::lock_guard l(test_support::calls().mutex);
        auto& lines = test_support::calls().log_lines;
        for (; printed_ < lines.size(); ++printed_) std::cout << lines[printed_] << '\n';
        std::cout.flush();
        if (!keep_log_lines_) {
            lines.clear();
            lines.shrink_to_fit();
            printed_ = 0;
        }
    }
    void echo_log() {
        for (;;) {
            print_log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The netbuf's pieces go out as they are, without a copy.
    void to_peer(const char* kind, void* handle) {
        const netbuf bytes(handle, true);
        std::vector<std::vector<std::pair<const char*, size_t>>> parts{{{kind, 1}}, {}};
        for (netbuf::chunk_iterator it(bytes); it.valid(); it.next()) {
            const char* data = nullptr;
            int32_t length = 0;
            it.get(data, length);
            parts[1].emplace_back(data, static_cast<size_t>(length));
        }
        std::lock_guard l(link_write_mutex_);
        if (!test_support::host_link::send_pieces(link_fd, parts)) return;
        ++sent_[kind[0] == 'd' ? 0 : 1];
        if (kind[0] == 'd') sent_data_bytes_ += bytes.size();
    }

    static void deliver(plugin_abi::socket_sink* sink, message& m) {
        if (m.size() != 2 || !sink) return;
        if (m[0] == "d") {
            netbuf bytes(std::move(m[1]));
            sink->data(bytes.handle());
        } else if (m[0] == "f") {
            netbuf command = test_support::stand_in_session::peer_command(m[1]);
            sink->forwarded(command.handle());
        }
    }

    // The host's receive thread: reads the link and hands each message to
    // the socket as it comes, as a host does, with no thread between. What
    // arrives before the socket is connected waits for "connect", which
    // delivers it; a link that ended closes the socket. A delivery holds
    // its own reference, not the lock: a socket that keeps the thread (it
    // paces the peer) can still be closed from the host's other threads.
    void read_link() {
        test_support::host_link::frame_reader reader(link_fd);
        while (auto m = reader.next()) {
            if (m->size() == 2) {
                std::lock_guard l(counts_mutex_);
                ++received_[(*m)[0] == "d" ? 0 : 1];
                if ((*m)[0] == "d") received_data_bytes_ += static_cast<int64_t>((*m)[1].size());
            }
            plugin_abi::socket_sink* sink = nullptr;
            {
                std::lock_guard l(deliver_mutex_);
                if (!connected_) {
                    inbox_.push_back(std::move(*m));
                    continue;
                }
                sink = sink_;
                if (sink) sink->add_ref();
            }
            if (!sink) continue;
            deliver(sink, *m);
            sink->release();
        }
        std::lock_guard l(deliver_mutex_);
        link_down_ = true;
        if (connected_) close_socket();
    }

    // Under deliver_mutex_.
    void close_socket() {
        if (!sink_) return;
        sink_->closed();
        sink_->release();
        sink_ = nullptr;
    }

    test_support::state_tree_node& node(const std::string& path) {
        test_support::state_tree_node* n = &session_.root;
        if (path.empty()) return *n;
        // Children without a name (where the file-transfer plug-in keeps its
        // callbacks and reads the session's settings) are empty parts.
        for (size_t start = path[0] == '/' ? 1 : 0;;) {
            const size_t end = path.find('/', start);
            const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The unnamed ones are made on first use, as the host does.
            if (!part.empty() && !n->has_child(part)) throw std::runtime_error("no node " + path);
            n = &n->child_node(part);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return *n;
    }

    static veskjson::element parse(const std::string& json) {
        veskjson::element e;
        if (!json.empty()) e.parse(json);
        return e;
    }

    static std::string json_at(test_support::state_tree_node& n, const std::string& key) {
        veskjson::element e;
        return n.read(key, e) ? e.to_javascript_string() : std::string();
    }

    static bool poll_until(int64_t ms, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    image newest_input_image() {
        std::lock_guard l(mutex_);
        for (auto it = images_.rbegin(); it != images_.rend(); ++it)
            if (it->input) return *it;
        throw std::runtime_error("no image with input");
    }

    static void need(const message& m, size_t n) {
        if (m.size() < n) throw std::runtime_error("too few fields for " + m[0]);
    }

    message handle(const message& m) {
        const std::string& what = m[0];
        if (what == "set") {
            need(m, 4);
            node(m[1]).write(m[2], parse(m[3]));
            return {};
        }
        if (what == "get") {
            need(m, 3);
            return {json_at(node(m[1]), m[2])};
        }
        if (what == "call") {
            need(m, 5);
            auto answer = node(m[1]).request(m[2], parse(m[3]));
            // Throws the failure, or a time-out.
            return {answer.wait(number(m[4]), true).to_javascript_string()};
        }
        if (what == "wait") {
            need(m, 5);
            // The node may come later too.
            std::string now = "absent";
            auto reached = [&] {
                try {
                    auto& n = node(m[1]);
                    now = json_at(n, m[2]);
                    return n.text(m[2]) == m[3] || now == m[3];
                } catch (const std::runtime_error&) {
                    return false;
                }
            };
            if (!poll_until(number(m[4]), reached)) throw std::runtime_error("timeout; " + m[2] + " is " + now);
            return {};
        }
        if (what == "wait_log") {
            need(m, 3);
            auto seen = [&] {
                std::lock_guard l(test_support::calls().mutex);
                for (const auto& line : test_support::calls().log_lines)
                    if (line.find(m[1]) != std::string::npos) return true;
                return false;
            };
            if (!poll_until(number(m[2]), seen)) throw std::runtime_error("timeout waiting for log " + m[1]);
            return {};
        }
        if (what == "log") {
            std::lock_guard l(test_support::calls().mutex);
            return test_support::calls().log_lines;
        }
        if (what == "open") {
            need(m, 2);
            auto it = host_.session_plugins.find(session_name_);
            if (it == host_.session_plugins.end()) throw std::runtime_error("no " + session_name_ + " plug-in");
            plugin_ = it->second.factory(&session_);
            if (!plugin_) throw std::runtime_error("no session plug-in");
            plugin_->add_ref();
            plugin_->set_remote_protocol_version(static_cast<int32_t>(number(m[1])));
            auto* sink = plugin_->new_socket(&socket_);
            if (!sink) throw std::runtime_error("no socket");
            sink->add_ref();
            std::lock_guard l(deliver_mutex_);
            sink_ = sink;
            return {};
        }
        if (what == "connect") {
            std::lock_guard l(deliver_mutex_);
            if (!sink_) throw std::runtime_error("no socket");
            sink_->connected();
            connected_ = true;
            for (auto& held : inbox_) deliver(sink_, held);
            inbox_.clear();
            if (link_down_) close_socket();
            return {};
        }
        if (what == "peer_data") {
            need(m, 2);
            netbuf bytes(m[1]);
            to_peer("d", bytes.handle());
            return {};
        }
        if (what == "probe") {
            need(m, 2);
            void* fn = ::dlsym(library_, m[1].c_str());
            if (!fn) throw std::runtime_error("no probe " + m[1]);
            std::vector<int64_t> a;
            for (size_t i = 2; i < m.size(); ++i) a.push_back(number(m[i]));
            using f0 = int64_t (*)();
            using f1 = int64_t (*)(int64_t);
            using f2 = int64_t (*)(int64_t, int64_t);
            using f3 = int64_t (*)(int64_t, int64_t, int64_t);
            using f5 = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t);
            switch (a.size()) {
            case 0: reinterpret_cast<void (*)()>(fn)(); return {};
            case 1: return {std::to_string(reinterpret_cast<f1>(fn)(a[0]))};
            case 2: return {std::to_string(reinterpret_cast<f2>(fn)(a[0], a[1]))};
            case 3: return {std::to_string(reinterpret_cast<f3>(fn)(a[0], a[1], a[2]))};
            case 5: return {std::to_string(reinterpret_cast<f5>(fn)(a[0], a[1], a[2], a[3], a[4]))};
            default: (void)sizeof(f0); throw std::runtime_error("unsupported probe arguments");
            }
        }
        if (what == "frame") {
            const image i = newest_input_image();
            const int32_t fw = i.frame->width(), fh = i.frame->height();
            // A part only, cut to the image, when asked.
            int32_t x = 0, y = 0, w = fw, h = fh;
            if (m.size() >= 5) {
                x = std::clamp<int32_t>(static_cast<int32_t>(number(m[1])), 0, fw);
                y = std::clamp<int32_t>(static_cast<int32_t>(number(m[2])), 0, fh);
                w = std::clamp<int32_t>(static_cast<int32_t>(number(m[3])), 0, fw - x);
                h = std::clamp<int32_t>(static_cast<int32_t>(number(m[4])), 0, fh - y);
            }
            // Only the rectangle is copied: a viewer polled for a small area
            // must not pay for the whole image each time.
            std::string words(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, '\0');
            if (!words.empty()) i.frame->read({x, y, w, h}, reinterpret_cast<uint8_t*>(words.data()), w * 4);
            return {std::to_string(fw), std::to_string(fh), std::to_string(i.frame->presented_count()), words};
        }
        if (what == "pointer") {
            need(m, 4);
            const pelk_abi::Point p{static_cast<int32_t>(number(m[1])), static_cast<int32_t>(number(m[2]))};
            newest_input_image().input->pointer(&p, static_cast<int32_t>(number(m[3])));
            return {};
        }
        if (what == "key") {
            need(m, 3);
            newest_input_image().input->key(static_cast<uint32_t>(number(m[1])), static_cast<uint32_t>(number(m[2])));
            return {};
        }
        if (what == "focus") {
            need(m, 2);
            // As the viewer's window shown and focused (or not).
            const bool on = m[1] == "1";
            auto* input = newest_input_image().input;
            input->visible(on);
            input->focus(on);
            return {};
        }
        if (what == "dialog") {
            need(m, 2);
            // An open dialog is answered now, else the next one will be.
            const bool fail = m[1] == "fail";
            if (!dialogs_.answer(m[1], fail)) {
                if (fail)
                    dialogs_.script_failure("");
                else
                    dialogs_.script_action("", m[1]);
            }
            return {};
        }
        if (what == "answer") {
            need(m, 3);
            std::lock_guard l(mutex_);
            standing_answers_[m[1]] = parse(m[2]);
            auto answers = standing_answers_;
            dialogs_.answer_all_with([answers](const test_support::dialog_responder::call& c)
                                         -> std::optional<veskjson::element> {
                auto it = answers.find(c.name);
                if (it == answers.end()) it = answers.find("");
                if (it == answers.end()) return std::nullopt;
                return it->second;
            });
            return {};
        }
        if (what == "leave") {
            need(m, 2);
            dialogs_.leave_open(m[1]);
            return {};
        }
        if (what == "dialogs") return dialogs_.texts();
        if (what == "when_set") {
            need(m, 2);
            if (m.size() == 2) {
                test_support::state_tree_node::set_write_hook({});
                return {};
            }
            std::vector<std::pair<std::string, veskjson::element>> requests;
            for (size_t i = 2; i + 1 < m.size(); i += 2) requests.emplace_back(m[i], parse(m[i + 1]));
            test_support::state_tree_node::set_write_hook(
                [key = m[1], requests](test_support::state_tree_node& n, const std::string& written) {
                    if (written != key) return;
                    for (const auto& [name, argument] : requests) (void)n.request(name, argument);
                });
            return {};
        }
        if (what == "counters") {
            message out;
            for (const auto& [name, value] : host_.counters) {
                out.push_back(name);
                out.push_back(std::to_string(host_.counter(name)));
            }
            return out;
        }
        if (what == "audit") {
            message out;
            for (const auto& r : audit_.reports()) {
                if (r.kind != 2) continue;
                std::string lines;
                for (const auto& [k, v] : r.fields) lines += k + "=" + v + "\n";
                out.push_back(lines);
            }
            return out;
        }
        if (what == "traffic") {
            std::scoped_lock l(link_write_mutex_, counts_mutex_);
            return {std::to_string(sent_[0]), std::to_string(sent_[1]), std::to_string(received_[0]),
                    std::to_string(received_[1]), std::to_string(sent_data_bytes_),
                    std::to_string(received_data_bytes_)};
        }
        if (what == "heap") {
            const struct mallinfo2 heap = ::mallinfo2();
            return {std::to_string(heap.uordblks + heap.hblkhd)};
        }
        if (what == "drop_released") {
            need(m, 2);
            node(m[1]).drop_released_children();
            return {};
        }
        if (what == "close") {
            {
                std::lock_guard l(deliver_mutex_);
                close_socket();
            }
            if (plugin_) {
                plugin_->close();
                plugin_->release();
                plugin_ = nullptr;
            }
            std::lock_guard l(mutex_);
            for (auto& i : images_)
                if (auto* input = std::exchange(i.input, nullptr)) input->release();
            return {};
        }
        if (what == "exit") return {};
        throw std::runtime_error("unknown request " + what);
    }

    test_support::runtime_table table_{24};
    test_support::flag_registry flags_;
    test_support::stand_in_host host_;
    test_support::stand_in_session session_;
    test_support::stand_in_socket socket_;
    test_support::stand_in_audit_sink audit_;
    std::string session_name_;
    test_support::dialog_responder dialogs_;
    void* library_ = nullptr;
    plugin_abi::session_plugin_ifc* plugin_ = nullptr;  // control thread

    std::mutex link_write_mutex_;
    int64_t sent_[2] = {0, 0};         // guarded by link_write_mutex_; data, forwarded
    int64_t sent_data_bytes_ = 0;      // guarded by link_write_mutex_
    std::mutex counts_mutex_;
    int64_t received_[2] = {0, 0};     // guarded by counts_mutex_; data, forwarded
    int64_t received_data_bytes_ = 0;  // guarded by counts_mutex_
    std::mutex deliver_mutex_;
    plugin_abi::socket_sink* sink_ = nullptr;  // guarded by deliver_mutex_; referenced
    std::deque<message> inbox_;  // guarded by deliver_mutex_; what came before "connect"
    bool connected_ = false;     // guarded by deliver_mutex_
    bool link_down_ = false;     // guarded by deliver_mutex_
    size_t printed_ = 0;         // guarded by calls().mutex
    bool keep_log_lines_ = true;  // set before the threads start

    std::mutex mutex_;
    std::vector<image> images_;  // guarded by mutex_
    std::map<std::string, veskjson::element> standing_answers_;  // guarded by mutex_
};

} // namespace

int main(int argc, char** argv) {
    // The test that started us may die; so do we then.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Freed link buffers stay with the allocator instead of going back to
    // the system after every burst, as a long-running host's allocator is
    // set up; otherwise each packet costs fresh pages.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::signal(SIGPIPE, SIG_IGN);
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << '\n';
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--plugin") {
            o.plugin = value();
        } else if (a == "--session") {
            o.session = value();
        } else if (a == "--name") {
            o.name = value();
        } else if (a == "--display") {
            o.display = value();
        } else if (a == "--client") {
            o.client = true;
        } else if (a == "--keep-audit") {
            o.keep_audit = true;
        } else if (a == "--root-dialogs") {
            o.root_dialogs = true;
        } else if (a == "--no-records") {
            o.keep_records = false;
        } else if (a == "--flag") {
            const std::string f = value();
            const size_t eq = f.rfind('=');
            if (eq == std::string::npos) {
                std::cerr << "--flag wants NAME=VALUE\n";
                return 2;
            }
            o.flags[f.substr(0, eq)] = f.substr(eq + 1);
        } else {
            std::cerr << "unknown argument " << a << '\n';
            return 2;
        }
    }
    if (o.plugin.empty()) {
        std::cerr << "--plugin is required\n";
        return 2;
    }
    // The plug-in's X11 driver finds its server here.
    if (!o.display.empty()) ::setenv("DISPLAY", o.display.c_str(), 1);
    try {
        host_process host(o);
        host.serve();
    } catch (const std::exception& e) {
        std::cerr << "stand-in host: " << e.what() << '\n';
        return 1;
    }
}
