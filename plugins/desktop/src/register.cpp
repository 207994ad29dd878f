#include "plugins/desktop/src/register.h"

#include "drivers/install_drivers.h"
#include "pelk/logger.h"

#include <atomic>

namespace plugin {

namespace {
std::atomic<plugin_abi::host*> recorded_host{nullptr};
std::atomic<int> registrations{0};
} // namespace

void set_host(plugin_abi::host* h) { recorded_host.store(h, std::memory_order_release); }
plugin_abi::host* host() { return recorded_host.load(std::memory_order_acquire); }

void register_desktop() {
    ++registrations;
    // Before any encoder or decoder exists.
    kavu_linux::install_drivers();
    PELK_LOG(pelk::logger("desktop"), "plug-in registered");
}

int register_desktop_calls() { return registrations.load(); }

} // namespace plugin
