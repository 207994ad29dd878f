#pragma once
// A link with a round trip: it carries two stream sockets' bytes to each
// other, each piece handed on a fixed time after it was read (half the round
// trip each way), as a long network path does; its rate is what copying
// through memory gives, so a sender that keeps too little in flight shows.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace files_bench {

class delay_relay {
public:
    // Takes a and b (connected stream sockets) and carries a's bytes to b
    // and b's to a, each one_way later.
    delay_relay(int a, int b, std::chrono::milliseconds one_way) : a_(a), b_(b) {
        ways_[0].start(a, b, one_way);
        ways_[1].start(b, a, one_way);
    }
    delay_relay(const delay_relay&) = delete;
    delay_relay& operator=(const delay_relay&) = delete;
    ~delay_relay() {
        for (int fd : {a_, b_}) ::shutdown(fd, SHUT_RDWR);
        for (way& w : ways_) w.stop();
        ::close(a_);
        ::close(b_);
    }

private:
    using clock = std::chrono::steady_clock;

    struct way {
        void start(int from, int to, std::chrono::milliseconds delay) {
            reader = std::thread([this, from, delay] { read_from(from, delay); });
            writer = std::thread([this, to] { write_to(to); });
        }
        void stop() {
            {
                std::lock_guard l(mutex);
                ended = true;
            }
            wake.notify_all();
            if (reader.joinable()) reader.join();
            if (writer.joinable()) writer.join();
        }
        void read_from(int fd, std::chrono::milliseconds delay) {
            std::string buffer(1 << 20, '\0');
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                {
                    std::lock_guard l(mutex);
                    pieces.emplace_back(clock::now() + delay, buffer.substr(0, static_cast<size_t>(n)));
                }
                wake.notify_all();
            }
            {
                std::lock_guard l(mutex);
                ended = true;
            }
            wake.notify_all();
        }
        void write_to(int fd) {
            for (;;) {
                std::pair<clock::time_point, std::string> piece;
                {
                    std::unique_lock l(mutex);
                    wake.wait(l, [this] { return ended || !pieces.empty(); });
                    if (pieces.empty()) break;
                    piece = std::move(pieces.front());
                    pieces.pop_front();
                }
                std::this_thread::sleep_until(piece.first);
                for (size_t done = 0; done < piece.second.size();) {
                    const ssize_t n = ::write(fd, piece.second.data() + done, piece.second.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ::shutdown(fd, SHUT_WR);
                        return;
                    }
                    done += static_cast<size_t>(n);
                }
            }
            ::shutdown(fd, SHUT_WR);
        }

        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<clock::time_point, std::string>> pieces;  // guarded by mutex
        bool ended = false;                                             // guarded by mutex
        std::thread reader, writer;
    };

    int a_, b_;
    way ways_[2];
};

} // namespace files_bench
