#pragma once
// The local flag registry: every flag of the process with its default, its
// stored setting, its tag, its source annotations and the module that
// declared it, over a storage of persistent settings.

#include "flag/flag_api.h"
#include "pelk/mutex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flag {

// The key of a flag: a-z and 0-9 kept (A-Z lowered); any run of other bytes
// becomes one "_", none at either end.
std::string normalize_name(std::string_view text);

class item_impl;
class set_src;
class reg_storage;

class init_item_api_impl final : public init_item_api_v1 {
public:
    // The storage is not owned and must outlive the registry.
    explicit init_item_api_impl(item_storage_api* storage);
    init_item_api_impl(const init_item_api_impl&) = delete;
    init_item_api_impl& operator=(const init_item_api_impl&) = delete;
    ~init_item_api_impl();

    item_api* find_item(const char* text) override;
    item_api* declare_tagged(bool static_texts, const char* tag, const char* text,
                             bool default_value) override;
    item_api* declare(const char* text, bool default_value) override;
    item_api* declare_ex(bool static_texts, const char* text, bool default_value) override;
    void for_each_active(void* context, item_callback callback) override;
    void store(const char* text, const item_api& item) override;
    item_api* declare_removed(const char* text) override;
    void for_each_removed(void* context, item_callback callback) override;
    void for_each_issue(void* context, issue_callback callback) override;

    int32_t version() const override { return 1; }
    init_item_api* create_api_module(const char* module_name) override;
    void set_source(const char* project_path, const char* language) override;
    void for_each_source(void* context, source_callback callback) override;
    void for_each_module_item(void* context, module_item_callback callback) override;

    // The list of flags known to the product line: retired flags first, then
    // the live ones with their listed defaults and tags.
    void register_known_items();

    bool development_mode() const { return development_mode_; }
    // The storage create_registry made for this registry; null otherwise.
    const reg_storage* own_storage() const { return owned_storage_.get(); }
    bool has_module(const std::string& module_name);

private:
    friend class item_impl;
    friend class set_src;
    friend init_item_api_impl* create_registry(const char* storage_path);

    using module_map = std::map<std::string, item_impl*>;
    using source_key = std::pair<std::string, std::string>;

    item_api* declare_in(const std::string& module, bool static_texts, const char* tag, const char* text,
                         bool default_value, bool counted, bool ex, bool quiet);
    item_api* find_in(const std::string& module, const char* text);
    void for_each_active_in(const std::string& module, void* context, item_callback callback);
    void record(const std::string& name, const char* message);
    const char* keep(const char* text);
    void set_item(item_impl& item, int32_t state);

    pelk::rec_mutex mutex_;
    // Everything below is guarded by mutex_.
    item_storage_api* storage_;
    std::map<std::string, item_impl*> items_by_name_;
    std::map<std::string, module_map> modules_;
    std::map<std::string, const char*> messages_;
    std::map<source_key, std::set<item_api*>> sources_;
    std::vector<source_key> pending_sources_;
    bool development_mode_ = false;
    std::string own_module_ = "exe";
    // Owned objects; handed out as plain pointers for the registry's lifetime.
    std::deque<std::unique_ptr<item_impl>> owned_items_;
    std::deque<std::unique_ptr<set_src>> owned_views_;
    std::deque<std::string> owned_texts_;
    std::unique_ptr<reg_storage> owned_storage_;
};

// The local registry over the system flag store under the key, with the
// known flags registered and the pending items bound. Never destroyed.
init_item_api_impl* create_registry(const char* storage_path);

} // namespace flag
