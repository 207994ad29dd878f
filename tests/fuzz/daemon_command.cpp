// One command request from a local client, through the service's dispatcher
// over a service that answers every operation. The reply always ends in an
// error text (empty on success) or is empty when no command name pops, and
// a successful reply holds exactly the fields of its command.
//
// Input: a caller byte, a way byte, then the request.
// - caller bit 2: several callers in turn, each as way says: a byte before
//   the request names four (2 bits each, as the caller's), and the lines
//   of all users but root share a budget of (caller >> 3) * 32 + 64 bytes,
//   so that the share of whoever took least lately decides which lines go.
//   The budgets' clock moves on by a second between callers.
// - way bit 0: the request is dispatched over no connection (as root).
// - Otherwise it goes through a real command endpoint from a thread that
//   runs as the caller's uid (caller % 4: 0, 1001, 1002 or 65534; the
//   harness's own uid when it does not run as root), so the pacing of users
//   other than root and the caller's identity are those of a real client.
//   way bit 1: the caller hangs up once it has sent; bit 2: it sends half
//   the frame, then hangs up; bit 3: the caller's uid has no commands left
//   (one would come after the request deadline), so the endpoint must refuse
//   it at once. Otherwise a uid's commands wait a few ms at most.
//   way bit 4: the callers' lines have a budget of a few hundred bytes, so
//   lines are dropped and owed; each input starts from fresh budgets.
//   way bit 5: a "start" claims the harness's own pid, the caller's, in
//   place of the one the input gives (the service checks the claim).
//   way bits 6-7: connections held waiting before the caller's, with 8
//   places in all, 4 a uid and 2 kept for root: 1, four of the caller's own
//   uid (the caller is refused); 2, six of two other users (the users'
//   places are full: a caller other than root takes one back); 3, seven of
//   them (the seventh is refused).
// The service's and the users' log files are small, so their caps cut often.
// Install opens the named file (relative to a folder of the harness's) as
// the service does, with the caller's rights when it is not root: a file
// the caller could not read itself must never open.

#include "KAVU_daemon/command_endpoint.h"
#include "KAVU_daemon/dispatch.h"
#include "KAVU_daemon/fd_holder.h"
#include "KAVU_daemon/regular_file.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/exception.h"
#include "pelk/ipc_frame.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/process_control.h"
#include "tests/support/flag_profile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const bool flags_installed = test_support::install_flag_profile(true);

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t manifest_limit = 51200;

