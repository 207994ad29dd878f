#pragma once
// Ending the process and the signal set-up of a process without a host.

namespace pelk {

// For broken invariants: runs the fatal-error hook, then ends the process
// through SIGSEGV (a core dump where allowed), or abort when that fails.
[[noreturn]] void fatal_error();
// Exit status 0 when clean, else SIGKILL to the own process.
[[noreturn]] void kill_self(bool clean);
void ignore_sigpipe();
// An empty SIGCHLD handler: children stay waitable, blocking calls return on a child's exit.
void catch_sigchld();

namespace detail {
// Runs first in fatal_error: the host's hook, else the crash set-up's (which
// aborts). Without either, fatal_error goes straight to SIGSEGV. Null removes
// the hook.
using fatal_error_hook = void (*)();
void set_fatal_error_hook(fatal_error_hook hook);
} // namespace detail

} // namespace pelk
