#pragma once
// One-line system helpers shared by the runtime, and core-dump enabling.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelk {

// The variable's value; empty when it is not set.
std::string get_env(const char* name);
// Online processors; 1 when the system does not say.
int32_t cpu_count();
void copy_bytes(void* target, const void* source, size_t count);
void zero_bytes(void* target, size_t count);
// Calls the crash-reporting hook when one is set (the host's, or the local
// crash set-up's installer); otherwise allows core dumps of any size.
void enable_core_dumps();

namespace detail {
// The crash-reporting hook slot: the host's hook, or the local installer that
// the crash set-up stores. Called with a null agent text.
using crash_report_hook = bool (*)(const char* agent);
void set_crash_report_hook(crash_report_hook hook);
crash_report_hook get_crash_report_hook();
} // namespace detail

} // namespace pelk
