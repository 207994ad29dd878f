/*
 * Holds process-wide signal and exit helpers. fatal_error runs an installed hook, then dies by a
 * default-action SIGSEGV, and aborts if that cannot be set up.
 */
#include "pelk/process_control.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace pelk {

namespace {
// None until the host's or the crash set-up's is installed.
std::atomic<detail::fatal_error_hook> fatal_hook{nullptr};

void empty_handler(int) {}
} // namespace

void fatal_error() {
    if (const detail::fatal_error_hook hook = fatal_hook.load()) hook();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // Resetting to the default action keeps any installed SIGSEGV handler from catching the raise.
    // Unblocking it keeps the signal from staying pending.
    if (sigaction(SIGSEGV, &sa, nullptr) == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGSEGV);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGSEGV);
    }
    std::abort();
}

void kill_self(bool clean) {
    if (clean) std::exit(0);
    // abort only runs if the process survives the kill.
    kill(getpid(), SIGKILL);
    std::abort();
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void catch_sigchld() {
    struct sigaction sa {};
    // A handler, unlike SIG_IGN, keeps exited children waitable. With no SA_RESTART, its delivery
    // can interrupt blocking calls.
    sa.sa_handler = &empty_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

namespace detail {
void set_fatal_error_hook(fatal_error_hook hook) { fatal_hook.store(hook); }
} // namespace detail

} // namespace pelk
