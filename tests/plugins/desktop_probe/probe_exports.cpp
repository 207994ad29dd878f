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
#include "pelk/packet.h"
#include "plugins/desktop/src/desktop_socket.h"
#include "plugins/desktop/src/kavu_transport.h"
#include "plugins/desktop/src/socket_services.h"
#include "plugins/desktop/src/register.h"
#include "plugins/desktop/src/view_runner.h"
#include "KAVU/driver_factory.h"
#include "tests/support/scripted_desktop_driver.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstring>
#include <vector>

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

// The connection's start future: 0 pending, 1 settled, 2 failed.
PROBE int probe_start_state(plugin_abi::socket_sink* socket) {
    const pelk::fut<int> f = static_cast<desktop::desktop_socket*>(socket)->start_future();
    return f.is_pending() ? 0 : f.has_value() ? 1 : 2;
}

namespace {
// A view that keeps what reaches it and closes its transport when closed.
class probe_view final : public desktop::sink {
public:
    explicit probe_view(pelk::refc_obj<desktop::kavu_transport_rec_rev> t) : transport_(std::move(t)) {}
    void close() override {
        if (auto t = std::exchange(transport_, {})) t->closed();
    }
    void received(netbuf& bytes) override { received_bytes += bytes.to_string(); }
    std::string ioctl(const std::string&, const std::string&) override { return {}; }
    bool alive() override { return true; }
    static inline std::string received_bytes;

private:
    pelk::refc_obj<desktop::kavu_transport_rec_rev> transport_;
};
} // namespace

// Views of this copy are made by probe_view.
PROBE void probe_stand_in_views() {
    desktop::services().create_view_runner = [](desktop::desktop_socket&,
                                                const pelk::refc_obj<desktop::kavu_transport_rec_rev>& t) {
        return pelk::refc_obj<desktop::sink>(new probe_view(t));
    };
}
PROBE const char* probe_view_bytes() { return probe_view::received_bytes.c_str(); }

// Offers a stream to the peer as a sharing side does, sends bytes on it
// through a recording transport and closes it: the peer's view goes.
PROBE void probe_share_once(plugin_abi::socket_sink* sink, int32_t id, const char* data) {
    auto* socket = static_cast<desktop::desktop_socket*>(sink);
    netbuf offer;
    if (socket->session().rfb) pelk::netbuf_push_int32(offer, id);
    pelk::netbuf_push_int32(offer, 1);
    pelk::netbuf_push_string(offer, "display_desktop");
    socket->send_command(offer);
    pelk::refc_obj<desktop::kavu_transport_rec_fwd> t(new desktop::kavu_transport_rec_fwd(socket, id));
    t->rec().init(socket->session().host_session().get());
    netbuf bytes{std::string(data)};
    t->send(bytes);
    t->closed();
}

namespace {
std::mutex admin_mutex;
std::string admin_seen;  // guarded by admin_mutex
} // namespace

// Administrative mode of this copy only records the credentials it was
// handed: "user|domain|password|remote dialog 0/1".
PROBE void probe_record_admin() {
    desktop::services().admin_mode = [](desktop::desktop_socket&, netbuf& credentials) {
        std::string user, domain, password;
        bool dialog = false;
        pelk::netbuf_pop_string(credentials, user);
        pelk::netbuf_pop_string(credentials, domain);
        pelk::netbuf_pop_string(credentials, password);
        pelk::netbuf_pop_bool(credentials, dialog);
        std::lock_guard l(admin_mutex);
        admin_seen = user + "|" + domain + "|" + password + "|" + (dialog ? "1" : "0");
    };
}
PROBE const char* probe_admin_credentials() {
    static std::string copy;
    std::lock_guard l(admin_mutex);
    copy = admin_seen;
    return copy.c_str();
}

// Views of this copy are the real view runners, whatever the socket
// services were given.
PROBE void probe_real_views() { desktop::services().create_view_runner = &desktop::view_runner::create; }

namespace {
// The scripted desktops this copy's encoders drive, latest last.
struct scripted_desktops {
    std::mutex mutex;
    int32_t width = 64, height = 48;
    uint32_t colour = 0;
    std::vector<pelk::refc_obj<test_support::scripted_desktop_driver>> made;  // guarded by mutex

    static scripted_desktops& all() {
        static scripted_desktops d;
        return d;
    }
    static pelk::refc_obj<kavu::desktop_driver> make(const pelk::scheduler&) {
        auto& d = all();
        std::lock_guard l(d.mutex);
        auto driver = pelk::make_refc<test_support::scripted_desktop_driver>(d.width, d.height);
        // The encoder may grab while the host paints.
        driver->set_snapshot_grabs(true);
        driver->paint({0, 0, d.width, d.height}, d.colour);
        d.made.push_back(driver);
        return pelk::refc_obj<kavu::desktop_driver>(driver.get());
    }
    static pelk::refc_obj<test_support::scripted_desktop_driver> latest() {
        auto& d = all();
        std::lock_guard l(d.mutex);
        return d.made.empty() ? pelk::refc_obj<test_support::scripted_desktop_driver>() : d.made.back();
    }
};
} // namespace

// Encoders of this copy share a scripted desktop of w x h in one colour
// (32-bit words 0x00RRGGBB) instead of the screen (the hook is hidden from
// a program that loads this library).
PROBE int64_t probe_scripted_desktop(int64_t width, int64_t height, int64_t colour) {
    auto& d = scripted_desktops::all();
    {
        std::lock_guard l(d.mutex);
        d.width = static_cast<int32_t>(width);
        d.height = static_cast<int32_t>(height);
        d.colour = static_cast<uint32_t>(colour);
    }
    kavu::detail::set_desktop_driver_factory(&scripted_desktops::make);
    return 0;
}

// Paints on the latest scripted desktop; -1 when there is none yet.
PROBE int64_t probe_scripted_paint(int64_t x, int64_t y, int64_t w, int64_t h, int64_t colour) {
    auto driver = scripted_desktops::latest();
    if (!driver) return -1;
    driver->paint({static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w), static_cast<int32_t>(h)},
                  static_cast<uint32_t>(colour));
    return 0;
}

// Input the latest scripted desktop was given: pointer events (kind 0) or
// keys (kind 1); -1 when there is none yet.
PROBE int64_t probe_scripted_input(int64_t kind) {
    auto driver = scripted_desktops::latest();
    if (!driver) return -1;
    return static_cast<int64_t>(kind == 0 ? driver->mouse().size() : driver->keys().size());
}
