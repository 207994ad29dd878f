// What one end of the agent channel reads from its peer, as a stream of
// frames.
//
// Input: a selector byte, then the stream. An even selector feeds the
// service's connection handler through a real socket (two runs, ids "1" and
// "2", wait for events); an odd one feeds the agent's frame handler with a
// starter that only records. The service must end every run exactly once
// (stopped or error, and nothing after it) and leave the agent unregistered.

#include "KAVU_daemon/agent_service.h"
#include "KAVU_daemon/agent_side.h"
#include "pelk/exception.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "tests/support/flag_profile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const bool flags_installed = test_support::install_flag_profile(true);

void require(bool ok) {
    if (!ok) std::abort();
}

// Checks that events end with exactly one final one.
class final_once final : public daemon_impl::os_proc_cb {
public:
    void starting() override { not_after_end(); }
    void session(const std::string&) override { not_after_end(); }
    void started(uint64_t) override { not_after_end(); }
    void output(const std::string&) override { not_after_end(); }
    void stopped(int32_t) override { end(); }
    void error(const char* text) override {
        require(text != nullptr);
        end();
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void not_after_end() {
        std::lock_guard lock(mutex_);
        require(!ended_);
    }
    void end() {
        std::lock_guard lock(mutex_);
        require(!ended_);
        ended_ = true;
    }
    std::mutex mutex_;
    bool ended_ = false;
};

void feed_service(const uint8_t* data, size_t size) {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // The whole stream fits the socket's buffer: the handler reads after the write.
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::write(fds[1], data + at, size - at);
        require(n > 0);
        at += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    pelk::refc_obj<daemon_impl::agent_connection> c(new daemon_impl::agent_connection("fz", fds[0], "fz"));
    pelk::refc_obj<final_once> one(new final_once), two(new final_once);
    c->add_run("1", one);
    c->add_run("2", two);
    c->serve();
    require(one->ended() && two->ended());
    require(!c->find_run("1") && !c->find_run("2"));
    require(!daemon_impl::agent_registry::get().find_agent("fz"));
    ::close(fds[1]);
}

class null_ctrl final : public daemon_impl::os_proc_ctrl {
public:
    void terminate() override {}
};

class recording_agent final : public daemon_impl::proxy_agent {
public:
    pelk::refc_obj<daemon_impl::os_proc_ctrl> start(pelk::refc_obj<daemon_impl::os_proc_cb> cb,
                                                    const daemon_impl::environment&, const std::string& program,
                                                    const std::vector<std::string>&) override {
        require(static_cast<bool>(cb));
        cb->starting();
        if (program.size() % 2 == 1) cb->stopped(0);  // some runs end before start returns
        return pelk::refc_obj<daemon_impl::os_proc_ctrl>(new null_ctrl);
    }
    void send_callback(netbuf&) override {}
};

struct stream {
    const uint8_t* data;
    size_t size;
    size_t at;
};

ssize_t read_stream(void* context, void* buffer, size_t size) {
    auto* s = static_cast<stream*>(context);
    const size_t n = std::min(size, s->size - s->at);
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<ssize_t>(n);
}

void feed_agent(const uint8_t* data, size_t size) {
    pelk::refc_obj<recording_agent> agent(new recording_agent);
    stream s{data, size, 0};
    std::string frame;
    while (pelk::read_ipc_frame(&read_stream, &s, frame)) {
        netbuf packet(frame);
        try {
            agent->received(packet);
        } catch (const pelk::exception&) {
            break;  // "stopping agent" or a malformed packet ends the conversation
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    require(flags_installed);
    pelk::log_switch = false;
    if (size == 0 || size > 65536) return 0;
    if (data[0] % 2 == 0)
        feed_service(data + 1, size - 1);
    else
        feed_agent(data + 1, size - 1);
    return 0;
}
