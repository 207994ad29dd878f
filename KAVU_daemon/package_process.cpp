/*
 * Keeps the on-disk side of package command instances and drives their run-and-restart cycle. A
 * record holds id, environment, binary and arguments in a netbuf, and the owner uid sits in a side
 * file named from the record path. start launches the program through the OS layer and hands the
 * exit future to follow_run, which posts process_exited on the service scheduler. That waits out
 * what is left of the restart pause and posts process_restart, which calls start again. The cycle
 * ends only when start returns early: stopped is set, the program is not executable or the file
 * check fails.
 */
#include "KAVU_daemon/package_process.h"

#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/service.h"
#include "KAVU_daemon/service_commands.h"
#include "pelk/clock.h"
#include "pelk/escape.h"
#include "pelk/logger.h"
#include "pelk/packet.h"
#include "pelk/timer.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace daemon_impl {

namespace {

constexpr const char* record_suffix = ".dat";

} // namespace

std::string record_path_of(const std::string& instance_id) {
    return sessions_dir() + "/vesk_agent_" + instance_id + record_suffix;
}

std::string owner_path_of(const std::string& record_path) {
    std::string path = record_path;
    // Only a trailing ".dat" is cut: "/s/vesk_agent_7.dat" gives "/s/vesk_agent_7.owner". A path
    // without that suffix simply gains ".owner".
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, record_suffix) == 0) path.resize(path.size() - 4);
    return path + ".owner";
}

