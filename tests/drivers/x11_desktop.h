#pragma once
// A private X server showing one 3200 x 1080 screen as two RandR monitors,
// 1920 x 1080 at (0, 0) and 1280 x 1024 at (1920, 0), with DISPLAY pointing
// at it and a client that paints the root window. The strip below the second
// monitor belongs to no monitor.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include <gtest/gtest.h>

#include "drivers/linux_x11_driver.h"
#include "drivers/raw_motion_watch.h"
#include "tests/support/raw_motion_off.h"
#include "tests/support/xvfb.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace x11_test {

inline const pelk_abi::Rect left_monitor{0, 0, 1920, 1080};
inline const pelk_abi::Rect right_monitor{1920, 0, 1280, 1024};

// Never zero, different at every pixel of the screen.
inline uint32_t pattern(int32_t x, int32_t y, uint32_t seed = 0) {
    const uint32_t v = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^ seed * 97u;
    return (v & 0x00FFFFFFu) | 0x00010101u;
}

using test_support::env_var;

// The evidence of a local user that drivers read: the server's raw motion
// (what users get) or the pointer's places (a server without raw motion).
enum class evidence { raw_motion, pointer_places };

inline const char* evidence_name(evidence e) { return e == evidence::raw_motion ? "RawMotion" : "PointerPlaces"; }
inline void PrintTo(evidence e, std::ostream* os) { *os << evidence_name(e); }
// Names the instances of a test run with each evidence.
inline const auto both_evidences = ::testing::Values(evidence::raw_motion, evidence::pointer_places);
inline std::string evidence_test_name(const ::testing::TestParamInfo<evidence>& info) {
    return evidence_name(info.param);
}

// Drivers made while it lives read that evidence.
class evidence_scope : public test_support::raw_motion_allowed {
public:
    explicit evidence_scope(evidence e) : raw_motion_allowed(e == evidence::raw_motion) {}
};

class two_monitor_desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = std::make_unique<test_support::xvfb>(std::vector<std::string>{"3200x1080x24"},
                                                       std::vector<std::string>{"+extension", "RECORD"});
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        env_ = std::make_unique<test_support::display_env>(server_->display());
        monitors_ = std::make_unique<test_support::randr_monitors>(
            server_->display(), std::vector<test_support::randr_monitors::monitor>{
                                    {"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1280, 1024}});
        ASSERT_TRUE(monitors_->ok());
        painter_ = std::make_unique<test_support::root_painter>(server_->display());
        ASSERT_TRUE(painter_->ok());
    }

    // The whole screen in pattern(seed).
    void paint_pattern(uint32_t seed) {
        std::vector<uint32_t> px(3200u * 1080u);
        for (int32_t y = 0; y < 1080; ++y)
            for (int32_t x = 0; x < 3200; ++x) px[static_cast<size_t>(y) * 3200 + x] = pattern(x, y, seed);
        painter_->put(0, 0, 3200, 1080, px.data(), 3200);
    }

    static pelk::refc_obj<kavu_linux::linux_x11_driver> make_driver() {
        return pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
    }

    std::unique_ptr<test_support::xvfb> server_;
    std::unique_ptr<test_support::display_env> env_;
    std::unique_ptr<test_support::randr_monitors> monitors_;
    std::unique_ptr<test_support::root_painter> painter_;
};

// Pixels of the frame (colour bits only) that differ from want(x, y) in
// frame coordinates; the first few are described.
template <typename Want>
std::string frame_mismatches(kavu::desktop_frame& frame, Want want) {
    int32_t stride = 0;
    const uint8_t* base = frame.pixels(stride);
    size_t bad = 0;
    std::string first;
    for (int32_t y = 0; y < frame.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(base + static_cast<size_t>(y) * stride);
        for (int32_t x = 0; x < frame.width; ++x) {
            const uint32_t got = row[x] & 0x00FFFFFFu, w = want(x, y);
            if (got == w) continue;
            if (++bad <= 3)
                first += " (" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(got) +
                         " want " + std::to_string(w);
        }
    }
    return bad ? std::to_string(bad) + " pixels differ:" + first : "";
}

inline bool region_is(const kavu::Region& r, const std::vector<pelk_abi::Rect>& rects) {
    kavu::Region want;
    for (const auto& rect : rects) want.add_rect(rect);
    return r.equals(want);
}

} // namespace x11_test
