#pragma once
// An in-memory host image frame for decoder tests: an ARGB buffer with the
// operations the decoder uses, a chosen version, and a record of the calls
// that carry no pixels.

#include "KAVU/image_frame_ifc.h"
#include "pelk/refc.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kavu_test {

class memory_image_frame : public pelk_abi::image_frame_ifc {
public:
    memory_image_frame(int32_t width, int32_t height, int32_t version = 4, uint32_t pixel = 0);
    virtual ~memory_image_frame();

    void add_ref() override { refs_.add_ref(); }
    void release() override {
        if (refs_.release()) delete this;
    }
    int32_t version() override { return version_; }
    void detach() override;
    void fill(const pelk_abi::Rect& r, uint32_t colour) override;
    void write(const pelk_abi::Rect& r, const uint8_t* rows, int32_t stride) override;
    void copy_rect(const pelk_abi::Rect& r, const pelk_abi::Point& source) override;
    void copy_from(const pelk_abi::Rect& r, pelk_abi::image_frame_ifc* other) override;
    void reserved_8() override {}
    void size(int32_t& w, int32_t& h) override {
        w = w_;
        h = h_;
    }
    void read(const pelk_abi::Rect& r, uint8_t* rows, int32_t stride) override;
    void set_cursor_hidden(bool hidden) override { hidden_calls.push_back(hidden); }
    void set_cursor(const pelk_abi::Size& size, const pelk_abi::Point& hot_spot, const uint32_t* pixels) override;
    void present(pelk_abi::image_frame_presented* done) override;
    void input_method_changed() override { ++input_method_changes; }

    uint32_t at(int32_t x, int32_t y) const { return px_[static_cast<size_t>(y) * w_ + x]; }
    void set(int32_t x, int32_t y, uint32_t p) { px_[static_cast<size_t>(y) * w_ + x] = p; }
    const std::vector<uint32_t>& pixels() const { return px_; }
    int32_t width() const { return w_; }
    int32_t height() const { return h_; }

    // What the frame was told, in order.
    std::vector<bool> hidden_calls;
    struct cursor_call {
        pelk_abi::Size size;
        pelk_abi::Point hot_spot;
        std::vector<uint32_t> pixels;
    };
    std::vector<cursor_call> cursor_calls;
    int32_t detach_calls = 0;
    int32_t input_method_changes = 0;
    bool fail_detach = false;
    // Presented objects kept, as a host does until the frame is on screen.
    std::vector<pelk::refc_obj<pelk_abi::image_frame_presented>> presents;

private:
    // r clipped to the frame; false when nothing is left.
    bool clip(const pelk_abi::Rect& r, pelk_abi::Rect& out) const;

    pelk::reference_counted refs_;
    int32_t w_, h_;
    int32_t version_;
    std::vector<uint32_t> px_;
};

using memory_image_frame_ref = pelk::refc_obj<memory_image_frame>;

// The same frame for a reader on another thread than the decoder's: every
// pixel access takes the frame's lock, and each update is shown (presented)
// at once and counted, as a host that puts every frame on screen at once.
// Cursor calls are not recorded.
class shared_image_frame final : public memory_image_frame {
public:
    shared_image_frame(int32_t width, int32_t height) : memory_image_frame(width, height) {}

    void fill(const pelk_abi::Rect& r, uint32_t colour) override;
    void write(const pelk_abi::Rect& r, const uint8_t* rows, int32_t stride) override;
    void copy_rect(const pelk_abi::Rect& r, const pelk_abi::Point& source) override;
    void read(const pelk_abi::Rect& r, uint8_t* rows, int32_t stride) override;
    void set_cursor_hidden(bool) override {}
    void set_cursor(const pelk_abi::Size&, const pelk_abi::Point&, const uint32_t*) override {}
    void present(pelk_abi::image_frame_presented* done) override;

    uint64_t presented_count() const;
    // True once count updates were presented (false after the limit).
    bool wait_presents(uint64_t count, std::chrono::milliseconds limit) const;
    std::vector<uint32_t> snapshot() const;
    // From now on keep the rectangles filled, written or copied to.
    void record_drawn();
    // The rectangles kept since the last call.
    std::vector<pelk_abi::Rect> take_drawn();

private:
    mutable std::mutex mutex_;  // guards the pixels, presented_, record_ and drawn_
    mutable std::condition_variable shown_;
    uint64_t presented_ = 0;
    bool record_ = false;
    std::vector<pelk_abi::Rect> drawn_;
};

} // namespace kavu_test
