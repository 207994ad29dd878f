/*
 * Keeps the host pointer in one process-wide atomic; the release store pairs with the acquire load
 * in host().
 */
#include "plugins/common/plugin_host.h"

#include <atomic>

namespace plugin {

namespace {
std::atomic<plugin_abi::host*> recorded_host{nullptr};
}

void set_host(plugin_abi::host* h) { recorded_host.store(h, std::memory_order_release); }
plugin_abi::host* host() { return recorded_host.load(std::memory_order_acquire); }

} // namespace plugin