uint32_t read_instance_owner(const std::string& record_path) {
    const int fd = ::open(owner_path_of(record_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    struct stat st {};
    // The file counts only when it is a regular file owned by the daemon's effective uid. Anything
    // else reads as 0, the same as a failed open.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    const ssize_t n = usable ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    if (n <= 0) return 0;
    uint64_t uid = 0;
    // At most 15 bytes are read, and every one must be a digit, so a trailing newline or a sign
    // gives 0. Fifteen digits stay below 2^64, so the uint64 never wraps and only the uint32 bound
    // below can reject a large value.
    for (ssize_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        uid = uid * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return uid > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(uid);
}

void write_instance_owner(const std::string& record_path, uint32_t uid) {
    const std::string path = owner_path_of(record_path);
    (void)::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw pelk::errno_error("write_owner", "open");
    const std::string text = std::to_string(uid);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write leaves no half-written uid behind.
    if (!written) {
        (void)::unlink(path.c_str());
        throw pelk::error_in("write_owner");
    }
}

void delete_record_files(const std::string& record_path) {
    // Each delete is tried on its own, so a missing record still lets the side file go.
    for (const std::string& path : {record_path, owner_path_of(record_path)}) {
        try {
            delete_file(path);
        } catch (...) {
        }
    }
}

void substitute_arguments(const environment& env, std::vector<std::string>& arguments) {
    for (std::string& argument : arguments)
        for (const auto& [name, value] : env) pelk::replace_all(argument, "%" + name + "%", value);
}

package_process::package_process(const std::string& record) : record_path(record) {
    if (record.empty()) return;
    try {
        netbuf packet = read_file(record, std::numeric_limits<size_t>::max());
        // A throw at any pop keeps the fields read so far and skips the two variables set below.
        pelk::netbuf_pop_string(packet, id);
        netbuf::pop_string_map(packet, env);
        pelk::netbuf_pop_string(packet, binary);
        netbuf::pop_string_vector(packet, arguments);
        env["DAEMON_FILE"] = record;
        env["DAEMON_ID"] = id;
    } catch (...) {
        // What was read stays; a record without its program fails its start.
    }
}

pelk::refc_obj<package_process> package_process::from_record(const std::string& record) {
    pelk::refc_obj<package_process> p(new package_process(record));
    // DAEMON_FILE is set again here because the constructor skips it when the record fails to
    // read. Substitution runs last, so arguments can name DAEMON_FILE, DAEMON_RUNTIME and the
    // record's own variables.
    p->env["DAEMON_FILE"] = record;
    p->env["DAEMON_RUNTIME"] = daemon_service::installation::get().runtime_dir();
    substitute_arguments(p->env, p->arguments);
    return p;
}

void package_process::write_record() const {
    netbuf packet;
    // Fields go in the reverse of the constructor's pop order: id is pushed last and popped first.
    // Each list's count follows its items, and the arguments go back to front.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) pelk::netbuf_push_string(packet, *it);
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(arguments.size()));
    pelk::netbuf_push_string(packet, binary);
    for (const auto& [name, value] : env) {
        pelk::netbuf_push_string(packet, name);
        pelk::netbuf_push_string(packet, value);
    }
    pelk::netbuf_push_uint32(packet, static_cast<uint32_t>(env.size()));
    pelk::netbuf_push_string(packet, id);
    // The record holds the caller's parameters: created root-only, and never
    // through a link, before the file layer fills it.
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw pelk::errno_error("write_record", "open");
    ::close(fd);
    write_file(record_path, packet);
}

bool package_process::check_file() const {
    const auto it = env.find("file_check");
    if (it == env.end() || it->second.empty()) return true;
    if (exists(it->second)) return true;
    log_args(pelk::logger(id.c_str()), "file check does not exists: %1%", it->second);
    return false;
}

void package_process::start() {
    // running keeps a second start off an instance already in flight. stopped ends the restart
    // cycle, since process_restart always passes through here.
    if (running || stopped) return;
    const pelk::logger lg(id.c_str());
    if (!is_executable_file(binary)) {
        log_args(lg, "executable does not exists: %1%", binary);
        // An instance that cannot start is not retried. Its record and owner file are deleted
        // instead.
        delete_record_files(record_path);
        return;
    }
    if (!check_file()) {
        delete_record_files(record_path);
        return;
    }
    running = true;
    // The tick is taken before the launch, so the restart pause counts from the start and not from
    // the exit.
    start_tick = pelk::tick_ms();
    pelk::fut<int> exit_code;
    // A launch that throws becomes a failed future, so it reaches process_exited and restarts like
    // any other end.
    try {
        exit_code = get_os_sys()->run(id, env, binary, arguments);
    } catch (const pelk::exception& e) {
        exit_code.set_exception(e);
    } catch (...) {
        exit_code.set_exception(pelk::exception());
    }
    // The reference made from this keeps the instance alive until its exit has been handled.
    follow_run(pelk::refc_obj<package_process>(this), exit_code);
}

void follow_run(const pelk::refc_obj<package_process>& p, const pelk::fut<int>& exit_code) {
    pelk::when_settled<int>(exit_code, [p](const pelk::fut_arg<int>& f) {
        // Whatever the future holds becomes a catch_result: the exit code, or the exception it
        // failed with or threw on get.
        pelk::catch_result result = pelk::exception();
        if (auto failure = f.failed_exception()) {
            result = *failure;
        } else {
            try {
                result = f.get();
            } catch (const pelk::exception& e) {
                result = e;  // dropped unanswered
            }
        }
        pelk::pcall(service_scheduler(), &process_exited, p, result);
    });
}

void process_exited(pelk::refc_obj<package_process> p, const pelk::catch_result& result) {
    const pelk::logger lg(p->id.c_str());
    int64_t pause = restart_after_exit_ms;
    if (const int* code = std::get_if<int>(&result)) {
        log_args(lg, "agent exited: %1%", std::to_string(*code));
    } else {
        log_args(lg, "agent error: %1%", std::get<pelk::exception>(result).message());
        pause = restart_after_error_ms;
    }
    const int64_t now = pelk::tick_ms();
    int64_t delay = pause;
    // The pause counts from the last start. Started at 10000 ms and exited at 11000 ms with a 4000
    // ms pause gives a delay of 3000. A run longer than the pause restarts at once, and with no
    // start recorded the whole pause applies.
    if (p->start_tick != 0) delay = p->start_tick + pause > now ? p->start_tick + pause - now : 0;
    pelk::fut<int> due;
    pelk::make_timer_fut(&due, now + delay, nullptr);
    // The restart is posted to the service scheduler when the timer settles; the timer's int value
    // is unused.
    pelk::pcall(service_scheduler(), [p](int) { process_restart(p); }, due);
}

void process_restart(pelk::refc_obj<package_process> p) {
    // running is cleared here rather than at exit, so nothing can start the instance during the
    // pause.
    p->running = false;
    p->start();
}

} // namespace daemon_impl
