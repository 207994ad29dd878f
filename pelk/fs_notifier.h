#pragma once
// Watching paths for changes with inotify, on a thread of the notifier's own.

#include "pelk/refc.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pelk {

// Called on the notifier thread; hand longer work to an executor.
// Exceptions are swallowed.
class fs_notifier_cb : public refc_obj_class {
public:
    // Something changed under the watched root (the root path is passed).
    virtual void changed(const std::string& path) = 0;
    virtual void watch_added(const std::string& /*path*/) {}
    virtual void watch_failed(const std::string& /*path*/) {}
};

class inotify_fs_thread;

class fs_notifier_ex : public refc_obj_class {
public:
    // timeout_ms: how long the thread waits for events before it retries
    // roots that are missing (-1: only on events).
    fs_notifier_ex(const refc_obj<fs_notifier_cb>& callback, int32_t timeout_ms);
    // Stops and joins the thread; the watches go with it.
    ~fs_notifier_ex() override;

    // Returns at once; the watch is set up on the thread. depth counts the
    // levels of sub-directories watched below the root (0: the root alone).
    void add(const std::string& path, int32_t depth);

private:
    refc_obj<fs_notifier_cb> callback_;
    std::unique_ptr<inotify_fs_thread> thread_;
};

} // namespace pelk
