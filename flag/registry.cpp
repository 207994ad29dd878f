/*
 * Keeps every flag the process declares, keyed by its normalised name, both per module and by the
 * first module that declared it, over a storage that supplies and persists the settings.
 * Declarations go through declare_in, which makes one item_impl per module and name, seeds it from
 * the storage or from the first module's item, and records issues such as a changed default.
 * item_impl::set comes back through set_item, which updates state and storage together. set_src
 * narrows the registry to one module, and set_source queues source annotations that the next
 * declare_tagged on the registry attaches. One recursive mutex guards all the maps, and the
 * iterations release it before calling back.
 */
#include "flag/registry.h"

#include "flag/item.h"
#include "flag/reg_storage.h"

#include <atomic>

namespace flag {

std::string normalize_name(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    bool copied_last = false;
    for (const char c : text) {
        // Bytes outside ASCII letters and digits, including any with the high bit set, count as
        // separators.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            name += c;
            copied_last = true;
        } else if (c >= 'A' && c <= 'Z') {
            name += static_cast<char>(c - 'A' + 'a');
            copied_last = true;
        } else {
            // A separator is written only after a copied character, so leading separators vanish
            // and a run of them leaves a single "_".
            if (copied_last) name += '_';
            copied_last = false;
        }
    }
    // For example "--Foo Bar!" is "foo_bar_" after the loop and "foo_bar" here. Text with no
    // letters or digits yields an empty name.
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// One flag in one module. Reads take no lock: the fields that change after
// creation are atomics written under the registry's mutex.
class item_impl final : public item_api {
public:
    // state uses the storage's encoding: 0 for the default, 1 for true, -1 for false.
    item_impl(bool default_value, int32_t state, const char* tag, const char* text,
              init_item_api_impl* registry)
        : default_(default_value), state_(state), tag_(tag), text_(text), registry_(registry) {}

    int32_t version() const override { return 2; }
    bool value() const override {
        // A removed flag reads as true whatever its state or default.
        if (removed_.load(std::memory_order_relaxed)) return true;
        const int32_t state = state_.load(std::memory_order_relaxed);
        // For example state -1 gives false even when default_ is true, and state 0 falls back to
        // default_.
        return state != 0 ? state > 0 : default_;
    }
    bool is_default() const override { return state_.load(std::memory_order_relaxed) == 0; }
    void set(bool use_default, bool value) override {
        // Goes through the registry so that the new state and the stored value change under one
        // lock.
        registry_->set_item(*this, use_default ? 0 : value ? 1 : -1);
    }
    const char* tag() const override { return tag_; }
    int32_t declaration_count() const override { return count_.load(std::memory_order_relaxed); }
    bool is_declared_ex() const override { return declared_ex_.load(std::memory_order_relaxed); }
    bool default_value() const override { return default_; }

    int32_t state() const { return state_.load(std::memory_order_relaxed); }
    bool removed() const { return removed_.load(std::memory_order_relaxed); }
    const char* text() const { return text_; }

private:
    friend class init_item_api_impl;

    const bool default_;  // already ORed with development mode
    std::atomic<int32_t> state_;
    std::atomic<bool> removed_{false};
    std::atomic<bool> declared_ex_{false};
    // Counts only the counted paths (declare on the registry or on a module view); declare_tagged
    // and declare_ex leave it unchanged.
    std::atomic<int32_t> count_{0};
    const char* const tag_;
    const char* const text_;
    init_item_api_impl* const registry_;
};

// A registry scoped to one module; its removal, store and issue operations
// do nothing.
class set_src final : public init_item_api {
public:
    set_src(init_item_api_impl* registry, std::string module)
        : registry_(registry), module_(std::move(module)) {}

    item_api* find_item(const char* text) override { return registry_->find_in(module_, text); }
    item_api* declare_tagged(bool static_texts, const char* tag, const char* text,
                             bool default_value) override {
        // Pending source annotations are not attached here; only the registry's own declare_tagged
        // takes them.
        return registry_->declare_in(module_, static_texts, tag, text, default_value, false, false, false);
    }
    item_api* declare(const char* text, bool default_value) override {
        // Unlike the registry's own declare, this path is not quiet, so a true default on a flag
        // this module first declared false is recorded.
        return registry_->declare_in(module_, true, nullptr, text, default_value, true, false, false);
    }
    item_api* declare_ex(bool static_texts, const char* text, bool default_value) override {
        return registry_->declare_in(module_, static_texts, nullptr, text, default_value, false, true, false);
    }
    void for_each_active(void* context, item_callback callback) override {
        registry_->for_each_active_in(module_, context, callback);
    }
    void store(const char*, const item_api&) override {}
    item_api* declare_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, item_callback) override {}
    void for_each_issue(void*, issue_callback) override {}

private:
    init_item_api_impl* const registry_;
    const std::string module_;
};

