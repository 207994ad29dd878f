#include "flag/item.h"

#include "flag/registry.h"

#include <mutex>

namespace flag {

namespace {

// Items are mostly made by static initialisers, but function-local ones can
// be made on any thread at any time, so the list head is atomic.
std::atomic<item*> pending_head{nullptr};

std::atomic<init_item_api*> installed{nullptr};
std::atomic<bool> setup_started{false};
std::once_flag setup_once;
init_item_api* published = nullptr;  // written once, under setup_once

// Set while this thread runs the one-time set-up: a flag read from inside it
// (the configuration store, logging) gets its default instead of waiting on
// itself.
thread_local bool in_setup = false;

} // namespace

item::item(const char* text, bool default_value) noexcept : text_(text), default_(default_value) {
    next_ = pending_head.load(std::memory_order_relaxed);
    while (!pending_head.compare_exchange_weak(next_, this, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
}

bool item::get_unbound() const {
    if (in_setup) return default_;
    init_item_api* registry = get_api();
    if (const item_api* bound = bound_.load(std::memory_order_acquire)) return bound->value();
    // Made after the set-up: looked up by text at every read. A flag the
    // registry does not know reads its own default.
    const item_api* found = registry->find_item(text_);
    return found ? found->value() : default_;
}

void bind_pending_items(init_item_api* registry) {
    item* it = pending_head.exchange(nullptr, std::memory_order_acquire);
    while (it) {
        item* next = it->next_;
        it->next_ = nullptr;
        it->bound_.store(registry->declare(it->text_, it->default_), std::memory_order_release);
        it = next;
    }
}

init_item_api* get_api() {
    std::call_once(setup_once, [] {
        setup_started.store(true);
        struct setup_mark {
            setup_mark() { in_setup = true; }
            ~setup_mark() { in_setup = false; }
        } mark;
        init_item_api* registry = installed.load();
        if (!registry) registry = create_registry("Vesk Raruz\\flags");
        bind_pending_items(registry);
        published = registry;
    });
    return published;
}

bool install_registry(init_item_api* registry) {
    if (setup_started.load()) return false;
    installed.store(registry);
    return true;
}

namespace testing {

namespace {
item_api* item_for(const char* text) {
    init_item_api* registry = get_api();
    item_api* found = registry->find_item(text);
    return found ? found : registry->declare_ex(true, text, false);
}
} // namespace

void pin(const char* text, bool value) { item_for(text)->set(false, value); }
void unpin(const char* text) { item_for(text)->set(true, false); }

} // namespace testing

} // namespace flag
