#pragma once
// The flag interfaces shared with the host: one flag as one module sees it,
// a registry (or a module view of one) and the persistent settings behind a
// registry. The host implements the first two for its own registry, the flag
// settings tool implements the storage. Slot order is part of the contract,
// so none of them has a virtual destructor (it would add slots); objects
// handed out through them are owned by the side that made them.

#include <cstdint>
#include <string>

namespace flag {

class item_api {
public:
    virtual int32_t version() const = 0;  // 2
    // True when removed; else the stored state when set; else the default.
    virtual bool value() const = 0;
    virtual bool is_default() const = 0;
    virtual void set(bool use_default, bool value) = 0;
    virtual const char* tag() const = 0;
    virtual int32_t declaration_count() const = 0;
    virtual bool is_declared_ex() const = 0;
    virtual bool default_value() const = 0;

protected:
    item_api() = default;
    item_api(const item_api&) = default;
    item_api& operator=(const item_api&) = default;
    ~item_api() = default;
};

using item_callback = void (*)(void* context, const char* text, item_api* item);
using issue_callback = void (*)(void* context, const char* message, const char* text, item_api* item);
using source_callback = void (*)(void* context, const char* text, const char* project_path,
                                 const char* language, item_api* item);
using module_item_callback = void (*)(void* context, const char* text, const char* module_name,
                                      item_api* item);

class init_item_api {
public:
    virtual item_api* find_item(const char* text) = 0;
    virtual item_api* declare_tagged(bool static_texts, const char* tag, const char* text,
                                     bool default_value) = 0;
    virtual item_api* declare(const char* text, bool default_value) = 0;
    virtual item_api* declare_ex(bool static_texts, const char* text, bool default_value) = 0;
    virtual void for_each_active(void* context, item_callback callback) = 0;
    virtual void store(const char* text, const item_api& item) = 0;
    virtual item_api* declare_removed(const char* text) = 0;
    virtual void for_each_removed(void* context, item_callback callback) = 0;
    virtual void for_each_issue(void* context, issue_callback callback) = 0;

protected:
    init_item_api() = default;
    init_item_api(const init_item_api&) = default;
    init_item_api& operator=(const init_item_api&) = default;
    ~init_item_api() = default;
};

class init_item_api_v1 : public init_item_api {
public:
    virtual int32_t version() const = 0;  // 1
    // A view of the registry scoped to one module; the registry keeps it.
    virtual init_item_api* create_api_module(const char* module_name) = 0;
    // Queues a source annotation for the next declare_tagged.
    virtual void set_source(const char* project_path, const char* language) = 0;
    virtual void for_each_source(void* context, source_callback callback) = 0;
    virtual void for_each_module_item(void* context, module_item_callback callback) = 0;

protected:
    init_item_api_v1() = default;
    init_item_api_v1(const init_item_api_v1&) = default;
    init_item_api_v1& operator=(const init_item_api_v1&) = default;
    ~init_item_api_v1() = default;
};

class item_storage_api {
public:
    // Records the item's setting, or removes it when the item is at its default.
    virtual void store(const char* name, const item_api& item) = 0;
    // 0 no setting, 1 true, -1 false.
    virtual int32_t get(const char* name) = 0;

protected:
    item_storage_api() = default;
    item_storage_api(const item_storage_api&) = default;
    item_storage_api& operator=(const item_storage_api&) = default;
    ~item_storage_api() = default;
};

class item_storage_ex_api : public item_storage_api {
public:
    // The store's settings as the settings text of the flag settings tool.
    virtual std::string save() = 0;
    virtual void load(init_item_api* registry, const std::string& settings) const = 0;

protected:
    item_storage_ex_api() = default;
    item_storage_ex_api(const item_storage_ex_api&) = default;
    item_storage_ex_api& operator=(const item_storage_ex_api&) = default;
    ~item_storage_ex_api() = default;
};

static_assert(sizeof(item_api) == sizeof(void*));
static_assert(sizeof(init_item_api_v1) == sizeof(void*));
static_assert(sizeof(item_storage_ex_api) == sizeof(void*));

} // namespace flag
