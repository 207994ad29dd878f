#include "pelk/init.h"

#include "pelk/clock.h"
#include "pelk/crash_report.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/process_control.h"
#include "pelk/random.h"
#include "pelk/semaphore.h"
#include "pelk/task_mutex.h"
#include "pelk/thread.h"

#include <atomic>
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

} // namespace

init::init(const rpt_api* table) {
    // The flag stays set even when the binding fails: no retry.
    if (bound.exchange(true)) throw exception("pelk-rpt already initialized");

    init_clock();
    seed_c_random();
    init_sync(true);
    if (netbuf_bind_api(reinterpret_cast<const void* const*>(&netbuf_imp::local_table)))
        netbuf::init_local({0, 1});
    (void)task_mutex();
    seed_random();
    init_time_source();
    init_thread();
    if (!table) {
        ignore_sigpipe();
        catch_sigchld();
    }
    log_set_stderr_echo(false);
    setup_crash_handler();
}

} // namespace pelk
