/*
 * Starts the process and picks its role from its own arguments, read from /proc/self/cmdline.
 * "--service" runs the service main, "--service-agent" runs the session agent, and anything else
 * runs the administrator's tool. The tool walks the options left to right with one tool_state, so
 * settings such as --output or --domain reach only the options after them. Install, remove, start
 * and a failed --sudo end the walk with their code. Most commands ask the running service through
 * daemon_client. With --output, results are written after a 1/0 status line. Exceptions become
 * exit codes in daemon_main and process_entry.
 */
#include "KAVU_daemon/command_line.h"

#include "KAVU_daemon/agents_mode.h"
#include "KAVU_daemon/client.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/package.h"
#include "KAVU_daemon/sdbus.h"
#include "KAVU_daemon/service_main.h"
#include "KAVU_daemon/service_unit.h"
#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/socket.h"
#include "pelk/sys_helpers.h"
#include "plugins/common/runtime_start.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace daemon_tool {

namespace {

// The service's own log cap, 512 KiB; set_service_logs applies it.
constexpr uint64_t log_limit = 524288;
// All users together may log 4 KiB a second (uid_log): the kept half holds
// two minutes of the worst flood, and days of what users ordinarily cause.
constexpr uint64_t users_log_limit = 1048576;
constexpr const char* release_date = "2025-05-07";

// Adapts agent_main to the agent role's signature so it can be held in agent_fn.
int32_t session_agent(const std::vector<std::string>& args) { return daemon_impl::agent_main(args); }

// Held atomically: set_role_mains stores them and run_role loads them on each call.
std::atomic<decltype(detail::role_mains::service)> service_fn{&daemon_service::main_service};
std::atomic<decltype(detail::role_mains::agent)> agent_fn{&session_agent};

const char* const usage_lines[] = {
    "Usage",
    " --output [output file]",
    "  dump output of next commands in file",
    " --service-remove",
    "  removes the service",
    " --service-install",
    "  (re)installs the service",
    " --package-install [pkg_file_to_install]",
    "  installs the package by contacting kavu_daemon",
    " --package-check [pkg_to_check]",
    "  checks the package by contacting kavu_daemon",
    " --package-verify [pkg_to_check]",
    "  checks the package without contacting kavu_daemon",
    " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
    "  starts specified command from with installed package with specified options",
    " --instance-delete [instance_id]",
    "  removes instance_id. associated process will not be monitored any more",
    " --daemon-info",
    "  get installed daemon info",
    " --instance-options",
    "  returns current executable running options",
    " --check-issues",
    "  returns possible issues found with running the kavu_daemon",
};

// Puts sep only between items, so {"a","b"} with ", " gives "a, b", and no items give "".
std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The walk's state: where outputs go and what "--service-install" uses.
struct tool_state {
    std::string output;
    std::string domain, user, password;
    bool check_first = false;

