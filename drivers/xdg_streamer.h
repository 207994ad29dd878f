#pragma once
// The Wayland screen streamer object of the outside streaming library, as
// this side calls it. The library's object: the virtual slot order is its
// binary interface and must not change. Only the slots the keyboard handler
// uses are named so far; the others hold their places.

#include <cstdint>

namespace XDG {

class IXDGStreamer {
public:
    virtual void slot_0() = 0;
    virtual void slot_1() = 0;
    // Slot 2: a key by its evdev code.
    virtual void key(int32_t code, int32_t down, int32_t count) = 0;
    virtual void slot_3() = 0;
    virtual void slot_4() = 0;
    virtual void slot_5() = 0;
    virtual void slot_6() = 0;
    virtual void slot_7() = 0;
    // Slots 8 and 9.
    virtual void add_ref() = 0;
    virtual void release() = 0;

protected:
    ~IXDGStreamer() = default;
};

} // namespace XDG
