#pragma once
// A service implementation that records what it is asked and answers from
// scripted values, and a command endpoint at the daemon's fixed name that
// serves it through the real dispatcher.

#include "KAVU_daemon/command_endpoint.h"
#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/ifc.h"
#include "pelk/exception.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace daemon_test {

class fake_service final : public daemon_client::ifc {
public:
    bool check(const std::string& package_id) override {
        note("check " + package_id);
        return installed;
    }
    std::string install(const std::string& path, bool& installed_now) override {
        note("install " + path);
        if (queued_answers > 0) {
            --queued_answers;
            throw pelk::exception("#wait_queued");
        }
        installed_now = install_now;
        return install_id;
    }
    std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                      const std::map<std::string, std::string>& params, int32_t& code,
                      const daemon_client::pipe_info* caller) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("start " + instance_id + " " + package_id + " " + command_id);
        started_params = params;
        if (caller) last_caller = *caller;
        code = start_code;
        return "started";
    }
    void delete_instance(const std::string& instance_id) override { note("delete " + instance_id); }
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        note("version");
        version = 1;
        info = "Compiled date test";
        if (runtime) *runtime = "/opt/kavu_daemon/runtime";
        return "1,2,3,4,5";
    }

    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // The last start's caller and parameters; read under the lock, since a
    // forked client's call gives the test no ordering with the serving thread.
    daemon_client::pipe_info caller() {
        std::lock_guard<std::mutex> lock(mutex);
        return last_caller;
    }
    std::map<std::string, std::string> params() {
        std::lock_guard<std::mutex> lock(mutex);
        return started_params;
    }

    bool installed = true;
    bool install_now = true;
    std::string install_id = "0123abcd";
    std::atomic<int> queued_answers{0};
    int32_t start_code = 7;

private:
    std::map<std::string, std::string> started_params;
    daemon_client::pipe_info last_caller;
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// "/tmp/kavu_daemon.ipc", the service's command endpoint serving the dispatcher.
class test_endpoint {
public:
    explicit test_endpoint(daemon_client::ifc* impl)
        : endpoint_("kavu_daemon", [this, impl](int fd, const std::string& request) {
              ++requests;
              std::string copy = request;
              return daemon_client::dispatch_command(fd, copy, impl);
          }) {}
    std::atomic<int> requests{0};

private:
    daemon_impl::command_endpoint endpoint_;
};

} // namespace daemon_test
