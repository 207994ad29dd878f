#pragma once
// The five operations between the daemon's clients and the root service.

#include "KAVU_daemon/pid_fd.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

// Who is at the other end of a command connection; taken from the socket and
// from logind, never from what the caller says about itself.
struct pipe_info {
    int fd = 0;       // 0 when the request came over no connection
    int32_t pid = 0;  // the peer's pid from its credentials
    uint32_t uid = 0; // the peer's uid from its credentials; 0 without a connection
    uint32_t gid = 0; // the peer's gid from its credentials
    std::vector<uint32_t> groups;  // the peer's supplementary groups, where the kernel tells them
    std::string session;
    bool is_admin = false;  // peer uid 0
    pid_fd_ref pidfd;       // the peer process's descriptor, where the kernel offers one
};

} // namespace daemon_impl

namespace daemon_client {

using daemon_impl::pipe_info;

class ifc {
public:
    virtual bool check(const std::string& package_id) = 0;
    // installed_now: this call installed it.
    virtual std::string install(const std::string& package_path, bool& installed_now) = 0;
    // The same for a caller (null: over no connection); the service reads the
    // manifest with the caller's own rights. Others ignore the caller.
    virtual std::string install_as(const std::string& package_path, bool& installed_now, const pipe_info*) {
        return install(package_path, installed_now);
    }
    // caller: the requester's identity (the client proxy ignores it).
    virtual std::string start(const std::string& instance_id, const std::string& package_id,
                              const std::string& command_id, const std::map<std::string, std::string>& params,
                              int32_t& code, const pipe_info* caller) = 0;
    virtual void delete_instance(const std::string& instance_id) = 0;
    // The service's protocol generation and info; returns its protocol list.
    virtual std::string version(int64_t& version, std::string& info, std::string* runtime) = 0;

protected:
    ifc() = default;
    ifc(const ifc&) = default;
    ifc& operator=(const ifc&) = default;
    ~ifc() = default;
};

} // namespace daemon_client
