#include "pelk/init.h"

#include "pelk/exception.h"
#include "pelk/logger.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace pelk {

namespace {

std::atomic<bool> bound{false};

void seed_c_random() {
    const auto seed = static_cast<unsigned>(::gettid()) + static_cast<unsigned>(::getpid()) +
                      static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(std::clock());
    std::srand(seed);
    ::srandom(seed);
}

void on_sigchld(int) {}

} // namespace

init::init(const rpt_api* table) {
    // The flag stays set even when the binding fails: no retry.
    if (bound.exchange(true)) throw exception("pelk-rpt already initialized");
    ::tzset();
    seed_c_random();
    if (!table) {
        std::signal(SIGPIPE, SIG_IGN);
        struct sigaction sa {};
        sa.sa_handler = on_sigchld;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, nullptr);
    }
    log_set_stderr_echo(false);
}

} // namespace pelk
