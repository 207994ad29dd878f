/*
 * Holds one atomically stored hook; notify_path_access forwards each path, length and access kind
 * to it and drops its result.
 */
#include "pelk/path_access.h"

#include <atomic>

namespace pelk {

namespace {
std::atomic<detail::path_access_hook> hook{nullptr};
} // namespace

void notify_path_access(const char* path, size_t length, uint32_t access) {
    if (auto h = hook.load(std::memory_order_acquire)) (void)h(path, length, access);
}

void detail::set_path_access_hook(path_access_hook h) { hook.store(h, std::memory_order_release); }

} // namespace pelk
