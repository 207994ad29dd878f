// Test-only exports of a probe build of libremote_screen: they exercise the
// library's bound services from inside, so the stand-in host can see where
// each call goes.

#include "flag/item.h"
#include "metric/manager_ifc.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/global_lock.h"
#include "pelk/init.h"
#include "pelk/random.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/register.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

#define PROBE extern "C" __attribute__((visibility("default")))

PROBE int64_t probe_tick() { return pelk::tick_ms(); }
PROBE int64_t probe_clock() { return pelk::clock_ms(); }

PROBE void probe_log(const char* text) {
    pelk::logger("probe").write(0, text);
    pelk::log_flush();
}

PROBE int64_t probe_timer() {
    int64_t id = 0;
    pelk::schedule_task(&id, 60000, pelk::timer_after, false, pelk::task_callback{});
    return id;
}

// 1 when a task posted to the scheduler pool ran on the posting thread before
// the post returned (the host's pool hook runs it inline); 0 when a pool
// thread ran it.
PROBE int probe_pool_runs_inline() {
    static std::atomic<int> ran{0};
    static std::thread::id runner;  // written before ran is released
    ran = 0;
    pelk::scheduler_pool().post(pelk::task_callback{[](void*) {
        runner = std::this_thread::get_id();
        ran.store(1, std::memory_order_release);
    }, nullptr, nullptr});
    const bool before_return = ran.load(std::memory_order_acquire) == 1;
    for (int i = 0; i < 10000 && ran.load(std::memory_order_acquire) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return before_return && runner == std::this_thread::get_id() ? 1 : 0;
}

PROBE int probe_netbuf() {
    netbuf b;
    b.append_string("probe");
    return b.size();
}

PROBE void* probe_host_registry() { return pelk::host_registry(); }
PROBE void* probe_flag_api() { return flag::get_api(); }
PROBE int probe_registrations() { return plugin::register_desktop_calls(); }

// The text a second binding fails with.
PROBE const char* probe_second_init() {
    static std::string text;
    try {
        pelk::init again(nullptr);
        text = "no failure";
    } catch (const pelk::exception& e) {
        text = e.what();
    }
    return text.c_str();
}

PROBE void* probe_metrics_manager() { return pelk::metric::get_manager(); }
PROBE void* probe_inert_manager() { return pelk::metric::inert_manager(); }

PROBE uint32_t probe_random() { return pelk::random(); }
PROBE void probe_global_lock() {
    pelk::global_lock();
    pelk::global_unlock();
}

// Sends "show_desktop" (or its control form) on a socket the plug-in made.
PROBE void probe_show_desktop(plugin_abi::socket_sink* socket, bool control) {
    static_cast<desktop::desktop_socket*>(socket)->send_show_desktop(control);
}
