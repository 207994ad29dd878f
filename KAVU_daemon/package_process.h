#pragma once
// One package command instance: what it runs, and for a continuous instance
// its record file in the sessions folder, which lets it outlive a restart of
// the service. Every field belongs to the service executor.

#include "KAVU_daemon/os_proc.h"
#include "pelk/fut.h"
#include "pelk/ptask.h"
#include "pelk/refc.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

// sessions_dir() + "/vesk_agent_" + id + ".dat"
std::string record_path_of(const std::string& instance_id);
// Beside the record: who created the instance, as a decimal uid. Not part of
// the record so the record keeps its format; the "*.dat" scan does not see it.
std::string owner_path_of(const std::string& record_path);
// The owner's uid; a missing or unreadable side file counts as root's.
uint32_t read_instance_owner(const std::string& record_path);
// Root-only (0600); replaces a stale one.
void write_instance_owner(const std::string& record_path, uint32_t uid);
// Deletes the record and its side file; failures are ignored.
void delete_record_files(const std::string& record_path);

// In every argument, each "%" + name + "%" becomes that variable's value,
// names in ascending order, inserted text never scanned again.
void substitute_arguments(const environment& env, std::vector<std::string>& arguments);

class package_process final : public pelk::refc_obj_class {
public:
    // With a record path: reads the record; a failure keeps what was read.
    explicit package_process(const std::string& record = "");

    // The process from its record, ready to start.
    static pelk::refc_obj<package_process> from_record(const std::string& record);

    // Writes the record, created 0600; the file must not exist yet.
    void write_record() const;
    // "file_check" names an existing path, or is missing or empty.
    bool check_file() const;
    // Starts unless running or stopped; an unusable program or a failed file
    // check deletes the record instead.
    void start();

    bool stopped = false;
    bool running = false;
    int64_t start_tick = 0;  // of the last start; 0 = never
    std::string record_path;  // empty for one-shot commands
    std::string id;           // also the name of the instance's logger
    std::string binary;
    environment env;
    std::vector<std::string> arguments;
};

// Restart pauses, counted from the last start.
inline constexpr int64_t restart_after_exit_ms = 4000;
inline constexpr int64_t restart_after_error_ms = 10000;

// Once the run's exit code (or failure) is known, posts process_exited with
// it on the service executor.
void follow_run(const pelk::refc_obj<package_process>& p, const pelk::fut<int>& exit_code);
// The run ended: schedules the restart.
void process_exited(pelk::refc_obj<package_process> p, const pelk::catch_result& result);
// Clears running and starts again (nothing once stopped).
void process_restart(pelk::refc_obj<package_process> p);

} // namespace daemon_impl
