#pragma once
// A node of the host's state tree and the plug-in objects the host calls on
// it. Operations are known by position only; unused positions are declared so
// that every later one keeps its place. Names and keys are string pairs.

#include "pelk/abi/values.h"
#include "pelk/refc.h"

#include <cstdint>

namespace veskjson {
class element;
}

namespace plugin_abi {

// The host calls notify when a watched key changes.
class state_notify_ifc : public pelk_abi::refc_obj_class {
public:
    virtual int32_t notify(const pelk_abi::string_reader* key_table, const void* key) = 0;  // 2

protected:
    ~state_notify_ifc() = default;
};

// Answers named requests on a node: the name, the argument, and the host's
// receiver, which the callee clones when it answers later. Answers 0.
class state_callback_ifc : public pelk_abi::refc_obj_class {
public:
    virtual int32_t on_request(const pelk_abi::string_reader* name_table, const void* name,
                               const pelk_abi::element_reader* argument_table, const void* argument,
                               const pelk_abi::value_receiver* receiver_table, void* receiver) = 0;  // 2

protected:
    ~state_callback_ifc() = default;
};

// Writing a null element under a key removes the key.
class state_node : public pelk_abi::refc_obj_class {
public:
    using sr = pelk_abi::string_reader;
    virtual void reserved_2() = 0;
    // Borrowed: the caller adds its own reference to keep it.
    virtual state_node* child(const sr* name_table, const void* name) = 0;                          // 3
    virtual void reserved_4() = 0;
    virtual int32_t set(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table,
                        const void* value, uint8_t flag) = 0;                                        // 5: 0 stored
    virtual int32_t get(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                        void* out) = 0;                                                              // 6: 0 found
    virtual void reserved_7() = 0;
    virtual void reserved_8() = 0;
    virtual int32_t watch(const sr* key_table, const void* key, state_notify_ifc* observer, uint8_t flag_a,
                          uint8_t flag_b) = 0;                                                       // 9
    virtual void reserved_10() = 0;
    virtual void reserved_11() = 0;
    virtual int32_t register_callback(const sr* name_table, const void* name, state_callback_ifc* callback,
                                      uint8_t on, uint8_t zero) = 0;                                 // 12: 0 done
    virtual void attach() = 0;                                                                       // 13
    virtual int32_t get_text(const sr* key_table, const void* key, const pelk_abi::string_writer* writer,
                             void* out, const pelk_abi::int_reader* level_reader, const int32_t* level_in,
                             const pelk_abi::int_writer* level_writer, int32_t* level_out) = 0;      // 14
    virtual void reserved_15() = 0;
    virtual int32_t get_with_level(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                                   void* out, const pelk_abi::int_reader* level_reader, const int32_t* level_in,
                                   const pelk_abi::int_writer* level_writer, int32_t* level_out) = 0; // 16
    virtual int32_t set_setting(const sr* key_table, const void* key, const pelk_abi::element_reader* value_table,
                                const void* value, const pelk_abi::int_reader* level_reader,
                                const int32_t* level) = 0;                                           // 17
    virtual void reserved_18() = 0;
    // The host answers later through the receiver; it clones it to keep it.
    virtual int32_t call(const sr* name_table, const void* name, const pelk_abi::element_reader* argument_table,
                         const void* argument, const pelk_abi::value_receiver* receiver_table, void* receiver,
                         uint8_t flag) = 0;                                                          // 19
    virtual int32_t broadcast(const sr* name_table, const void* name, const sr* payload_table,
                              const void* payload) = 0;                                              // 20: 0 delivered

protected:
    ~state_node() = default;
};

static_assert(sizeof(state_node) == sizeof(void*));

} // namespace plugin_abi
