/*
 * Small wrappers over the environment, processor count and byte copying, plus a crash-report hook
 * slot that enable_core_dumps prefers over enabling core dumps itself.
 */
#include "pelk/sys_helpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pelk {

namespace {
std::atomic<detail::crash_report_hook> crash_hook{nullptr};
} // namespace

std::string get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

int32_t cpu_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; anything below 1 becomes 1.
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

void copy_bytes(void* target, const void* source, size_t count) {
    // Zero counts skip memcpy, so null pointers with a zero count never reach it.
    if (count) std::memcpy(target, source, count);
}

void zero_bytes(void* target, size_t count) {
    if (count) std::memset(target, 0, count);
}

void enable_core_dumps() {
    // The hook's result is ignored; with a hook set, the dumpable flag and core limit are left
    // alone.
    if (auto hook = crash_hook.load(std::memory_order_acquire)) {
        hook(nullptr);
        return;
    }
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &unlimited);
}

namespace detail {
void set_crash_report_hook(crash_report_hook hook) { crash_hook.store(hook, std::memory_order_release); }
crash_report_hook get_crash_report_hook() { return crash_hook.load(std::memory_order_acquire); }
} // namespace detail

} // namespace pelk
