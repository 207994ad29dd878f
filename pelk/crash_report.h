#pragma once
// Crash records: prepared while the process is healthy, appended on a fatal
// signal by a handler that only formats into fixed buffers and writes.

#include <csignal>
#include <cstddef>

namespace pelk {

struct crash_state;

// Start-up: terminate handler, crash block and report preparation, once per
// process. With the host's crash-reporting hook only the terminate handler.
void setup_crash_handler();
// Fills id and path (first time only), executable path and name, and header.
void prepare_crash_report(crash_state* state, const char* agent);
// False without a crash state; installs the signal handlers once.
bool install_crash_signals(const char* agent);
void on_crash_signal(int signal, siginfo_t* info, void* context);
void write_crash_record(int signal, int code);
// The host's crash exit hook, called at most once.
void run_crash_exit_hook();
// prefix + "YYYY-MM-DDThh:mm:ssZ" (UTC) + suffix; async-signal-safe.
// False when the time cannot be read or the buffer is too small.
bool format_utc_stamp(char* buffer, size_t size, const char* prefix, const char* suffix);

namespace detail {
// The host's crash exit hook: a pointer to its function pointer.
using crash_exit_fn = void (*)();
void set_crash_exit_hook(crash_exit_fn* hook);
// Tests and diagnostics.
bool crash_block_mapped();
const char* crash_report_path();
const char* crash_report_header();
} // namespace detail

} // namespace pelk
