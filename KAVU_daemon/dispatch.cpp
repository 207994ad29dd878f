/*
 * Serves one command request on the root side: dispatch_command charges the caller's uid to the
 * thread's log lines, pops the command name, checks it against the installation's allow list and
 * hands the rest to serve, which decodes each command's arguments and calls the ifc
 * implementation. The caller's identity comes from the socket's peer credentials, pidfd and logind
 * through read_pipe_info, not from the request; start only compares the pid the client claims with
 * the credential pid. Each reply ends with an error slot, empty on success and the exception text
 * otherwise.
 */
#include "KAVU_daemon/dispatch.h"

#include "KAVU_daemon/caller_rights.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/package_process.h"
#include "KAVU_daemon/pid_fd.h"
#include "KAVU_daemon/safe_id.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/exception.h"
#include "pelk/logger.h"
#include "pelk/packet.h"

#include <cerrno>
#include <sys/socket.h>
#include <vector>

namespace daemon_client {

namespace {

const pelk::logger lg("ipc_2_ifc");

constexpr size_t ngroups_limit = 65536;  // the kernel's NGROUPS_MAX

// The peer's supplementary groups (SO_PEERGROUPS); none when the kernel
// does not tell them, which only narrows what the caller's rights open.
std::vector<uint32_t> peer_groups(int fd) {
    // Starts with room for 32 groups; on ERANGE the kernel writes the needed size into size, so a
    // peer in 40 groups gets 160 bytes back, the vector grows to 40 and the call is retried. A
    // size no larger than the current room, or above NGROUPS_MAX, ends the loop with no groups.
    std::vector<uint32_t> groups(32);
    for (;;) {
        auto size = static_cast<socklen_t>(groups.size() * sizeof(uint32_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(uint32_t));
            return groups;
        }
        if (errno != ERANGE || size <= groups.size() * sizeof(uint32_t) || size > ngroups_limit * sizeof(uint32_t))
            return {};
        groups.resize(size / sizeof(uint32_t));
    }
}

// The peer's uid, to whom the request's log lines are charged; root for none.
uid_t peer_uid_of(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // fd 0 means a request over no connection, charged to uid 0 just like a failed query.
    if (fd == 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return 0;
    return cred.uid;
}

std::map<std::string, std::string> pop_params(std::string& request) {
    uint64_t count = 0;
    pelk::packet_pop_size(request, count);
    std::map<std::string, std::string> params;
    // Every pair takes at least two bytes; the loop ends at the first short pop.
    for (uint64_t i = 0; i < count; ++i) {
        std::string value, key;
        // The packet carries each pair value first, then key.
        pelk::packet_pop_string(request, value);
        pelk::packet_pop_string(request, key);
        params.emplace(std::move(key), std::move(value));  // the first pair of a key stays
    }
    return params;
}

void serve(int fd, uid_t uid, const std::string& command, std::string& request, ifc* impl, std::string& reply) {
    if (command == "check") {
        const std::string id = pop_safe_id(request);
        pelk::packet_push_bool(reply, impl->check(id));
    } else if (command == "install") {
        std::string path;
        pelk::packet_pop_string(request, path);
        pipe_info caller;
        read_pipe_info(caller, fd);
        bool installed_now = false;
        const std::string id = impl->install_as(path, installed_now, &caller);
        pelk::packet_push_bool(reply, installed_now);
        pelk::packet_push_string(reply, id);
    } else if (command == "start") {
        const std::string instance_id = pop_safe_id(request);
        const std::string package_id = pop_safe_id(request);
        const std::string command_id = pop_safe_id(request);
        const auto params = pop_params(request);
        std::string pid_packet;
        pelk::packet_pop_string(request, pid_packet);
        uint64_t claimed = 0;
        pelk::packet_pop_uint64(pid_packet, claimed);
        pipe_info caller;
        read_pipe_info(caller, fd);
        daemon_impl::log_for_uid(uid, lg, "pipe info pid:%1% session:%2% in_pid:%3% is_admin:%4%",
                                 std::to_string(caller.pid), caller.session, std::to_string(claimed),
                                 caller.is_admin ? "true" : "false");
        // Without a connection there are no credentials to compare, so only connected callers must
        // send their own pid; a mismatch is error 231.
        if (fd != 0 && claimed != static_cast<uint64_t>(caller.pid))
            throw make_error("input pid is invalid", 231);
        int32_t code = 0;
        const std::string result = impl->start(instance_id, package_id, command_id, params, code, &caller);
        pelk::packet_push_int32(reply, code);
        pelk::packet_push_string(reply, result);
    } else if (command == "delete") {
        const std::string id = pop_safe_id(request);
        // Only the instance's creator, or root, may end it.
        const std::string record = daemon_impl::record_path_of(id);
        // The owner test needs both a connection and an existing record; otherwise delete_instance
        // is called directly.
        if (fd != 0 && daemon_impl::exists(record)) {
            pipe_info caller;
            read_pipe_info(caller, fd);
            daemon_impl::require_instance_owner(caller, record, 686);
        }
        impl->delete_instance(id);
        pelk::packet_push_string(reply, "");
    } else if (command == "version") {
        std::string remote;
        try {
            pelk::packet_pop_string(request, remote);
            daemon_impl::log_for_uid(uid, lg, "remote version: %1%", remote);
        } catch (...) {
            // An older client sends no list.
        }
        int64_t version = 0;
        std::string info, runtime;
        // The reply carries list, runtime, info and version in that order, and the client has to
        // read them back in the same order.
        const std::string list = impl->version(version, info, &runtime);
        pelk::packet_push_string(reply, list);
        pelk::packet_push_string(reply, runtime);
        pelk::packet_push_string(reply, info);
        pelk::packet_push_int64(reply, version);
    } else {
        throw make_error("unknown command", 268);
    }
}

} // namespace

std::string dispatch_command(int fd, std::string& request, ifc* impl) {
    const uid_t uid = peer_uid_of(fd);
    // Every line the command makes this thread write (the installer's, the
    // start's) is the caller's doing.
    const daemon_impl::charged_to_uid charged(uid);
    std::string command;
    try {
        pelk::packet_pop_string(request, command);
    } catch (...) {
        daemon_impl::write_for_uid(uid, lg, "received no command");
        // A request without even a command string gets an empty reply, with no error slot.
        return "";
    }
    std::string reply;
    try {
        // A refused command throws a pelk::exception, so its text lands in the error slot like any
        // other failure.
        if (!daemon_service::installation::get().is_command_allowed(command))
            throw pelk::exception("Command is not allowed.");
        serve(fd, uid, command, request, impl, reply);
        // On success an empty string follows the command's own fields as the error slot.
        pelk::packet_push_cstring(reply, "");
    } catch (const pelk::exception& e) {
        daemon_impl::log_for_uid(uid, lg, "exception: %1%", e.what());
        pelk::packet_push_string(reply, e.what());
    } catch (...) {
        daemon_impl::write_for_uid(uid, lg, "exception: NA");
        // Exceptions not derived from pelk::exception are reported as NA.
        pelk::packet_push_cstring(reply, "NA");
    }
    return reply;
}

void read_pipe_info(pipe_info& out, int fd) {
    // Reset first, so a throw below leaves out holding only fd, and fd 0 leaves every other field
    // at its default.
    out = pipe_info{};
    out.fd = fd;
    if (fd == 0) return;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
        PELK_LOG_ARG(lg, str, "error in getsockopt: %1%", pelk::strerror_text(errno));
        throw make_error("cannot get pid from pipe", 152);
    }
    out.pid = cred.pid;
    // Taken at once, while the peer is still connected, so its pid cannot
    // have been reused yet.
    out.pidfd = daemon_impl::peer_pidfd(fd);
    try {
        // A pid with no logind session leaves session empty instead of failing the request.
        out.session = daemon_impl::detail::get_logind_queries().session_of_pid(cred.pid);
    } catch (...) {
        // No session.
    }
    out.uid = cred.uid;
    out.gid = cred.gid;
    out.groups = peer_groups(fd);
    out.is_admin = cred.uid == 0;
}

} // namespace daemon_client
