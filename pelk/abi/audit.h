#pragma once
// The host's audit sink as the file-transfer plug-in calls it, and the table
// of a list of key and value texts that carries an event's fields.

#include "pelk/abi/values.h"
#include "pelk/refc.h"

#include <cstddef>
#include <cstdint>

namespace pelk_abi {

// One entry: the key and the value, each a {table, handle} text.
struct string_pair {
    const string_reader* key_table;
    const void* key;
    const string_reader* value_table;
    const void* value;
};

// An ordered list of key and value texts; order and duplicates are kept.
struct string_pair_list {
    int32_t version;                                          // 0: 0
    int32_t flags;                                            // 4: -1
    string_pair (*pair)(const void* handle, size_t index);    // 8
    size_t (*count)(const void* handle);                      // 16
};

static_assert(offsetof(string_pair_list, pair) == 8 && offsetof(string_pair_list, count) == 16);
static_assert(sizeof(string_pair_list) == 24);

} // namespace pelk_abi

namespace plugin_abi {

class audit_ifc : public pelk_abi::refc_obj_class {
public:
    using sr = pelk_abi::string_reader;
    // Kind 1 is an event, 2 a record; result may be filled by the callee.
    virtual void report(int32_t kind, const sr* category_table, const void* category, const sr* description_table,
                        const void* description, const pelk_abi::string_pair_list* fields_table,
                        const void* fields, const pelk_abi::string_writer* result_table,
                        void* result) = 0;  // 2
    virtual void detach_owner() = 0;      // 3
    virtual uint32_t owner_query() = 0;   // 4: the audit level

protected:
    ~audit_ifc() = default;
};

static_assert(sizeof(audit_ifc) == sizeof(void*));

} // namespace plugin_abi