init_item_api_impl::init_item_api_impl(item_storage_api* storage) : storage_(storage) {
    // Only a stored "true" turns development mode on. It is read once, before any declaration, so
    // every default computed later includes it.
    development_mode_ = storage_->get("development_mode") == 1;
}

init_item_api_impl::~init_item_api_impl() = default;

// A deque leaves earlier strings in place as new ones are added, so the c_str pointers handed out
// stay valid while the registry lives.
const char* init_item_api_impl::keep(const char* text) { return owned_texts_.emplace_back(text).c_str(); }

// One message per name: a later issue on the same flag replaces the earlier one.
void init_item_api_impl::record(const std::string& name, const char* message) { messages_[name] = message; }

item_api* init_item_api_impl::declare_in(const std::string& module, bool static_texts, const char* tag,
                                         const char* text, bool default_value, bool counted, bool ex,
                                         bool quiet) {
    // The mutex is recursive, so declare_tagged and declare_removed can call this while they
    // already hold it.
    pelk::scoped_lock lock(mutex_);
    const std::string name = normalize_name(text);
    // Development mode turns every default to true.
    bool d = default_value || development_mode_;
    // Creates the module's map and the slot on first use; a non-null slot means this module has
    // already declared the name.
    item_impl*& slot = modules_[module][name];
    if (slot) {
        // Only a change from false to true is reported, and only on paths that are not quiet.
        if (!quiet && d && !slot->default_) record(name, "default changed");
        if (slot->removed()) record(name, "already removed");
    } else {
        item_impl*& first = items_by_name_[name];
        // Tags not marked static are copied; static ones are used as given.
        const char* kept_tag = tag && !static_texts ? keep(tag) : tag;
        if (first) {
            // Another module declared it first: share its text and setting.
            if (!d && counted) d = first->default_;
            // The state is copied as it stands now; a later set on either item changes only that
            // item.
            slot = owned_items_.emplace_back(
                std::make_unique<item_impl>(d, first->state(), kept_tag, first->text(), this)).get();
        } else {
            const char* kept_text = static_texts ? text : keep(text);
            // A missing or empty setting reads as 0, so the flag starts at its default.
            const int32_t state = storage_->get(name.c_str());
            slot = owned_items_.emplace_back(std::make_unique<item_impl>(d, state, kept_tag, kept_text, this))
                       .get();
            // first refers into items_by_name_, so this makes the new item the name's first
            // declaration.
            first = slot;
        }
    }
    item_impl* item = slot;
    // Happens only when this module's existing item has no tag; a newly made item gets the given
    // tag.
    if (tag && !item->tag()) record(name, "tag changed");
    if (counted) item->count_.fetch_add(1, std::memory_order_relaxed);
    if (ex) item->declared_ex_.store(true, std::memory_order_relaxed);
    return item;
}

item_api* init_item_api_impl::declare_tagged(bool static_texts, const char* tag, const char* text,
                                             bool default_value) {
    pelk::scoped_lock lock(mutex_);
    item_api* item = declare_in(own_module_, static_texts, tag, text, default_value, false, false, false);
    // Every source queued by set_source since the last tagged declaration goes to this item, and
    // the queue is emptied. A set per source keeps out duplicates when a flag is declared again.
    for (const source_key& source : pending_sources_) sources_[source].insert(item);
    pending_sources_.clear();
    return item;
}

item_api* init_item_api_impl::declare(const char* text, bool default_value) {
    // Quiet, so a changed default is not recorded; counted, so for_each_active_in reports the
    // flag.
    return declare_in(own_module_, true, nullptr, text, default_value, true, false, true);
}

item_api* init_item_api_impl::declare_ex(bool static_texts, const char* text, bool default_value) {
    return declare_in(own_module_, static_texts, nullptr, text, default_value, false, true, true);
}

item_api* init_item_api_impl::declare_removed(const char* text) {
    pelk::scoped_lock lock(mutex_);
    auto* item =
        static_cast<item_impl*>(declare_in(own_module_, true, nullptr, text, true, false, false, false));
    item->removed_.store(true, std::memory_order_relaxed);
    return item;
}

item_api* init_item_api_impl::find_in(const std::string& module, const char* text) {
    const std::string name = normalize_name(text);
    pelk::scoped_lock lock(mutex_);
    // operator[] adds an empty map for an unknown module, so after a lookup has_module reports
    // that module as present.
    const module_map& items = modules_[module];
    auto it = items.find(name);
    return it == items.end() ? nullptr : it->second;
}

item_api* init_item_api_impl::find_item(const char* text) { return find_in(own_module_, text); }

