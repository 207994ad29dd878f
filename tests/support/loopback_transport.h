#pragma once
// In-memory byte pipes for joining codec objects in one process: what one
// side sends reaches the other side on the channel's own thread, in order,
// so an encoder and a decoder never call each other on their own threads.
// loopback_transport is the session layer's side over a channel; the
// encoder's and the decoder's transports add slots, which a test implements
// in a class derived from loopback_transport<their transport>.

#include "KAVU/stream_ifc.h"
#include "pelk/netbuf.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// One direction. Bytes sent before start() wait for it.
class loopback_channel {
public:
    using deliver_fn = std::function<void(netbuf& bytes)>;
    using closed_fn = std::function<void()>;

    loopback_channel() = default;
    loopback_channel(const loopback_channel&) = delete;
    loopback_channel& operator=(const loopback_channel&) = delete;
    // Stops delivering; what is still queued is dropped.
    ~loopback_channel() { stop(); }

    // deliver gets each piece, closed runs once after the last piece that
    // was sent before close().
    void start(deliver_fn deliver, closed_fn closed = {}) {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || stopped_) return;
        deliver_ = std::move(deliver);
        closed_ = std::move(closed);
        thread_ = std::thread([this] { run(); });
    }

    // Takes the bytes (bytes is empty afterwards); dropped after close().
    void send(netbuf& bytes) {
        netbuf piece;
        piece.swap(bytes);
        std::lock_guard lock(mutex_);
        if (closing_ || stopped_ || piece.empty()) return;
        bytes_sent_ += static_cast<uint64_t>(piece.size());
        ++pieces_sent_;
        queue_.push_back(std::move(piece));
        wake_.notify_all();
    }

    // Ends the stream: closed runs after what is queued.
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake_.notify_all();
    }

    // Stops the thread now and lets go of the callbacks (which may hold
    // references to the receiving object). Not from a callback.
    void stop() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            wake_.notify_all();
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
        deliver_fn d;
        closed_fn c;
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
            d.swap(deliver_);
            c.swap(closed_);
        }
    }

    // True once nothing is queued or being delivered, a close() included
    // (false on timeout).
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [this] {
            return stopped_ || (queue_.empty() && !busy_ && (!closing_ || closed_sent_));
        });
    }

    uint64_t bytes_sent() const {
        std::lock_guard lock(mutex_);
        return bytes_sent_;
    }
    uint64_t pieces_sent() const {
        std::lock_guard lock(mutex_);
        return pieces_sent_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty() || (closing_ && !closed_sent_); });
            if (stopped_) break;
            if (!queue_.empty()) {
                netbuf piece = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
                deliver_fn& deliver = deliver_;  // changed only by stop(), after this thread ends
                lock.unlock();
                if (deliver) deliver(piece);
                lock.lock();
                busy_ = false;
            } else {
                closed_sent_ = true;
                busy_ = true;
                closed_fn& closed = closed_;
                lock.unlock();
                if (closed) closed();
                lock.lock();
                busy_ = false;
            }
            if (queue_.empty()) idle_.notify_all();
        }
        busy_ = false;
        idle_.notify_all();
    }

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_, idle_;
    std::deque<netbuf> queue_;
    deliver_fn deliver_;
    closed_fn closed_;
    bool closing_ = false, closed_sent_ = false, stopped_ = false, busy_ = false;
    uint64_t bytes_sent_ = 0, pieces_sent_ = 0;
    std::thread thread_;
};

// Two channels: a_to_b carries what side a sends, b_to_a the answers.
struct loopback_pipe {
    std::shared_ptr<loopback_channel> a_to_b = std::make_shared<loopback_channel>();
    std::shared_ptr<loopback_channel> b_to_a = std::make_shared<loopback_channel>();

    // Both directions quiet at once: a delivery may make the other side
    // send, so both are checked until neither had anything to do.
    bool wait_idle(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const uint64_t before = a_to_b->pieces_sent() + b_to_a->pieces_sent();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !a_to_b->wait_idle(left) || !b_to_a->wait_idle(left)) return false;
            if (a_to_b->pieces_sent() + b_to_a->pieces_sent() == before) return true;
        }
    }
    void stop() {
        a_to_b->stop();
        b_to_a->stop();
    }
};

// The session layer's side for a codec object, over one outgoing channel.
// Base is kavu::transport_i or a codec's own transport interface, whose
// extra slots a derived class implements. Create with new and hold in a
// pelk::refc_obj.
template <class Base = kavu::transport_i>
class loopback_transport : public Base {
public:
    explicit loopback_transport(std::shared_ptr<loopback_channel> out, std::function<void()> on_closed = {})
        : out_(std::move(out)), on_closed_(std::move(on_closed)) {}

    void send(netbuf& bytes) override { out_->send(bytes); }
    void closed() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        out_->close();
        if (on_closed_) on_closed_();
    }
    void user_message(const std::string& text) override {
        std::lock_guard lock(mutex_);
        user_messages_.push_back(text);
    }

    bool was_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::vector<std::string> user_messages() const {
        std::lock_guard lock(mutex_);
        return user_messages_;
    }
    loopback_channel& channel() { return *out_; }

private:
    std::shared_ptr<loopback_channel> out_;
    std::function<void()> on_closed_;
    mutable std::mutex mutex_;  // guards closed_ and user_messages_
    bool closed_ = false;
    std::vector<std::string> user_messages_;
};

} // namespace test_support
