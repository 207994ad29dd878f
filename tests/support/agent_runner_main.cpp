// The daemon's agent entry as far as the tests need it, in a fresh process.
//
// agent_runner --service-agent --proxy-version ...   answers the version probe
// agent_runner probe                                  runs the version check, log lines on stdout
// agent_runner agent SESSION USER [exit-reason]       converses as the session's agent;
//                                                     USER "nobody" drops to uid 65534

#include "KAVU_daemon/agent_side.h"
#include "KAVU_daemon/version_probe.h"
#include "flag/item.h"
#include "pelk/logger.h"
#include "pelk/process_control.h"

#include <cstring>
#include <unistd.h>

namespace {

int to_stdout(const char* line, size_t length, int, void*) {
    (void)!::write(1, line, length);
    (void)!::write(1, "\n", 1);
    return 0;
}

int run_agent(int argc, char** argv) {
    if (argc < 4) return 2;
    if (argc > 4 && std::strcmp(argv[4], "exit-reason") == 0)
        flag::testing::pin("2025-03-26 LIB-1543 kill loginwindow if launch agent does not start", true);
    if (std::strcmp(argv[3], "nobody") == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    try {
        pelk::refc_obj<daemon_impl::servant> agent = daemon_impl::make_servant(argv[2]);
        agent->handle();
    } catch (...) {
        return 4;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // As the daemon's entry starts its runtime: a service that went away
    // makes a write fail instead of ending the agent.
    pelk::ignore_sigpipe();
    if (daemon_impl::print_proxy_version()) return 1;
    if (argc > 1 && std::strcmp(argv[1], "probe") == 0) {
        pelk::set_log_filter(&to_stdout);
        try {
            daemon_impl::check_proxy_version();
        } catch (...) {
            return 4;
        }
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "agent") == 0) return run_agent(argc, argv);
    return 2;
}
