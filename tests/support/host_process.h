#pragma once
// The test's end of a stand-in host process (stand_in_host_process.cpp): it
// starts the program with its control channel and its end of a link, asks it
// requests and reads the answers. A host that dies or stops answering makes
// every request fail with a reason; nothing waits longer than the request's
// limit.

#include "tests/support/child_process.h"
#include "tests/support/host_link.h"
#include "tests/support/sanitized.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_support {

// Text as a JSON string for a request (paths and names: no control
// characters to escape).
inline std::string json_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The two ends of a link between two host processes.
struct host_link_pair {
    host_link_pair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
        // Room for a few hundred packets in flight, as a network link's
        // buffers give, so a sender does not stop at every packet; without
        // the rights for more, the system's default.
        for (int fd : {a, b}) {
            const int size = 4 << 20;
            if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }
    host_link_pair(const host_link_pair&) = delete;
    host_link_pair& operator=(const host_link_pair&) = delete;
    ~host_link_pair() { close(); }
    // Once both processes have their ends: only they hold the link then, so
    // one's end is the other's end of stream.
    void close() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        a = b = -1;
    }
    int a = -1, b = -1;
};

class host_process {
public:
    struct answer {
        bool ok = false;
        std::vector<std::string> fields;
        std::string error;  // when not ok
        std::string field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
    };

    // args: the program's own (see stand_in_host_process.cpp); link_end: this
    // host's end of a host_link_pair; its output goes to out_path.
    host_process(const std::string& program, const std::vector<std::string>& args, int link_end,
                 const std::string& out_path)
        : out_path_(out_path) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        control_ = fds[0];
        // Above the numbers the child gets them under, so no move overwrites another.
        const int theirs = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
        const int link = ::fcntl(link_end, F_DUPFD_CLOEXEC, 100);
        ::close(fds[1]);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        if (theirs >= 0 && link >= 0) child_ = std::make_unique<child_process>(argv, out_path, std::vector<int>{theirs, link});
        if (theirs >= 0) ::close(theirs);
        if (link >= 0) ::close(link);
    }
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;
    ~host_process() {
#ifdef REMOTE_ADDRESS_SANITIZED
        // A host asked to end runs the leak check; one that does not answer
        // is killed, as everywhere else.
        if (!gone_ && started() && !ask({"exit"}, std::chrono::seconds(10)).ok) ::kill(pid(), SIGKILL);
#endif
        if (control_ >= 0) ::close(control_);
    }

    bool started() const { return child_ && child_->started(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // The request's answer; a dead or silent host fails it (and every later
    // one).
    answer ask(const std::vector<std::string>& request,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        answer a;
        if (gone_ || !started()) {
            a.error = "the host process is gone";
            return a;
        }
        if (!host_link::send_message(control_, request)) {
            gone_ = true;
            a.error = "the host process is gone (" + request[0] + ")";
            return a;
        }
        auto m = host_link::read_message(control_, std::chrono::steady_clock::now() + limit);
        if (!m || m->empty()) {
            gone_ = true;
            a.error = "no answer to " + request[0] + " (the host process died or hangs)";
            return a;
        }
        a.ok = (*m)[0] == "ok";
        a.fields.assign(m->begin() + 1, m->end());
        if (!a.ok) a.error = a.field(0);
        return a;
    }

    // The host's own waits end before ours.
    answer wait(const std::string& node, const std::string& key, const std::string& value, int ms = 20000) {
        return ask({"wait", node, key, value, std::to_string(ms)}, std::chrono::milliseconds(ms + 5000));
    }
    answer wait_log(const std::string& text, int ms = 20000) {
        return ask({"wait_log", text, std::to_string(ms)}, std::chrono::milliseconds(ms + 5000));
    }
    answer call(const std::string& node, const std::string& name, const std::string& json, int ms = 20000) {
        return ask({"call", node, name, json, std::to_string(ms)}, std::chrono::milliseconds(ms + 5000));
    }
    answer set(const std::string& node, const std::string& key, const std::string& json) {
        return ask({"set", node, key, json});
    }
    std::map<std::string, int> counters() {
        std::map<std::string, int> out;
        const answer a = ask({"counters"});
        for (size_t i = 0; i + 1 < a.fields.size(); i += 2) out[a.fields[i]] = std::stoi(a.fields[i + 1]);
        return out;
    }

    struct frame {
        int width = 0, height = 0;
        uint64_t presents = 0;
        std::vector<uint32_t> pixels;  // 0xAARRGGBB, rows of width
    };
    // Empty pixels when the host has no viewed image; with a rectangle only
    // its pixels (rows of its width, cut to the image).
    frame image(int x = 0, int y = 0, int w = -1, int h = -1) {
        frame f;
        std::vector<std::string> request{"frame"};
        if (w >= 0)
            for (int v : {x, y, w, h}) request.push_back(std::to_string(v));
        const answer a = ask(request);
        if (!a.ok || a.fields.size() != 4) return f;
        f.width = std::stoi(a.fields[0]);
        f.height = std::stoi(a.fields[1]);
        f.presents = std::stoull(a.fields[2]);
        f.pixels.resize(a.fields[3].size() / 4);
        if (!f.pixels.empty()) std::memcpy(f.pixels.data(), a.fields[3].data(), f.pixels.size() * 4);
        return f;
    }

    // The host's log lines (once it ended, what it printed).
    std::string log() {
        const answer a = gone_ ? answer{} : ask({"log"});
        if (a.ok) {
            std::string out;
            for (const auto& line : a.fields) out += line + "\n";
            return out;
        }
        std::ifstream in(out_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Ends the process now; its exit code (and, when asked, its resource use).
    int exit(struct rusage* usage = nullptr) {
        (void)ask({"exit"}, std::chrono::seconds(5));
        gone_ = true;
        return child_ ? child_->wait(usage) : -1;
    }

private:
    std::string out_path_;
    int control_ = -1;
    std::unique_ptr<child_process> child_;
    bool gone_ = false;
};

} // namespace test_support
