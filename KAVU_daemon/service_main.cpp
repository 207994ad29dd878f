#include "KAVU_daemon/service_main.h"

#include "KAVU_daemon/agents_mode.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/service.h"
#include "pelk/logger.h"
#include "pelk/ptask.h"

namespace daemon_service {

namespace {

// The service's view of the agents object, whose start reports whether the
// daemon bus opened (it logs that itself); the service goes on either way.
class agents_adapter final : public daemon_impl::service_agents {
public:
    void init_accept() override { daemon_impl::agents().init_accept(); }
    void start() override { (void)daemon_impl::agents().start(); }
    void stop() override { daemon_impl::agents().stop(); }
};

void stop_service_loop() { daemon_impl::service::get().stop_executor(); }

} // namespace

int32_t main_service() {
    if (!installation::get().daemon_v2_enabled()) {
        PELK_LOG(pelk::logger("service"), "v2 not enabled");
        return service_v2_disabled;
    }
    static agents_adapter adapter;
    daemon_impl::detail::set_service_agents(&adapter);
    daemon_impl::detail::set_session_routines({nullptr, nullptr, &stop_service_loop});
    // Nothing runs the deferred queue; SIGTERM is what reaches the stop.
    pelk::pcall(pelk::global_queue_scheduler(true), [] { daemon_impl::stop_service_and_exit(); });
    daemon_impl::stop_on_sigterm();

    daemon_impl::service& s = daemon_impl::service::get();
    s.switch_state(1);
    s.switch_state(2);
    s.switch_state(4);
    while (s.run_one()) {
    }
    s.switch_state(6);
    s.switch_state(7);
    return 0;
}

} // namespace daemon_service