bool init_item_api_impl::has_module(const std::string& module_name) {
    pelk::scoped_lock lock(mutex_);
    return modules_.count(module_name) != 0;
}

void init_item_api_impl::set_item(item_impl& item, int32_t state) {
    // The text is the one kept at first declaration, so the name matches the storage key the item
    // was read under.
    const std::string name = normalize_name(item.text());
    // The storage is this registry's own and has no lock: holding ours keeps
    // the stored value in step with the state.
    pelk::scoped_lock lock(mutex_);
    // The state is set before the storage reads is_default and value from the item, so the stored
    // value is the new one.
    item.state_.store(state, std::memory_order_relaxed);
    storage_->store(name.c_str(), item);
}

void init_item_api_impl::store(const char* text, const item_api& item) {
    const std::string name = normalize_name(text);
    pelk::scoped_lock lock(mutex_);
    storage_->store(name.c_str(), item);
}

init_item_api* init_item_api_impl::create_api_module(const char* module_name) {
    pelk::scoped_lock lock(mutex_);
    // Each call makes a new view, even for a module name already seen; views are freed only with
    // the registry.
    return owned_views_.emplace_back(std::make_unique<set_src>(this, module_name)).get();
}

void init_item_api_impl::set_source(const char* project_path, const char* language) {
    pelk::scoped_lock lock(mutex_);
    // Queued until the next declare_tagged on the registry itself, in its own module.
    pending_sources_.emplace_back(project_path, language);
}

// The iterations walk a copy taken under the mutex, so callbacks may call
// back into the registry. A slot is null only after a failed allocation.

void init_item_api_impl::for_each_active(void* context, item_callback callback) {
    pelk::scoped_lock lock(mutex_);
    // items_by_name_ holds the first module's item for each name, so each flag is reported once,
    // with that item's state.
    const auto items = items_by_name_;
    lock.unlock();
    for (const auto& [name, item] : items)
        if (item && !item->removed()) callback(context, item->text(), item);
}

void init_item_api_impl::for_each_removed(void* context, item_callback callback) {
    pelk::scoped_lock lock(mutex_);
    const auto items = items_by_name_;
    lock.unlock();
    for (const auto& [name, item] : items)
        if (item && item->removed()) callback(context, item->text(), item);
}

void init_item_api_impl::for_each_issue(void* context, issue_callback callback) {
    pelk::scoped_lock lock(mutex_);
    std::vector<std::pair<const char*, item_impl*>> issues;
    // Messages stay after reporting, so each call reports every recorded issue again.
    for (const auto& [name, message] : messages_) {
        auto it = items_by_name_.find(name);
        if (it != items_by_name_.end() && it->second) issues.emplace_back(message, it->second);
    }
    lock.unlock();
    for (const auto& [message, item] : issues) callback(context, message, item->text(), item);
}

void init_item_api_impl::for_each_source(void* context, source_callback callback) {
    pelk::scoped_lock lock(mutex_);
    const auto sources = sources_;
    lock.unlock();
    for (const auto& [source, items] : sources)
        for (item_api* item : items)
            callback(context, static_cast<item_impl*>(item)->text(), source.first.c_str(),
                     source.second.c_str(), item);
}

void init_item_api_impl::for_each_module_item(void* context, module_item_callback callback) {
    pelk::scoped_lock lock(mutex_);
    // Unlike for_each_active, this visits each module's own item, so a flag declared in several
    // modules appears once per module.
    const auto modules = modules_;
    lock.unlock();
    for (const auto& [module, items] : modules)
        for (const auto& [name, item] : items)
            if (item && !item->removed()) callback(context, item->text(), module.c_str(), item);
}

void init_item_api_impl::for_each_active_in(const std::string& module, void* context,
                                            item_callback callback) {
    pelk::scoped_lock lock(mutex_);
    // find rather than operator[], so asking about an unknown module adds nothing.
    auto found = modules_.find(module);
    if (found == modules_.end()) return;
    const module_map items = found->second;
    lock.unlock();
    // Items declared only through declare_tagged are left out, because they carry no count and no
    // declare_ex mark.
    for (const auto& [name, item] : items)
        if (item && !item->removed() && (item->declaration_count() > 0 || item->is_declared_ex()))
            callback(context, item->text(), item);
}

init_item_api_impl* create_registry(const char* storage_path) {
    // true selects the system configuration root.
    auto storage = std::make_unique<reg_storage>(storage_path, true);
    auto* registry = new init_item_api_impl(storage.get());  // lives for the whole process
    // The registry takes over the storage, so the pointer given to its constructor stays valid for
    // the registry's lifetime.
    registry->owned_storage_ = std::move(storage);
    registry->register_known_items();
    bind_pending_items(registry);
    return registry;
}

} // namespace flag
