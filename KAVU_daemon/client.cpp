/*
 * Client side of the service's commands. Each method pushes its arguments and then the command
 * name as a C string, sends the packet through call_daemon, and pops the reply's fields after the
 * error text. get_ifc returns this proxy unless a test installed another through detail::set_ifc,
 * and check_version compares the service's version and protocol list with what this build's flags
 * require.
 */
#include "KAVU_daemon/client.h"

#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/safe_id.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/number_ranges.h"
#include "pelk/packet.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace daemon_client {

namespace {

const pelk::logger lg("daemon");

// Attempts of a queued install before "#wait_queued" reaches the caller.
constexpr int last_install_attempt = 20;
// Retries stop once more than 179 whole seconds have passed. Integer division lets an attempt at
// 179.9 s still run; at 180 s the call throws 322.
constexpr int64_t install_limit_s = 179;

std::string install_once(const std::string& path, bool& installed_now) {
    std::string request;
    pelk::packet_push_string(request, path);
    pelk::packet_push_cstring(request, "install");
    std::string reply = call_daemon(request);
    std::string id;
    pelk::packet_pop_string(reply, id);
    pelk::packet_pop_bool(reply, installed_now);
    return id;
}

class ipc_ifc_ final : public ifc {
public:
    bool check(const std::string& package_id) override {
        // Ids are checked here, before any connection is made, and a bad one throws with its own
        // line mark.
        if (!is_safe_id(package_id)) {
            PELK_LOG(lg, "unsafe id");
            throw make_error("unsafe package id", 305);
        }
        std::string request;
        pelk::packet_push_string(request, package_id);
        pelk::packet_push_cstring(request, "check");
        std::string reply = call_daemon(request);
        bool installed = false;
        pelk::packet_pop_bool(reply, installed);
        return installed;
    }

    std::string install(const std::string& package_path, bool& installed_now) override {
        // Without setup_timeout, one attempt is made and any error, "#wait_queued" included,
        // reaches the caller.
        if (!daemon_flags::setup_timeout.get()) return install_once(package_path, installed_now);
        const int64_t start = pelk::tick_ms();
        for (int attempt = 0;; ++attempt) {
            if ((pelk::tick_ms() - start) / 1000 > install_limit_s) throw make_error("install timed out", 322);
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            try {
                std::string id = install_once(package_path, installed_now);
                // A success after a queued wait is reported as installed now, whatever the reply
                // said.
                if (attempt > 0) installed_now = true;
                return id;
            } catch (const pelk::exception& e) {
                // Only "#wait_queued" is retried, 100 ms apart, until attempt 20 (21 calls in all)
                // or the time limit, whichever comes first.
                if (std::string(e.what()) != "#wait_queued" || attempt == last_install_attempt) throw;
                PELK_LOG(lg, "rerun package install ...");
            }
        }
    }

    std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                      const std::map<std::string, std::string>& params, int32_t& code, const pipe_info*) override {
        if (!is_safe_id(instance_id) || !is_safe_id(package_id) || !is_safe_id(command_id)) {
            PELK_LOG(lg, "unsafe id");
            throw make_error("unsafe instance id", 341);
        }
        // The caller's pid travels as a packet nested in a string. The parameters follow as
        // key-value pairs, with their count pushed after them.
        std::string pid_packet;
        pelk::packet_push_uint64(pid_packet, static_cast<uint64_t>(::getpid()));
        std::string request;
        pelk::packet_push_string(request, pid_packet);
        for (const auto& [key, value] : params) {
            pelk::packet_push_string(request, key);
            pelk::packet_push_string(request, value);
        }
        pelk::packet_push_uint32(request, static_cast<uint32_t>(params.size()));
        pelk::packet_push_string(request, command_id);
        pelk::packet_push_string(request, package_id);
        pelk::packet_push_string(request, instance_id);
        pelk::packet_push_cstring(request, "start");
        std::string reply = call_daemon(request);
        std::string result;
        pelk::packet_pop_string(reply, result);
        pelk::packet_pop_int32(reply, code);
        return result;
    }

    void delete_instance(const std::string& instance_id) override {
        if (!is_safe_id(instance_id)) {
            PELK_LOG(lg, "unsafe id");
            throw make_error("unsafe package id", 362);
        }
        std::string request;
        pelk::packet_push_string(request, instance_id);
        pelk::packet_push_cstring(request, "delete");
        call_daemon(request);
    }

    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        std::string request;
        pelk::packet_push_string(request, client_protocols());
        pelk::packet_push_cstring(request, "version");
        std::string reply = call_daemon(request);
        pelk::packet_pop_int64(reply, version);
        pelk::packet_pop_string(reply, info);
        // Popped when the caller asks for it or when more follows, because the protocol list comes
        // after it.
        if (runtime || !reply.empty()) {
            std::string text;
            pelk::packet_pop_string(reply, text);
            if (runtime) *runtime = text;
        }
        std::string list;
        // A reply without a list gives an empty one.
        if (!reply.empty()) pelk::packet_pop_string(reply, list);
        return list;
    }
};

ipc_ifc_ client_proxy;
// Atomic, so a test's replacement is seen by other threads; release and acquire order the pointer
// with the object's setup.
std::atomic<ifc*> installed_ifc{&client_proxy};

} // namespace

ifc* get_ifc() { return installed_ifc.load(std::memory_order_acquire); }

std::string call_daemon(const std::string& request) {
    // The reply's first field is the error text. A non-empty one becomes a pelk::exception with
    // that message, as "#wait_queued" does for install.
    std::string reply = daemon_impl::os_ipc_instance->connect(request);
    std::string error;
    pelk::packet_pop_string(reply, error);
    if (!error.empty()) throw pelk::exception(error);
    return reply;
}

std::string client_protocols() {
    // Example: raise_version_3 off gives "1,2"; on with assert_locked gives "1,2,3,4,5", and on
    // without it gives "1,2,3".
    if (!daemon_flags::raise_version_3.get()) return "1,2";
    return daemon_flags::assert_locked.get() ? "1,2,3,4,5" : "1,2,3";
}

std::string check_version(ifc* service, std::string* runtime) {
    int64_t v = 0;
    std::string info;
    const std::string list = service->version(v, info, runtime);
    // Only version 1 can pass. With raise_version off its list is not checked; otherwise the list
    // must match 5 under setup_timeout, else 3 under raise_version_3, else 2.
    if (v == 1) {
        if (!daemon_flags::raise_version.get()) return "";
        const char* required = daemon_flags::setup_timeout.get() ? "5" : daemon_flags::raise_version_3.get() ? "3" : "2";
        if (pelk::match_number_ranges(list, required)) return "";
    }
    // Any other version, or a list that fails the match, yields a text naming the version, info
    // and list for the caller to report.
    return "wrong version: " + std::to_string(v) + " info: " + info + " proto: " + list;
}

namespace detail {
void set_ifc(ifc* replacement) { installed_ifc.store(replacement ? replacement : &client_proxy, std::memory_order_release); }
} // namespace detail

} // namespace daemon_client
