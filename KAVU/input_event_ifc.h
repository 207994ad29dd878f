#pragma once
// The host's view window delivers keyboard and mouse events through this
// interface, in its toolkit's values (event types, key codes, modifier and
// button masks, wheel deltas). Slot order is part of the host boundary.

#include "pelk/abi_geometry.h"
#include "pelk/refc.h"

#include <cstdint>

namespace pelk_abi {

class input_event_ifc : public refc_obj_class {
public:
    virtual int32_t interface_version() = 0;
    virtual void pointer(const Point* position, int32_t mask) = 0;
    // kind_down = kind * 2 + down.
    virtual void key(uint32_t key, uint32_t kind_down) = 0;
    virtual void visible(bool on) = 0;
    virtual void focus(bool on) = 0;
    virtual void detach() = 0;
    virtual void key_event(int32_t type, int32_t key_code, int32_t modifiers, int32_t character) = 0;
    virtual void mouse_event(int32_t type, const Point* position, int32_t value) = 0;
    virtual void command(int32_t code) = 0;
    virtual void reserved_12() {}
    virtual void key_event_native(int32_t type, int32_t key_code, int32_t modifiers, int32_t character,
                                  int32_t native, int32_t native2) = 0;
    virtual bool supports(int32_t feature) = 0;
    virtual int32_t reserved_15() { return 0; }
    virtual void keyboard_flags(int32_t flags) = 0;
    virtual void reserved_17() {}
    virtual void set_shortcuts(bool digits_enabled, bool keys_enabled, const char* key1, const char* key2,
                               const char* key3) = 0;

protected:
    ~input_event_ifc() = default;
};

} // namespace pelk_abi

namespace kavu {

class input_event_ifc : public pelk_abi::input_event_ifc {
public:
    static constexpr int32_t version = 8;

protected:
    ~input_event_ifc() = default;
};

} // namespace kavu
