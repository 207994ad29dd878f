#pragma once
// The host's image frame as the decoder draws into it, and the object the
// host keeps until a presented frame is on screen. Both cross the host
// boundary: the slot order below is fixed, and operations added later sit
// behind version checks.

#include "pelk/abi_geometry.h"
#include "pelk/refc.h"

#include <cstdint>

namespace pelk_abi {

struct Size {
    int32_t w = 0;
    int32_t h = 0;

    friend bool operator==(const Size&, const Size&) = default;
};
static_assert(sizeof(Size) == 8);

// Slots: 0 add_ref, 1 release, 2 presented.
class image_frame_presented : public refc_obj_class {
public:
    virtual void presented() = 0;

protected:
    ~image_frame_presented() = default;
};

// Pixels are 32-bit 0xAARRGGBB words in host byte order; rows are given
// with a stride in bytes.
class image_frame_ifc : public refc_obj_class {
public:
    // Above 2: set_cursor_hidden; 4 and above: the host shows the cursor
    // itself; above 5: input_method_changed.
    virtual int32_t version() = 0;                                                // 2
    virtual void detach() = 0;                                                    // 3
    virtual void fill(const Rect& r, uint32_t colour) = 0;                        // 4
    virtual void write(const Rect& r, const uint8_t* rows, int32_t stride) = 0;   // 5
    // r's pixels come from the same-sized area at source in this frame.
    virtual void copy_rect(const Rect& r, const Point& source) = 0;               // 6
    // r's pixels come from the same rectangle of other.
    virtual void copy_from(const Rect& r, image_frame_ifc* other) = 0;            // 7
    virtual void reserved_8() = 0;                                                // 8: unused
    virtual void size(int32_t& w, int32_t& h) = 0;                                // 9
    virtual void read(const Rect& r, uint8_t* rows, int32_t stride) = 0;          // 10
    virtual void set_cursor_hidden(bool hidden) = 0;                              // 11
    virtual void set_cursor(const Size& size, const Point& hot_spot, const uint32_t* pixels) = 0;  // 12
    virtual void present(image_frame_presented* done) = 0;                        // 13
    virtual void input_method_changed() = 0;                                      // 14

protected:
    ~image_frame_ifc() = default;
};

inline constexpr int32_t frame_version_cursor_hidden = 3;  // first version taking set_cursor_hidden
inline constexpr int32_t frame_version_host_cursor = 4;    // first version drawing the cursor itself
inline constexpr int32_t frame_version_input_method = 6;   // first version taking input_method_changed

} // namespace pelk_abi