    // Does nothing unless --output came earlier; otherwise the file is opened in write_new mode
    // and given text.
    void write_output(const std::string& text) const {
        if (output.empty()) return;
        pelk::file f(output, pelk::file::write_new, true);
        f.write_string(text);
        f.close();
    }
};

// Throws "cmdline_inc" when the option is last and has no value. Otherwise it moves index onto the
// value, so the walk's ++i steps past it.
const std::string& next_arg(size_t& index, const std::vector<std::string>& args) {
    if (index + 1 >= args.size()) throw pelk::error_in("cmdline_inc");
    return args[++index];
}

int32_t service_install(const tool_state& st) {
    static const pelk::logger lg("kavu_daemon");
    // When --service-check came earlier, a service whose check_version reports no mismatch means
    // nothing is done and 0 is returned. A mismatch is logged and the unit is installed; any
    // exception also leads to the install.
    if (st.check_first) {
        try {
            const std::string mismatch = daemon_client::check_version(daemon_client::get_ifc(), nullptr);
            if (mismatch.empty()) return 0;
            daemon_impl::log_args(lg, "%1%", mismatch);
        } catch (...) {
            // No service or no answer: install it.
        }
    }
    return daemon_service::install_service_unit(st.domain, st.user, st.password);
}

// Returns true when the option ends the walk, with code set.
bool run_option(const std::vector<std::string>& args, size_t& i, tool_state& st, int32_t& code) {
    static const pelk::logger lg("kavu_daemon");
    const std::string& opt = args[i];
    // Creates the file at once, so it exists even when no later option writes to it.
    if (opt == "--output") {
        st.output = next_arg(i, args);
        pelk::file f(st.output, pelk::file::write_new, true);
        f.close();
    } else if (opt == "--sudo") {
        // Both uids must be 0: a run with effective uid 0 but real uid 1000 still ends the walk
        // with exit_not_admin.
        const uid_t real = ::getuid(), effective = ::geteuid();
        if (real != 0 || effective != 0) {
            daemon_impl::log_args(lg, "not admin: %1%,%2%", std::to_string(real), std::to_string(effective));
            code = exit_not_admin;
            return true;
        }
    } else if (opt == "--domain") {
        // These three and --service-check only fill st, so they must come before
        // --service-install, which ends the walk.
        st.domain = next_arg(i, args);
    } else if (opt == "--username") {
        st.user = next_arg(i, args);
    } else if (opt == "--password") {
        // Kept for the installation only; never logged or written out.
        st.password = next_arg(i, args);
    } else if (opt == "--service-check") {
        st.check_first = true;
    } else if (opt == "--service-install") {
        // Ends the walk: options after it are never run.
        code = service_install(st);
        return true;
    } else if (opt == "--service-remove") {
        code = daemon_service::remove_service_unit(false);
        return true;
    } else if (opt == "--package-install") {
        // read_package checks the file locally before the service is asked to install it.
        // installed_now is not used here.
        const std::string& path = next_arg(i, args);
        veskjson::element manifest;
        daemon_client::read_package(manifest, path);
        bool installed_now = false;
        const std::string id = daemon_client::get_ifc()->install(path, installed_now);
        daemon_impl::log_args(lg, "package id: %1%", id);
        st.write_output("1\n" + id);
    } else if (opt == "--package-check") {
        const std::string& path = next_arg(i, args);
        veskjson::element manifest;
        daemon_client::read_package(manifest, path);
        // The id comes from the local manifest, and the service is only asked whether that id is
        // installed.
        const std::string id = daemon_client::package_id_of(manifest);
        const bool installed = daemon_client::get_ifc()->check(id);
        daemon_impl::log_args(lg, "package: %2% installed: %1%", installed ? "1" : "0", id);
        st.write_output(std::string(installed ? "1\n" : "0\n") + id);
    } else if (opt == "--package-verify") {
        veskjson::element manifest;
        // Parses locally only; "looks ok" means read_package did not throw.
        daemon_client::read_package(manifest, next_arg(i, args));
        PELK_LOG(lg, "looks ok");
    } else if (opt == "--instance-delete") {
        daemon_client::get_ifc()->delete_instance(next_arg(i, args));
    } else if (opt == "--instance-start") {
        const std::string& instance = next_arg(i, args);
        const std::string& package = next_arg(i, args);
        const std::string& command = next_arg(i, args);
        // The fourth value is a query string split at '&' and '=', so "a=1&b=2" gives a→1 and b→2.
        const auto params = pelk::parse_query(next_arg(i, args), '&', '=');
        int32_t exit_code = 0;
        const std::string result =
            daemon_client::get_ifc()->start(instance, package, command, params, exit_code, nullptr);
        daemon_impl::log_args(lg, "agent start finished with exit code: %1% agnt file: %2%",
                              std::to_string(exit_code), result);
        // Ends the walk with 0 whatever exit code the service reported; that code only reaches the
        // log.
        code = 0;
        return true;
    } else if (opt == "--daemon-info") {
        int64_t version = 0;
        std::string info, runtime;
        const std::string protocols = daemon_client::get_ifc()->version(version, info, &runtime);
        daemon_impl::log_args(lg, "version: %1% info: %2% runtime: %3% proto: %4%", std::to_string(version), info,
                              runtime, protocols);
        // Output lines: 1, version, runtime, info, protocols.
        st.write_output("1\n" + std::to_string(version) + "\n" + runtime + "\n" + info + "\n" + protocols);
    } else if (opt == "--check-issues") {
        std::vector<std::string> issues;
        const bool ok = daemon_impl::check_issues(issues);
        daemon_impl::log_args(lg, "issues: %1%", join(issues, ", "));
        // The first line is 1 when check_issues succeeded, else 0, followed by one issue per line.
        st.write_output(std::string(ok ? "1" : "0") + "\n" + join(issues, "\n"));
    } else if (opt == "--instance-flags") {
        const std::string query = pelk::build_query(daemon_impl::instance_flags(), 0);
        daemon_impl::log_args(lg, "options: %1%", query);
        st.write_output("1\n" + query);
    } else if (opt == "--sleep") {
        unsigned seconds = 0;
        // The value must read as an unsigned number, else the walk stops with error 1112.
        if (std::sscanf(next_arg(i, args).c_str(), "%u", &seconds) != 1)
            throw daemon_client::make_error("invalid timeout", 1112);
        // Whole seconds: no microsecond product to overflow.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        // An unrecognised option stops the walk by throwing; the options before it have already
        // run.
        throw daemon_client::make_error("unknown command line argument", 1117);
    }
    return false;
}

int32_t walk(const std::vector<std::string>& args) {
    static const pelk::logger lg("kavu_daemon");
    // With no arguments, prints the build stamp and usage, then throws so daemon_main returns a
    // failure code.
    if (args.empty()) {
        daemon_impl::log_args(lg, "Build : %1%", __DATE__ " " __TIME__);
        for (const char* line : usage_lines) lg.write(0, line);
        throw pelk::error_in("main");
    }
    tool_state st;
    // Each run_option may move i past the values it consumed. The walk ends early when an option
    // says so, else it returns 0 after the last option.
    for (size_t i = 0; i < args.size(); ++i) {
        int32_t code = 0;
        if (run_option(args, i, st, code)) return code;
    }
    return 0;
}

// Swallows failures so that a log which cannot be flushed does not replace the process's exit
// code.
void flush_log() {
    try {
        pelk::log_flush();
    } catch (...) {
    }
}

} // namespace

