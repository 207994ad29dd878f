#pragma once
// Types keysyms and Unicode characters into the X server whatever its
// keyboard layout: the XKB keymap is kept until the server reports a mapping
// change (the state is read at every press), a keycode that yields the
// keysym is searched under the held modifiers with Shift and AltGr toggled,
// the modifier keys are pressed or released around it, and a keysym no key
// yields is put on a spare keycode for as long as the handler lives.

#include "KAVU/input_gate.h"
#include "pelk/refc.h"

#include <cstdint>
#include <string>

namespace XDG {
class IXDGStreamer;
}

namespace kavu_linux {

class linux_keyboard_handler : public pelk::refc_obj_class {
public:
    // Kind 0: key is a keysym, pressed or released. Kind 1: key is a
    // Unicode character, typed once whatever down says. Other kinds are
    // ignored. The keymap is read and the server synced before the event's
    // key presses and releases are handed over, all at once, through the
    // gate; each event ends with a sync.
    virtual void key_event(bool down, int32_t kind, uint32_t key, kavu::input_gate& gate) = 0;
    // An event that always goes; the last two values are ignored.
    void key_event(bool down, int32_t kind, uint32_t key, uint64_t, uint64_t) {
        key_event(down, kind, key, kavu::open_input_gate());
    }
};

using keyboard_handler_ref = pelk::refc_obj<linux_keyboard_handler>;

// Keys go through XTest on the handler's own display connection.
keyboard_handler_ref alloc_xtest_keyboard_handler();
// Keys go to the streamer's key operation as evdev codes; the keymap is still
// read from the X server. Holds a reference to the streamer.
keyboard_handler_ref alloc_streamer_keyboard_handler(XDG::IXDGStreamer& streamer);

// A core modifier mask in log lines: the names of its bits, unseparated.
std::string modifier_mask_text(uint32_t mask);

} // namespace kavu_linux
