#pragma once
// The X11 screen driver: one X image per grab of the capture rectangle, read
// through MIT-SHM shared memory when the server offers it, otherwise by a
// GetImage request into the same image; the monitors' pixels go into the
// frame's next buffer, which is compared with the previous picture. The
// monitor layout is read again every 3000 ms.

#include "drivers/linux_driver_base.h"

#include <memory>

// Xlib's own declaration, without its macros.
struct _XImage;

namespace kavu_linux {

class linux_x11_driver final : public linux_driver_base {
public:
    static constexpr int64_t layout_refresh_ms = 3000;

    explicit linux_x11_driver(const pelk::scheduler& scheduler);
    ~linux_x11_driver() override;

    void open_device(const std::string& name) override;
    void stop() override;
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t timeout_ms, const pelk_abi::Rect& bounds) override;
    void update_rgns() override;

    // Reads monitors and capture rectangle again and adapts frame and image.
    void refresh_layout();
    // The two steps of a grab before the compare, apart so that they can be
    // timed: the picture read into the image (false: no new picture), and
    // the monitors' pixels copied into the frame's next buffer.
    bool read_picture();
    void copy_picture();

    bool use_shm() const { return use_shm_; }
    bool has_image() const { return image_ != nullptr; }
    // The next MIT-SHM read fails, as a server that lost the segment would.
    void fail_next_shm_read() { fail_next_shm_read_ = true; }

private:
    // 0 on success, -1 when the image could not be set up.
    int setup_shm();
    // A GetImage of the capture rectangle into the existing image.
    bool read_raw_image(unsigned long root);
    unsigned long capture_root() const;

    _XImage* image_ = nullptr;
    // The MIT-SHM description of the segment behind the image; the image
    // points at it.
    struct shm_segment;
    std::unique_ptr<shm_segment> shm_;
    bool image_shared_ = false;  // image_ lives in the shared segment
    bool use_shm_ = false;
    bool new_frame_ = false;  // the frame was replaced and starts all changed
    bool fail_next_shm_read_ = false;
};

} // namespace kavu_linux
