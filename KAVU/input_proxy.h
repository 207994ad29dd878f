#pragma once
// The viewing side's input: the decoder's input interface and the proxy that
// turns the host's key and mouse events into protocol keys and pointer events.

#include "KAVU/input_event_ifc.h"
#include "pelk/abi_geometry.h"
#include "pelk/refc.h"

#include <cstdint>
#include <string>

namespace kavu {

// What the decoder takes from the proxy. Kind 0 keys are keysyms, kind 1
// Unicode code points, kind 2 packed lock states.
class input_proxy : public virtual pelk::refc_obj_class {
public:
    virtual void visible(bool on) = 0;
    virtual void focus(bool on) = 0;
    virtual void pointer(const pelk_abi::Point& position, uint32_t mask) = 0;
    virtual void key(uint32_t kind, bool down, uint32_t key) = 0;
    virtual bool available() { return true; }
    virtual void keyboard_flags(uint8_t) {}
    virtual bool use_unicode_keys() { return true; }
    virtual void shortcut_event(int32_t id) = 0;
};

// The proxy for the host, forwarding to the decoder until detached. The
// direct keys are parsed once, here.
pelk::refc_obj<input_event_ifc> make_input_proxy(const pelk::refc_obj<input_proxy>& decoder,
                                                 const std::string& direct_keys);

// Host key code to X keysym; codes without an entry are returned unchanged.
uint32_t qt_key_to_keysym(uint32_t key_code);
// The host modifier bits by name, joined by "|"; "none" for no bit.
std::string qt_modifiers_text(int32_t modifiers);
// Live proxies in this process ("kavu_input_proxy_obj_count").
int32_t input_proxy_obj_count();
// The count itself, for registering it with the host; change it only atomically.
int32_t* input_proxy_obj_counter();
// Caps lock of the local keyboard indicators (X display); false without one.
bool read_local_caps_lock();

namespace detail {
// The caps-lock reader the proxy uses; read_local_caps_lock unless swapped.
extern bool (*caps_lock_reader)();
} // namespace detail

} // namespace kavu
