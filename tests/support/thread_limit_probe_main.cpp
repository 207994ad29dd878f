// Churns a pool's workers at the process limit for a while: workers end
// after 1 ms idle and start again, so thread starts fail now and then, and
// their reports try to start the log's writer. Forks as it goes. Exits 0
// when the poster kept going the whole time, 2 when it stood still for 5 s
// (a hang), 3 on bad arguments.

#include "pelk/semaphore.h"
#include "pelk/thread_pool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int64_t> progress{0};

void watch() {
    int64_t seen = -1;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t now_seen = progress.load();
        const auto now = std::chrono::steady_clock::now();
        if (now_seen != seen) {
            seen = now_seen;
            since = now;
        } else if (now - since > std::chrono::seconds(5)) {
            std::fputs("the poster stood still for 5 s\n", stderr);
            std::_Exit(2);
        }
    }
}

struct done_count {
    pelk::semaphore ran{2147483647, 0};
};

pelk::task_callback one_task(done_count* d) {
    return {[](void* p) {
                ::usleep(200);
                static_cast<done_count*>(p)->ran.post();
            },
            nullptr, d};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 3;
    const int seconds = std::atoi(argv[1]);
    if (seconds <= 0) return 3;
    // Started first, while the limit still leaves room for it.
    std::thread(&watch).detach();
    pelk::thread_pool pool = pelk::thread_pool::create(64, 1);
    done_count done;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int64_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
        for (int i = 0; i < 32; ++i) {
            pool.post(one_task(&done));
            ++progress;
        }
        // Tasks whose workers could not start wait for a later post.
        for (int i = 0; i < 32 && done.ran.wait_ms(2); ++i) {
        }
        if (round % 50 == 0) {
            const pid_t pid = ::fork();
            if (pid == 0) std::_Exit(0);
            if (pid > 0) {
                while (::waitpid(pid, nullptr, 0) < 0) {
                }
            }
            ++progress;
        }
    }
    // Detached workers may still run: no static goes away under them.
    std::_Exit(0);
}
