// The start command: one command of an installed package, run once or kept
// running as a continuous instance with its record file.

#include "KAVU_daemon/caller_rights.h"
#include "KAVU_daemon/command_entry.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/manifest_store.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/os_linux.h"
#include "KAVU_daemon/safe_id.h"
#include "KAVU_daemon/service.h"
#include "pelk/fs.h"
#include "pelk/logger.h"

#include <cerrno>
#include <cstdlib>

namespace daemon_impl {

namespace {

using daemon_client::make_error;

const pelk::logger lg("daemon_service");

// Put in code before the wait, so a timed-out or failed wait returns it.
constexpr int32_t no_exit_code = 73662464;
constexpr int64_t exit_wait_max_ms = 2000;

// A value read the way "%lld" reads it: leading blanks skipped, the rest
// after the number ignored. False when no number starts the text.
bool read_wait_ms(const std::string& text, int64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Overflow is not rejected: strtoll saturates and start then clamps the value, so
    // "99999999999999999999" becomes 2000.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    out = v;
    return true;
}

} // namespace

std::string service::start(const std::string& instance_id, const std::string& package_id,
                           const std::string& command_id, const std::map<std::string, std::string>& params,
                           int32_t& code, const pipe_info* caller) {
    // Every start needs a caller; a null one ends the process.
    if (!caller) std::abort();
    if (!is_safe_id(instance_id) || !is_safe_id(package_id) || !is_safe_id(command_id)) {
        PELK_LOG(lg, "unsafe id");
        throw make_error("unsafe instance id", 526);
    }
    daemon_service::installation& inst = daemon_service::installation::get();
    pelk::refc_obj<package_process> p(new package_process());
    allowed_options allow;
    // The "internal" package takes its command from the installation's built-in spec, and the
    // binary becomes this executable whatever the spec names.
    if (package_id == "internal") {
        const char* spec = inst.internal_package_spec();
        if (!spec) throw make_error("package cmd_id not implemented", 536);
        veskjson::element doc;
        doc.parse(spec);
        const veskjson::element* found = doc.find(command_id);
        const veskjson::element entry = found ? *found : veskjson::element();
        if (!read_command_entry(entry, p->env, p->binary, p->arguments, allow))
            throw make_error("package cmd_id is invalid", 546);
        p->binary = pelk::get_exe_path();
    } else {
        if (!inst.is_package_installed(package_id)) throw make_error("package id is invalid", 551);
        const veskjson::element entry = package_command(package_id, command_id);
        if (!entry.object_ptr()) throw make_error("package id or cmd is invalid", 556);
        if (!read_command_entry(entry, p->env, p->binary, p->arguments, allow))
            throw make_error("package spec is invalid", 560);
        // A package's binary is resolved relative to its package folder.
        p->binary = inst.package_dir(package_id) + "/" + p->binary;
    }
    if (allow.present)
        p->env["pkg_version"] = "2";
    else
        PELK_LOG(lg, "warning using package without allowed options");
    // Parameters are checked in this order: the DAEMON prefix is reserved, spec-defined names
    // cannot be overridden, and an allowed list, when present, limits names. file_check always
    // passes the list.
    for (const auto& [name, value] : params) {
        if (name.rfind("DAEMON", 0) == 0) throw make_error("parameter is invalid - DAEMON prefix is not allowed", 578);
        if (p->env.count(name)) throw make_error("parameter is invalid - predefined parameter used: " + name, 581);
        if (allow.present && !allow.names.count(name) && name != "file_check")
            throw make_error("parameter not allowed: " + name, 594);
        p->env[name] = value;
    }
    const auto check = p->env.find("file_check");
    if (check != p->env.end() && !check->second.empty() && check->second.find('%') != std::string::npos)
        throw make_error("invalid file_check argument", 603);
    const auto continuous_value = p->env.find("continuous");
    if (continuous_value == p->env.end()) throw make_error("missing continuous arg", 608);
    // Only the exact text "true" makes the instance continuous; any other value runs the command
    // once.
    const bool continuous = continuous_value->second == "true";

    // Where the program would run: a continuous instance runs in the
    // console's session whatever it names.
    std::string target;
    if (!continuous) {
        const auto s = p->env.find("session");
        // The placeholder resolves to the caller's session. A continuous instance keeps an empty
        // target.
        if (s != p->env.end()) target = s->second == "%DAEMON_PIPE_SESSION%" ? caller->session : s->second;
    }
    // Session rights are checked before the executable or the record are touched.
    require_session_right(*caller, target, 634);

    log_args(lg, "checking executable: %1%", p->binary);
    if (!is_executable_file(p->binary)) throw make_error("executable does not exists", 614);
    inst.prepare_runtime_path();
    code = 0;

    if (continuous) {
        p->id = instance_id;
        p->record_path = record_path_of(instance_id);
        // An existing record means the instance id is already taken.
        if (exists(p->record_path)) throw make_error("agent already exists", 626);
        if (!p->check_file()) throw make_error("file check does not exist", 630);
        // session is dropped before the record is written, so the record never carries it.
        p->env.erase("session");
        // The owner note is written first; if writing the record fails, both files are removed.
        write_instance_owner(p->record_path, caller->uid);
        try {
            p->write_record();
        } catch (...) {
            delete_record_files(p->record_path);
            throw;
        }
        // A fresh entry is reloaded from the record, as scan_instances does. An entry already in
        // the table is kept as is.
        pelk::refc_obj<package_process>& entry = instances_[p->record_path];
        if (!entry) {
            entry = package_process::from_record(p->record_path);
            // With wait_for_start and a real connection, the entry is marked running and follows
            // the caller's own process. An attach failure goes into the future, so follow_run sees
            // it.
            if (p->env.count("wait_for_start") && caller->fd != 0) {
                environment watch_env = p->env;
                watch_env["DAEMON_PIPE_PID"] = std::to_string(caller->pid);
                entry->running = true;
                entry->start_tick = 1;
                pelk::fut<int> ended;
                try {
                    ended = get_os_sys()->attach(process(static_cast<uint64_t>(caller->pid), caller->session, caller->pidfd),
                                                 watch_env);
                } catch (const pelk::exception& e) {
                    ended.set_exception(e);
                }
                follow_run(entry, ended);
            }
        }
        update_instances();
        return p->record_path;
    }

    p->id = instance_id;
    // One-shot run: the caller's pid is passed in, and the session placeholder resolves before the
    // arguments are substituted.
    p->env["DAEMON_PIPE_PID"] = std::to_string(caller->pid);
    if (const auto s = p->env.find("session"); s != p->env.end() && s->second == "%DAEMON_PIPE_SESSION%")
        s->second = caller->session;
    substitute_arguments(p->env, p->arguments);
    pelk::fut<int> exit_code = get_os_sys()->run(p->id, p->env, p->binary, p->arguments);
    int64_t wait_ms = 0;
    const auto w = p->env.find("wait_for_exit");
    // The wait happens only when wait_for_exit starts with a number. Negative becomes 1 and
    // anything above 2000 becomes 2000, so "5000" waits 2 s.
    if (w != p->env.end() && read_wait_ms(w->second, wait_ms)) {
        if (wait_ms < 0) wait_ms = 1;
        if (wait_ms > exit_wait_max_ms) wait_ms = exit_wait_max_ms;
        code = no_exit_code;
        log_args(lg, "waiting for exit: %1%", std::to_string(wait_ms));
        try {
            // On a timeout or failure, code keeps no_exit_code. A one-shot start always returns
            // "".
            code = exit_code.wait(wait_ms, true);
        } catch (...) {
            PELK_LOG(lg, "timeout ...");
        }
        log_args(lg, "returning: 0x%1%", hex_text(static_cast<uint32_t>(code)));
    }
    return "";
}

} // namespace daemon_impl
