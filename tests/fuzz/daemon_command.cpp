// One command request from a local client through the service's dispatcher,
// over a service that answers every operation. The reply always ends in an
// error text (empty on success) or is empty when no command name pops, and
// a successful reply holds exactly the fields of its command.

#include "KAVU_daemon/dispatch.h"
#include "pelk/exception.h"
#include "pelk/packet.h"
#include "tests/support/flag_profile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const bool flags_installed = test_support::install_flag_profile(true);

void require(bool ok) {
    if (!ok) std::abort();
}

class answering final : public daemon_client::ifc {
public:
    bool check(const std::string&) override { return true; }
    std::string install(const std::string& path, bool& installed_now) override {
        installed_now = true;
        return path.substr(0, 8);
    }
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>& params, int32_t& code,
                      const daemon_client::pipe_info* caller) override {
        require(caller && caller->fd == 0);
        code = static_cast<int32_t>(params.size());
        return "ok";
    }
    void delete_instance(const std::string&) override {}
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = 1;
        info = "i";
        if (runtime) *runtime = "r";
        return "1,2";
    }
};

// Pops the fields a successful reply of the command holds.
void pop_success(const std::string& command, std::string& reply) {
    std::string s;
    bool b = false;
    int32_t i32 = 0;
    int64_t i64 = 0;
    if (command == "check") {
        pelk::packet_pop_bool(reply, b);
    } else if (command == "install") {
        pelk::packet_pop_string(reply, s);
        pelk::packet_pop_bool(reply, b);
    } else if (command == "start") {
        pelk::packet_pop_string(reply, s);
        pelk::packet_pop_int32(reply, i32);
    } else if (command == "delete") {
        pelk::packet_pop_string(reply, s);
    } else if (command == "version") {
        pelk::packet_pop_int64(reply, i64);
        for (int n = 0; n < 3; ++n) pelk::packet_pop_string(reply, s);
    } else {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)flags_installed;
    std::string request(reinterpret_cast<const char*>(data), size);
    std::string command;
    {
        std::string copy = request;
        try {
            pelk::packet_pop_string(copy, command);
        } catch (const pelk::exception&) {
            command.clear();
        }
    }
    answering service;
    std::string reply = daemon_client::dispatch_command(0, request, &service);
    if (reply.empty()) return 0;  // no command name
    std::string error;
    pelk::packet_pop_string(reply, error);  // throws (and fails the run) when the reply is malformed
    if (error.empty()) {
        pop_success(command, reply);
        require(reply.empty());
    }
    return 0;
}
