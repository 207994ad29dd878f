#pragma once
// One direction of two stand-in hosts' connection in one process: what one
// side's plug-in sends on its socket or forwards reaches the other side's
// socket in order, on this link's own thread (as a host's receive thread),
// never on the sender's.

#include "pelk/abi/session_plugin.h"
#include "pelk/netbuf.h"
#include "tests/support/stand_in_session.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace test_support {

class socket_link {
public:
    socket_link() : worker_([this] { run(); }) {}
    socket_link(const socket_link&) = delete;
    socket_link& operator=(const socket_link&) = delete;
    ~socket_link() {
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
    // Nothing is delivered before this: both sockets must exist.
    void open(plugin_abi::socket_sink* to) {
        {
            std::lock_guard l(mutex_);
            to_ = to;
        }
        wake_.notify_all();
    }
    // Drops what is queued and waits for a delivery under way.
    void close() {
        std::unique_lock l(mutex_);
        to_ = nullptr;
        queue_.clear();
        idle_.wait(l, [this] { return !busy_; });
    }
    // As the stand-in socket's on_send and the session's on_forward.
    void socket_data(void* handle) { push(netbuf(handle, true), false); }
    void forwarded(void* handle) {
        push(stand_in_session::peer_command(netbuf(handle, true).to_string()), true);
    }
    void push(netbuf packet, bool command) {
        {
            std::lock_guard l(mutex_);
            if (!command) {
                ++packets_;
                bytes_ += static_cast<uint64_t>(packet.size());
            }
            queue_.push_back({std::move(packet), command});
        }
        wake_.notify_all();
    }
    // Socket packets and their bytes so far (forwarded commands not counted).
    uint64_t packets() {
        std::lock_guard l(mutex_);
        return packets_;
    }
    uint64_t bytes() {
        std::lock_guard l(mutex_);
        return bytes_;
    }

private:
    void run() {
        std::unique_lock l(mutex_);
        for (;;) {
            wake_.wait(l, [this] { return stopping_ || (to_ && !queue_.empty()); });
            if (stopping_) return;
            auto item = std::move(queue_.front());
            queue_.pop_front();
            plugin_abi::socket_sink* to = to_;
            busy_ = true;
            l.unlock();
            if (item.second)
                to->forwarded(item.first.handle());
            else
                to->data(item.first.handle());
            l.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::pair<netbuf, bool>> queue_;  // guarded by mutex_
    plugin_abi::socket_sink* to_ = nullptr;      // guarded by mutex_
    uint64_t packets_ = 0, bytes_ = 0;           // guarded by mutex_
    bool busy_ = false;                          // guarded by mutex_
    bool stopping_ = false;                      // guarded by mutex_
    std::thread worker_;                         // last: starts after the members it uses
};

} // namespace test_support
