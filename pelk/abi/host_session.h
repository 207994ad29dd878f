#pragma once
// A remote session as the host hands it to a plug-in's session factory, and
// the named callbacks the host calls back.

#include "pelk/abi/values.h"
#include "pelk/refc.h"

#include <cstdint>

namespace kavu {
class input_event_ifc;
} // namespace kavu

namespace pelk_abi {
class image_frame_ifc;
} // namespace pelk_abi

namespace plugin_abi {

class state_node;

// A callback registered by name: the name and the event's payload (a raw
// netbuf handle, null when the event has none).
class callback_ifc : public pelk_abi::refc_obj_class {
public:
    virtual int32_t call(const pelk_abi::string_reader* name_table, const void* name, void* payload) = 0;  // 2

protected:
    ~callback_ifc() = default;
};

// The host's audit sink (pelk/abi/audit.h).
class audit_ifc;

class host_session : public pelk_abi::refc_obj_class {
public:
    using sr = pelk_abi::string_reader;
    using sw = pelk_abi::string_writer;
    virtual int32_t interface_version() = 0;                                                   // 2
    // "" gives the session's own node; borrowed.
    virtual state_node* state(const sr* name_table, const void* name) = 0;                     // 3
    virtual int32_t register_callback(const sr* name_table, const void* name, callback_ifc* callback,
                                      uint8_t on) = 0;                                         // 4
    virtual int32_t send_data(const sr* name_table, const void* name, void* netbuf_handle) = 0; // 5
    virtual void reserved_6() = 0;
    virtual void reserved_7() = 0;
    virtual int32_t is_client() = 0;                                                           // 8
    virtual int32_t is_desk() = 0;                                                             // 9
    virtual void reserved_10() = 0;
    // The legacy command route: the packet's bytes go to the peer plug-in's
    // forwarded-command entry.
    virtual int32_t forward(void* netbuf_handle) = 0;                                          // 11
    virtual pelk_abi::image_frame_ifc* create_image(const sr* name_table, const void* name, int32_t width,
                                                int32_t height, kavu::input_event_ifc* input) = 0; // 12
    virtual void reserved_13() = 0;
    // A message to the user from a map of texts ("text", "header", "translate").
    virtual int32_t show_message(const pelk_abi::string_map_reader* map_table, const void* map) = 0; // 14
    // Three words: 0, the control flag, 0.
    virtual int32_t report_control(int32_t word_0, int32_t control, int32_t word_2) = 0;        // 15
    virtual void data_folder(const sw* writer, void* out) = 0;                                 // 16
    virtual void reserved_17() = 0;
    virtual void stop_restart() = 0;                                                           // 18
    virtual void reserved_19() = 0;
    virtual void session_name(const sw* writer, void* out) = 0;                                // 20
    virtual void session_key(const sw* writer, void* out) = 0;                                 // 21
    virtual int32_t agent_args(const sr* key_table, const void* key, const pelk_abi::element_writer* writer,
                               void* out) = 0;                                                 // 22: 0 found
    virtual int32_t package_path(const sw* writer, void* out) = 0;                             // 23: 0 done
    virtual void reserved_24() = 0;
    virtual audit_ifc* audit_sink() = 0;                                                       // 25: borrowed
    virtual void set_audit_level(int64_t level) = 0;                                           // 26

protected:
    ~host_session() = default;
};

static_assert(sizeof(host_session) == sizeof(void*));

} // namespace plugin_abi
