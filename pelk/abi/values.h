#pragma once
// The tables through which plain values cross the host boundary. A value is
// handed as {table, handle}: the table is a constant of the side that owns the
// value, the handle points to that side's own object (a std::string, a
// veskjson::element, an int32, a future holder). Neither side ever touches the
// other's containers or allocator. The layouts are fixed byte for byte; both
// the plug-ins and the test host compile this one header.

#include <cstddef>
#include <cstdint>

namespace pelk_abi {

struct string_reader;
struct array_reader;
struct object_reader;
struct element_reader;
struct element_writer;

// A table and a handle, returned together (two registers).
template <typename Table>
struct ref {
    const Table* table;
    const void* handle;
};

#pragma pack(push, 4)
// Texts: the two string tables are packed on 4 bytes.
struct string_reader {
    int32_t version;                                   // 0
    const char* (*data)(const void* handle);           // 4
    size_t (*size)(const void* handle);                // 12
};
struct string_writer {
    int32_t version;                                                 // 0
    void (*assign)(void* handle, const char* data, size_t size);     // 4
    void (*append)(void* handle, const char* data, size_t size);     // 12
    char* (*clear)(void* handle);                                    // 20: the emptied buffer
};
// Told when a waiter was registered on a future that was already answered.
struct waiter_notify {
    int32_t version;                                   // 0
    void (*notify)(void* handle, int32_t answered);    // 4
};
#pragma pack(pop)

// JSON values; kind() follows veskjson::element's kinds 0 to 7, -1 for a null
// handle. Each accessor answers only for its own kind: null otherwise.
struct element_reader {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4
    int32_t (*kind)(const void* handle);                           // 8
    void* (*netbuf_string)(const void* handle);                    // 16: raw netbuf handle
    void* (*netbuf_raw_json)(const void* handle);                  // 24
    ref<string_reader> (*string)(const void* handle);              // 32
    ref<string_reader> (*raw_json)(const void* handle);            // 40
    ref<array_reader> (*array)(const void* handle);                // 48
    ref<object_reader> (*object)(const void* handle);              // 56
    const int64_t* (*integer)(const void* handle);                 // 64
};

struct array_reader {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4: -1
    ref<element_reader> (*at)(const void* handle, size_t index);   // 8
    size_t (*count)(const void* handle);                           // 16
};

using member_fn = void (*)(void* context, const string_reader* key_table, const void* key,
                           const element_reader* value_table, const void* value);

struct object_reader {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4: -1
    bool (*has)(const void* handle, const string_reader* key_table, const void* key);               // 8
    // When the key exists, hands its value to writer->build and answers true.
    bool (*get)(const void* handle, const string_reader* key_table, const void* key,
                const element_writer* writer, void* writer_handle);                                // 16
    size_t (*size)(const void* handle);                                                             // 24
    void (*for_each)(const void* handle, member_fn callback, void* context);                       // 32: key order
};

using string_member_fn = void (*)(void* context, const string_reader* key_table, const void* key,
                                  const string_reader* value_table, const void* value);

// A map of texts to texts (messages to the user).
struct string_map_reader {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4: -1
    bool (*has)(const void* handle, const string_reader* key_table, const void* key);               // 8
    // When the key exists, writes its value through writer->assign.
    bool (*get)(const void* handle, const string_reader* key_table, const void* key,
                const string_writer* writer, void* writer_handle);                                 // 16
    size_t (*size)(const void* handle);                                                             // 24
    void (*for_each)(const void* handle, string_member_fn callback, void* context);                // 32
};

struct element_writer {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4
    // Replaces the element with the other side's value.
    void (*build)(void* handle, const element_reader* value_table, const void* value);             // 8
};

struct int_writer {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4
    void (*set)(int32_t* handle, int32_t value);                   // 8
};

struct int_reader {
    int32_t version;                                               // 0
    int32_t flags;                                                 // 4
    int32_t (*get)(const int32_t* handle);                         // 8
};

using waiter_fn = void (*)(void* argument);

// The future of a JSON value as the other side sees it (version 2). A receiver
// handed by the host is used through clone, release, deliver and fail only.
struct value_receiver {
    int32_t version;                                                                  // 0: 2
    int32_t flags;                                                                    // 4: -1
    void* (*clone)(void* handle);                                                     // 8
    void (*release)(void* handle);                                                    // 16
    void (*deliver)(void* handle, const element_reader* value_table, const void* value); // 24
    void (*fail)(void* handle, const char* text);                                     // 32
    // Value stored: built through writer, answers null; else answers "".
    const char* (*get)(void* handle, const element_writer* writer, void* writer_handle);      // 40
    const char* (*wait_get)(void* handle, const element_writer* writer, void* writer_handle); // 48
    void (*add_waiter)(void* handle, void* waiter, waiter_fn fn, void* argument);     // 56
    int32_t (*remove_waiter)(void* handle, void* waiter);                             // 64
    void (*forward)(void* handle, const value_receiver* to_table, void* to_handle);   // 72
    void (*add_waiter_notify)(void* handle, void* waiter, waiter_fn fn, void* argument,
                              const waiter_notify* notify_table, void* notify_handle); // 80
    const char* (*error_text)(void* handle);                                          // 88
};

static_assert(sizeof(void*) == 8, "the tables assume 8-byte pointers");
static_assert(offsetof(string_reader, data) == 4 && offsetof(string_reader, size) == 12);
static_assert(sizeof(string_reader) == 20);
static_assert(offsetof(string_writer, assign) == 4 && offsetof(string_writer, append) == 12 &&
              offsetof(string_writer, clear) == 20);
static_assert(offsetof(waiter_notify, notify) == 4);
static_assert(offsetof(element_reader, kind) == 8 && offsetof(element_reader, netbuf_string) == 16 &&
              offsetof(element_reader, netbuf_raw_json) == 24 && offsetof(element_reader, string) == 32 &&
              offsetof(element_reader, raw_json) == 40 && offsetof(element_reader, array) == 48 &&
              offsetof(element_reader, object) == 56 && offsetof(element_reader, integer) == 64);
static_assert(sizeof(ref<string_reader>) == 16);
static_assert(offsetof(array_reader, at) == 8 && offsetof(array_reader, count) == 16);
static_assert(offsetof(object_reader, has) == 8 && offsetof(object_reader, get) == 16 &&
              offsetof(object_reader, size) == 24 && offsetof(object_reader, for_each) == 32);
static_assert(offsetof(string_map_reader, get) == 16 && offsetof(string_map_reader, for_each) == 32);
static_assert(offsetof(element_writer, build) == 8);
static_assert(offsetof(int_writer, set) == 8 && offsetof(int_reader, get) == 8);
static_assert(offsetof(value_receiver, clone) == 8 && offsetof(value_receiver, release) == 16 &&
              offsetof(value_receiver, deliver) == 24 && offsetof(value_receiver, fail) == 32 &&
              offsetof(value_receiver, get) == 40 && offsetof(value_receiver, wait_get) == 48 &&
              offsetof(value_receiver, add_waiter) == 56 && offsetof(value_receiver, remove_waiter) == 64 &&
              offsetof(value_receiver, forward) == 72 && offsetof(value_receiver, add_waiter_notify) == 80 &&
              offsetof(value_receiver, error_text) == 88);

} // namespace pelk_abi
