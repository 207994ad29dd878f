#pragma once
// A feature flag declared by its dated ticket text and default value, as a
// static record. Records wait on a process-wide pending list until the first
// flag read sets up the process registry and binds them; a bound read is one
// virtual call without a lock.

#include "flag/flag_api.h"

#include <atomic>

namespace flag {

class item {
public:
    // For static initialisers; the text must be static.
    item(const char* text, bool default_value) noexcept;
    item(const item&) = delete;
    item& operator=(const item&) = delete;

    bool get() const {
        if (const item_api* bound = bound_.load(std::memory_order_acquire)) return bound->value();
        return get_unbound();
    }
    const char* text() const { return text_; }
    bool default_value() const { return default_; }

private:
    friend void bind_pending_items(init_item_api* registry);
    bool get_unbound() const;

    const char* text_;
    bool default_;
    std::atomic<item_api*> bound_{nullptr};  // set once, by bind_pending_items
    item* next_ = nullptr;                   // pending list link, read only by the binder
};

// The process registry. The first call sets it up once: the installed one,
// or a local registry over the system flag store with the known flags; then
// it binds every pending item. Later calls return the same registry.
init_item_api* get_api();

// Makes the registry the first get_api publishes instead of the local one
// (the host's, or a test's). False when get_api has already set up, in which
// case nothing changes.
bool install_registry(init_item_api* registry);

// Binds every item on the pending list, the most recently made first.
void bind_pending_items(init_item_api* registry);

namespace testing {
// Stores a setting for the flag in the process registry (declaring the flag
// when nothing did); unpin returns it to its default. Meant for registries
// over test storage: the local registry writes the system flag store.
void pin(const char* text, bool value);
void unpin(const char* text);
} // namespace testing

} // namespace flag