// The folder install paths are taken in: a manifest, files of root, of
// 1001 and of group 1002 only, one over the limit, a FIFO, a folder, and
// links to some of them and to /etc/shadow.
class fixture {
public:
    static const fixture& get() {
        static const fixture* const f = new fixture;
        return *f;
    }
    // A name without ".." beneath the folder; anything else is a missing file.
    std::string path_of(const std::string& name) const {
        if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return dir_ + "/missing";
        return dir_ + "/" + name;
    }

private:
    fixture() {
        char pattern[] = "/tmp/remote_fuzz_cmd_XXXXXX";
        require(::mkdtemp(pattern) != nullptr);
        dir_ = pattern;
        std::atexit([] { std::filesystem::remove_all(get().dir_); });
        ::chmod(dir_.c_str(), 0755);
        put("m.json", R"({"files": [{"src": "a"}], "commands": {"c": {}}, "signature": "AAAA"})", 0644, 0, 0);
        put("secret", "s", 0600, 0, 0);
        put("mine", "m", 0600, 1001, 1001);
        put("group", "g", 0640, 0, 1002);
        put("big", std::string(manifest_limit + 1, 'b'), 0644, 0, 0);
        require(::mkfifo((dir_ + "/fifo").c_str(), 0666) == 0);
        require(::mkdir((dir_ + "/dir").c_str(), 0755) == 0);
        require(::symlink("secret", (dir_ + "/link").c_str()) == 0);
        require(::symlink("m.json", (dir_ + "/link_m").c_str()) == 0);
        require(::symlink("/etc/shadow", (dir_ + "/shadow").c_str()) == 0);
    }
    void put(const std::string& name, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        require(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        ::chmod(path.c_str(), mode);
        if (::geteuid() == 0) require(::chown(path.c_str(), uid, gid) == 0);
    }
    std::string dir_;
};

// What the kernel lets uid (with gid and no other group) read.
bool readable_by(const struct stat& st, uid_t uid, gid_t gid) {
    if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
    if (st.st_gid == gid) return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
}

class answering final : public daemon_client::ifc {
public:
    bool check(const std::string&) override { return true; }
    std::string install(const std::string& path, bool& installed_now) override {
        installed_now = true;
        return path.substr(0, 8);
    }
    std::string install_as(const std::string& name, bool& installed_now, const daemon_client::pipe_info* caller) override {
        require(caller != nullptr);
        const std::string path = fixture::get().path_of(name);
        pelk::logger("fuzz_service").log_str("reading package %1% ...", name);
        struct stat st {};
        daemon_impl::open_failure why = daemon_impl::open_failure::none;
        const bool as_caller = caller->fd != 0 && caller->uid != 0;
        daemon_impl::fs_rights rights{caller->uid, caller->gid, {caller->groups.begin(), caller->groups.end()}};
        const daemon_impl::fd_holder fd = as_caller ? daemon_impl::open_regular_as(rights, path, manifest_limit, st, why)
                                                    : daemon_impl::open_regular(AT_FDCWD, path, true, manifest_limit, st, why);
        if (!fd) {
            require(why != daemon_impl::open_failure::none);
            throw pelk::exception("not opened");
        }
        require(S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) <= manifest_limit);
        // Only a harness running as root gives its callers other ids.
        if (as_caller && ::geteuid() == 0) require(caller->groups.empty() && readable_by(st, caller->uid, caller->gid));
        const netbuf bytes = daemon_impl::read_to_end(fd.get(), manifest_limit, static_cast<size_t>(st.st_size));
        require(static_cast<size_t>(bytes.size()) <= manifest_limit);
        installed_now = true;
        return std::to_string(bytes.size());
    }
    std::string start(const std::string&, const std::string&, const std::string& command_id,
                      const std::map<std::string, std::string>& params, int32_t& code,
                      const daemon_client::pipe_info* caller) override {
        require(caller != nullptr);
        if (caller->fd != 0) require(caller->pid == ::getpid() && caller->uid == expected_uid);
        // As the service's own steps do, through a plain logger: the
        // caller's scope takes the line.
        pelk::logger("fuzz_service").log_str("starting %1%", command_id);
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

    std::atomic<uid_t> expected_uid{0};  // the connecting caller's, while one is served
};

// The request with its "start" claiming pid, when the request pops as far
// as that claim; otherwise the request as it is.
std::string claiming(const std::string& request, uint64_t pid) {
    std::string rest = request;
    try {
        std::string field;
        pelk::packet_pop_string(rest, field);
        if (field != "start") return request;
        for (int id = 0; id < 3; ++id) pelk::packet_pop_string(rest, field);
        uint64_t count = 0;
        pelk::packet_pop_size(rest, count);
        for (uint64_t i = 0; i < count; ++i) {
            pelk::packet_pop_string(rest, field);
            pelk::packet_pop_string(rest, field);
        }
        // Fields pop from the end: the claim's field is what one more pop takes.
        const size_t claim_end = rest.size();
        std::string claim;
        pelk::packet_pop_string(rest, claim);
        std::string old_pid = claim;
        uint64_t ignored = 0;
        pelk::packet_pop_uint64(old_pid, ignored);
        std::string new_claim = claim.substr(0, old_pid.size());
        pelk::packet_push_uint64(new_claim, pid);
        std::string field_bytes;
        pelk::packet_push_string(field_bytes, new_claim);
        return rest + field_bytes + request.substr(claim_end);
    } catch (const pelk::exception&) {
        return request;
    }
}

answering& service() {
    static answering* const s = new answering;
    return *s;
}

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

void check_reply(const std::string& command, std::string reply) {
    if (reply.empty()) return;  // no command name
    std::string error;
    pelk::packet_pop_string(reply, error);  // throws (and fails the run) when the reply is malformed
    if (error.empty()) {
        pop_success(command, reply);
        require(reply.empty());
    }
}

size_t thread_count() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    require(d != nullptr);
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Connections the harness has made to the endpoint.
uint64_t connections_made = 0;

// On a thread of its own, run as uid (and no groups) when the harness runs as root.
template <typename F>
void as_uid(uid_t uid, F work) {
    std::thread t([&] {
        if (::geteuid() == 0 && uid != 0) {
            require(::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                    ::syscall(SYS_setresuid, uid, uid, uid) == 0);
        }
        work();
    });
    t.join();
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path.size() < sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    ++connections_made;
    return fd;
}

// Until every connection made was placed or refused.
void wait_accepted() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (daemon_impl::detail::command_connections_accepted() < connections_made) {
        require(std::chrono::steady_clock::now() < limit);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Connections that send nothing, each placed (or refused) before the next.
std::vector<daemon_impl::fd_holder> hold(const std::string& path, const std::vector<uid_t>& uids) {
    std::vector<daemon_impl::fd_holder> held;
    for (const uid_t uid : uids) {
        as_uid(uid, [&] { held.emplace_back(connect_to(path)); });
        wait_accepted();
    }
    return held;
}

// Connects as uid, sends the request as way says and reads the reply.
bool exchange(const std::string& path, uid_t uid, unsigned way, const std::string& request, std::string& reply) {
    bool answered = false;
    as_uid(uid, [&] {
        const int fd = connect_to(path);
        if (way & 4) {
            const uint32_t length = static_cast<uint32_t>(request.size());
            std::string half(reinterpret_cast<const char*>(&length), 4);
            half += request.substr(0, request.size() / 2);
            (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        } else {
            (void)pelk::write_ipc_frame(fd, request);
        }
        if (!(way & 6)) answered = pelk::read_ipc_frame(fd, reply);
        ::close(fd);
    });
    return answered;
}

const uid_t callers[] = {0, 1001, 1002, 65534};

// The log budgets' clock: moved on by the harness only, so what refills
// and what fades is the input's doing.
std::atomic<int64_t> budget_clock_ms{0};
std::chrono::steady_clock::time_point budget_clock() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(budget_clock_ms.load()));
}

// The endpoint, and the threads there are while no command is served.
struct endpoint {
    endpoint() {
        pelk::ignore_sigpipe();
        // The users' lines reach their file through the scopes that charge
        // them, and both files are capped small.
        pelk::log_level = 0;
        pelk::log_set_stderr_echo(false);
        pelk::log_set_path(fixture::get().path_of("service.log"));
        pelk::log_set_max_size(2048);
        pelk::log_set_users_path(fixture::get().path_of("users.log"));
        pelk::log_set_users_max_size(1024);
        // A stuck request ends soon; each uid's commands wait a few ms.
        daemon_impl::detail::set_command_limits(8, 4, 5000, 2);
        daemon_impl::detail::set_command_pacing(2, 1000);
        daemon_impl::detail::set_uid_log_clock(&budget_clock);
        served = std::make_unique<daemon_impl::command_endpoint>(
            "remote_fuzz_cmd_" + std::to_string(::getpid()), [](int fd, const std::string& request) {
                std::string copy = request;
                return daemon_client::dispatch_command(fd, copy, &service());
            });
        // Threads the code starts once and keeps (the log's writer, where
        // lines are written) are there before the count is taken.
        std::string unknown, reply;
        pelk::packet_push_cstring(unknown, "warm-up");
        for (const uid_t uid : {0u, 65534u}) (void)exchange(served->path(), uid, 0, unknown, reply);
        size_t steady = 0;
        for (int same = 0; same < 20; ++same) {
            const size_t now = thread_count();
            if (now != steady) same = 0;
            steady = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        idle_threads = steady;
        std::atexit([] { ::unlink(get().served->path().c_str()); });
    }
    static endpoint& get() {
        static endpoint* const e = new endpoint;
        return *e;
    }
    std::unique_ptr<daemon_impl::command_endpoint> served;
    size_t idle_threads = 0;
};


// Until the connection was accepted (a caller that hangs up does not wait
// for that), its thread is gone and its place given back: an input frees
// what it allocated, and the next one finds the places it found.
void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto placed = [] {
        for (const uid_t uid : callers)
            if (daemon_impl::detail::command_places_held(uid) != 0) return true;
        return false;
    };
    while (daemon_impl::detail::command_connections_accepted() < connections_made ||
           thread_count() > endpoint::get().idle_threads || placed()) {
        require(std::chrono::steady_clock::now() < limit);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Once the last connection's thread has ended: the log's writer has written
// every line, and keeps of the last line of each log (to fold repeats) what
// it kept after every other input, so that no input seems to keep memory.
void log_writer_at_rest() {
    for (const std::string_view line : {"input done", "log writer at rest"}) {
        pelk::log_output_to(pelk::log_file::main, line.data(), line.size());
        pelk::log_output_to(pelk::log_file::users, line.data(), line.size());
    }
    pelk::log_flush();
}

// What the input's lines and commands were charged, and what they owe,
// goes with it: each input starts from fresh budgets, and the entries the
// input made in them are given back.
void budgets_afresh() {
    daemon_impl::detail::set_uid_log_budget(64 * 1024, 1024);
    daemon_impl::detail::set_users_log_budget(256 * 1024, 4 * 1024);
    daemon_impl::detail::set_command_pacing(2, 1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    require(flags_installed);
    const bool several = size >= 1 && (data[0] & 4) != 0;
    const size_t head = several ? 3 : 2;
    if (size < head) return 0;
    const bool as_root = ::geteuid() == 0;
    // The callers in turn.
    std::vector<uid_t> uids;
    for (int i = 0; i < (several ? 4 : 1); ++i) {
        const unsigned pick = several ? (data[2] >> (2 * i)) & 3 : data[0] % 4;
        uids.push_back(as_root ? callers[pick] : ::geteuid());
    }
    const unsigned way = data[1];
    std::string request(reinterpret_cast<const char*>(data + head), size - head);
    std::string command;
    {
        std::string copy = request;
        try {
            pelk::packet_pop_string(copy, command);
        } catch (const pelk::exception&) {
            command.clear();
        }
    }
    (void)fixture::get();
    const endpoint& e = endpoint::get();
    if (way & 1) {
        service().expected_uid = 0;
        const std::string reply = daemon_client::dispatch_command(0, request, &service());
        log_writer_at_rest();
        budgets_afresh();
        check_reply(command, reply);
        return 0;
    }
    if (request.size() > pelk::ipc_frame_limit) return 0;
    if (way & 8) daemon_impl::detail::set_command_pacing(0, 0.001);
    if (several) daemon_impl::detail::set_users_log_budget((data[0] >> 3) * 32u + 64u, 1);
    if (way & 16) daemon_impl::detail::set_uid_log_budget(256, 1);
    if (way & 32) request = claiming(request, static_cast<uint64_t>(::getpid()));
    // Connections held waiting: the caller's own uid's, or two others'.
    const unsigned holding = as_root && !several ? (way >> 6) & 3 : 0;
    const uid_t first = uids.front();
    std::vector<uid_t> held_uids;
    if (holding == 1) held_uids.assign(4, first);
    std::vector<uid_t> others;
    for (const uid_t u : callers)
        if (u != 0 && u != first) others.push_back(u);
    for (unsigned i = 0; holding >= 2 && i < (holding == 2 ? 6u : 7u); ++i) held_uids.push_back(others[i % 2]);
    std::vector<daemon_impl::fd_holder> held = hold(e.served->path(), held_uids);
    for (size_t turn = 0; turn < uids.size(); ++turn) {
        const uid_t uid = uids[turn];
        if (several) budget_clock_ms += 1000;
        service().expected_uid = uid;
        std::string reply;
        const bool answered = exchange(e.served->path(), uid, way, request, reply);
        if (turn + 1 == uids.size()) held.clear();
        settle();
        if (!(way & 6)) {
            // Spent: a command of a uid other than root would wait past the
            // deadline. A uid holding its share is refused; otherwise a
            // place is found, however many the others hold.
            const bool spent = (way & 8) && uid != 0;
            require(answered == (!spent && holding != 1));
            if (answered) check_reply(command, reply);
        }
    }
    log_writer_at_rest();
    budgets_afresh();
    return 0;
}
