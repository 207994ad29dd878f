#pragma once
// The watch on the sessions folder: changes there lead, 500 ms later and
// once however many came, to a scan of the instance records on the service
// executor.

#include "pelk/fs_notifier.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace daemon_impl {

class sessions_change_cb final : public pelk::fs_notifier_cb {
public:
    // On the notifier's thread.
    void changed(const std::string& path) override;
    void watch_failed(const std::string& path) override;
    // On the service executor: the debounced scan.
    void on_timer(int);

private:
    std::atomic<int32_t> pending_{0};
};

inline constexpr int64_t sessions_debounce_ms = 500;

// Creates the folder when it can, then the watcher; both live until the
// process ends.
void watch_sessions();

} // namespace daemon_impl