// A trailing zero adds no empty piece, but two zeros in a row do: "prog\0a\0\0b\0" yields a, "", b
// once the program name is dropped.
std::vector<std::string> split_cmdline(std::string_view bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        out.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

std::vector<std::string> read_cmdline() {
    static const pelk::logger lg("daemon");
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        PELK_LOG(lg, "can not open /proc/self/cmdline");
        return {};
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 bytes when sysconf cannot give the page size. A single read fills at most
    // this buffer.
    std::string buffer(page > 0 ? static_cast<size_t>(page) : 4096, '\0');
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    // A failed or empty read gives no arguments, which the tool role treats as a request for
    // usage.
    if (n <= 0) {
        PELK_LOG(lg, "can not read /proc/self/cmdline");
        return {};
    }
    return split_cmdline(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

// A pelk::exception is logged with its text and returns exit_error; anything else returns
// exit_other.
int32_t daemon_main(const std::vector<std::string>& args) {
    static const pelk::logger lg("kavu_daemon");
    try {
        return walk(args);
    } catch (const pelk::exception& e) {
        daemon_impl::log_args(lg, "exception: %1%", std::string(e.what()));
        return exit_error;
    } catch (...) {
        PELK_LOG(lg, "exception: NA");
        return exit_other;
    }
}

namespace detail {

void set_role_mains(const role_mains& mains) {
    // Null fields restore the built-in mains, so passing {} undoes a replacement.
    service_fn.store(mains.service ? mains.service : &daemon_service::main_service);
    agent_fn.store(mains.agent ? mains.agent : &session_agent);
}

int32_t run_role(const std::vector<std::string>& args) {
    // The service role returns before the per-user log path below is set, so it keeps the logs
    // process_entry set up.
    if (!args.empty() && args[0] == "--service") return service_fn.load()();
    std::string display;
    // Tool and agent runs log to "/tmp/" + service name + "_" + uid + ".out", one file per user.
    pelk::log_set_path("/tmp/" + daemon_service::installation::get().service_name(display) + "_" +
                       std::to_string(::getuid()) + ".out");
    // Outside the service every line goes to that one file.
    pelk::log_set_users_path("");
    if (!args.empty() && args[0] == "--service-agent") return agent_fn.load()(args);
    // Only the tool role echoes its log to stderr, and without timestamps.
    pelk::log_set_stderr_echo(true);
    pelk::log_set_stderr_timestamps(false);
    const int32_t code = daemon_main(args);
    daemon_impl::log_args(pelk::logger("daemon"), "done %1%", std::to_string(code));
    return code;
}

} // namespace detail

void set_service_logs(const std::string& folder) {
    pelk::log_set_path(folder + "/kavu_daemon.out");
    pelk::log_set_max_size(log_limit);
    pelk::log_set_users_path(folder + "/kavu_daemon_users.out");
    pelk::log_set_users_max_size(users_log_limit);
}

int32_t process_entry() {
    // The exe's folder is taken before the working directory moves there; it becomes the folder of
    // the service logs.
    const std::string log_folder = pelk::get_dir_name(pelk::get_exe_path());
    pelk::change_dir_to_exe_dir();
    (void)pelk::init_plugin_runtime(nullptr, "daemon");
    pelk::init_reserved_fds();
    pelk::enable_core_dumps();
    set_service_logs(log_folder);
    daemon_impl::log_args(pelk::logger("daemon"), "--- starting pid: %1% rdate: %2% ---", std::to_string(::getpid()),
                          release_date);
    // Install is passed through with its code cast to uint32_t. Remove passes true, where the
    // tool's --service-remove passes false, and drops the result.
    daemon_service::detail::set_unit_tasks(
        {[](const std::string& domain, const std::string& user, const std::string& password) {
             return static_cast<uint32_t>(daemon_service::install_service_unit(domain, user, password));
         },
         [] { (void)daemon_service::remove_service_unit(true); }});
    int32_t code = 1;
    try {
        // Any exception escaping the role becomes exit_other, and the log is flushed in every case
        // before the code is returned.
        code = detail::run_role(read_cmdline());
    } catch (...) {
        PELK_LOG(pelk::logger("daemon"), "exception: NA");
        code = exit_other;
    }
    flush_log();
    return code;
}

} // namespace daemon_tool
