#include "KAVU_daemon/version_probe.h"

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/process_runner.h"
#include "pelk/file.h"
#include "pelk/logger.h"
#include "pelk/process_control.h"

#include <cstdio>

namespace daemon_impl {

namespace {

std::vector<std::string> own_arguments() {
    std::string all;
    try {
        all = pelk::read_file("/proc/self/cmdline");
    } catch (...) {
        return {};
    }
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

class pp final : public simple_proc {
public:
    void started(int) override {}
    void output(const std::string& text) override { out += text; }
    void exited(int c) override { code = c; }

    std::string out;
    int code = -1;
};

} // namespace

bool print_proxy_version(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "--service-agent" || args[1] != "--proxy-version") return false;
    std::printf("version=%s\n", std::to_string(proxy_version).c_str());
    std::fflush(stdout);
    return true;
}

bool print_proxy_version() { return print_proxy_version(own_arguments()); }

void check_proxy_version() {
    const std::vector<std::string> command =
        daemon_service::installation::get().daemon_command({"--service-agent", "--proxy-version"}, true);
    pp run;
    run.run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), 5);
    if (run.code != 1 || run.out.find("version=") == std::string::npos) return;
    if (run.out.find("version=" + std::to_string(proxy_version)) != std::string::npos) return;
    static const pelk::logger lg("check");
    log_args(lg, "daemon changed on disk, version: %1% got: %2%", std::to_string(proxy_version), run.out);
    pelk::log_flush();
    pelk::kill_self(false);
}

} // namespace daemon_impl
