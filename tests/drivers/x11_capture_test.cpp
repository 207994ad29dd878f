// The X11 screen driver on a private X server: grabs through MIT-SHM and
// through GetImage, monitor selection, the layout refresh and the shared
// segment's lifetime.
#include "tests/drivers/x11_desktop.h"
#include "tests/support/fake_tick.h"
#include "tests/support/log_capture.h"
#include "tests/support/xephyr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace x11_test;

bool in(const pelk_abi::Rect& r, int32_t x, int32_t y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// Whole desktop: the monitors show the screen, the strip below the right
// monitor stays black.
auto desktop_of(uint32_t seed) {
    return [seed](int32_t x, int32_t y) -> uint32_t {
        return in(left_monitor, x, y) || in(right_monitor, x, y) ? pattern(x, y, seed) : 0;
    };
}

struct read_case {
    const char* name;
    std::optional<std::string> use_ximage;  // "KAVU_USE_XIMAGE"
    bool shm;
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class X11Grab : public two_monitor_desktop, public ::testing::WithParamInterface<read_case> {};

TEST_P(X11Grab, ShowsWhatWasPaintedThenOnlyTheRepaintedTiles) {
    const read_case& c = GetParam();
    env_var ximage("KAVU_USE_XIMAGE", c.use_ximage);
    paint_pattern(1);
    test_support::log_capture logs;
    auto d = make_driver();
    EXPECT_EQ(d->use_shm(), c.shm);
    EXPECT_EQ(logs.count("linux_x11_driver: not using shm"), c.shm ? 0u : 1u);
    EXPECT_EQ(logs.count("linux_x11_driver: using shm"), c.shm ? 1u : 0u);

    pelk_abi::Rect area;
    kavu::PixelFormat format;
    ASSERT_TRUE(d->get_info(&area, &format));
    EXPECT_EQ(area, (pelk_abi::Rect{0, 0, 3200, 1080}));
    EXPECT_TRUE(format.equals(kavu::PixelFormat{}));

    auto f = d->grab_frame(1000, {});
    ASSERT_EQ(f->width, 3200);
    ASSERT_EQ(f->height, 1080);
    EXPECT_TRUE(region_is(f->changed(), {{0, 0, 3200, 1080}}));
    EXPECT_EQ(frame_mismatches(*f, desktop_of(1)), "");
    ASSERT_EQ(f->regions.regions.size(), 2u);
    EXPECT_EQ(f->regions.regions[0].rect, left_monitor);
    EXPECT_EQ(f->regions.regions[1].rect, right_monitor);
    EXPECT_EQ(f->regions.regions[0].flag, 1);
    EXPECT_EQ(f->regions.regions[1].flag, 1);
    EXPECT_EQ(f->regions.names, (std::vector<std::string>{"0", "1"}));

    EXPECT_TRUE(d->grab_frame(1000, {})->changed().is_empty());

    // One tile on each monitor; a block in the uncovered strip is not seen.
    painter_->fill(1936, 96, 16, 16, 0x123456);
    painter_->fill(4, 4, 3, 3, 0x654321);
    painter_->fill(2000, 1040, 32, 32, 0xABCDEF);
    f = d->grab_frame(1000, {});
    EXPECT_TRUE(region_is(f->changed(), {{1936, 96, 16, 16}, {0, 0, 16, 16}}));
    EXPECT_EQ(frame_mismatches(*f, [](int32_t x, int32_t y) {
                  if (in({1936, 96, 16, 16}, x, y)) return 0x123456u;
                  if (in({4, 4, 3, 3}, x, y)) return 0x654321u;
                  return desktop_of(1)(x, y);
              }),
              "");
    // Every read went the way the start chose.
    EXPECT_EQ(logs.count("failed to get shm image"), 0u);
    EXPECT_EQ(logs.count("falling back to XGetImage"), c.shm ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(reads, X11Grab,
                         ::testing::Values(read_case{"shm", std::nullopt, true},
                                           read_case{"ximage_empty_value", "", false},
                                           read_case{"ximage", "1", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(two_monitor_desktop, OpeningAMonitorSharesOnlyItInANewFrame) {
    paint_pattern(2);
    auto d = make_driver();
    auto whole = d->grab_frame(1000, {});

    d->open_device("1");
    EXPECT_EQ(d->capture_rect(), right_monitor);
    auto f = d->grab_frame(1000, {});
    EXPECT_NE(f.get(), whole.get());
    ASSERT_EQ(f->width, 1280);
    ASSERT_EQ(f->height, 1024);
    EXPECT_TRUE(region_is(f->changed(), {{0, 0, 1280, 1024}}));
    EXPECT_EQ(frame_mismatches(*f, [](int32_t x, int32_t y) { return pattern(x + 1920, y, 2); }), "");
    ASSERT_EQ(f->regions.regions.size(), 2u);
    EXPECT_EQ(f->regions.regions[0].flag, 0);
    EXPECT_EQ(f->regions.regions[1].flag, 1);
    pelk_abi::Rect area;
    ASSERT_TRUE(d->get_info(&area, nullptr));
    EXPECT_EQ(area, right_monitor);

    // A name no monitor has shares the whole desktop.
    d->open_device("7");
    EXPECT_EQ(d->selected_name(), "");
    EXPECT_EQ(d->capture_rect(), (pelk_abi::Rect{0, 0, 3200, 1080}));
    f = d->grab_frame(1000, {});
    EXPECT_EQ(f->width, 3200);
    EXPECT_EQ(frame_mismatches(*f, desktop_of(2)), "");
}

TEST_F(two_monitor_desktop, UnpluggedMonitorIsSeenAtTheLayoutRefreshAfter3000Ms) {
    paint_pattern(3);
    test_support::fake_tick::scope tick;
    auto d = make_driver();
    test_support::fake_tick::advance(kavu_linux::linux_x11_driver::layout_refresh_ms + 1);
    auto f = d->grab_frame(1000, {});  // refreshes the layout now
    f->regions_changed = false;

    monitors_->unplug();
    test_support::fake_tick::advance(kavu_linux::linux_x11_driver::layout_refresh_ms);
    f = d->grab_frame(1000, {});
    EXPECT_EQ(f->regions.regions.size(), 2u);
    EXPECT_TRUE(f->changed().is_empty());

    test_support::fake_tick::advance(1);
    f = d->grab_frame(1000, {});
    ASSERT_EQ(f->regions.regions.size(), 1u);
    EXPECT_EQ(f->regions.regions[0].rect, (pelk_abi::Rect{0, 0, 3200, 1080}));
    EXPECT_TRUE(f->regions_changed);
    // The buffers were cleared: the whole picture is new, the strip too.
    EXPECT_TRUE(region_is(f->changed(), {{0, 0, 3200, 1080}}));
    EXPECT_EQ(frame_mismatches(*f, [](int32_t x, int32_t y) { return pattern(x, y, 3); }), "");
}

TEST_F(two_monitor_desktop, FailedSharedMemoryReadFallsBackToGetImageForGood) {
    paint_pattern(4);
    auto d = make_driver();
    ASSERT_TRUE(d->use_shm());
    d->grab_frame(1000, {});

    painter_->fill(32, 32, 16, 16, 0x0000FF);
    test_support::log_capture logs;
    d->fail_next_shm_read();
    auto f = d->grab_frame(1000, {});
    EXPECT_EQ(logs.count("failed to get shm image. Need to reset."), 1u);
    EXPECT_EQ(logs.count("falling back to XGetImage"), 1u);
    EXPECT_TRUE(f->changed().is_empty());
    EXPECT_FALSE(d->use_shm());
    EXPECT_TRUE(d->has_image());

    f = d->grab_frame(1000, {});
    EXPECT_TRUE(region_is(f->changed(), {{32, 32, 16, 16}}));
    EXPECT_EQ(frame_mismatches(*f, [](int32_t x, int32_t y) {
                  return in({32, 32, 16, 16}, x, y) ? 0x0000FFu : desktop_of(4)(x, y);
              }),
              "");
    // A new layout keeps GetImage.
    d->open_device("0");
    EXPECT_FALSE(d->use_shm());
    EXPECT_EQ(frame_mismatches(*d->grab_frame(1000, {}), [](int32_t x, int32_t y) {
                  return in({32, 32, 16, 16}, x, y) ? 0x0000FFu : pattern(x, y, 4);
              }),
              "");
}

void warp(Display* d, int32_t x, int32_t y) {
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

// A frame that replaces another is no pointer move: the pointer is reported
// only where its place in the shared area changed (the encoder takes a
// reported move, with no viewer input, for the local user's and draws the
// cursor into the picture).
TEST_F(two_monitor_desktop, ANewFrameReportsThePointerOnlyWhereItsPlaceChanged) {
    auto d = make_driver();
    warp(painter_->display(), 640, 360);
    auto f = d->grab_frame(1000, {});
    EXPECT_TRUE(f->pointer_moved);  // the first place is news
    struct step {
        const char* monitor;
        pelk_abi::Point warp_to;  // on the server, before the grab
        pelk_abi::Point place;    // in the shared area
        bool moved;
    };
    const step steps[] = {
        {"0", {640, 360}, {640, 360}, false},    // the same origin: the same place
        {"", {640, 360}, {640, 360}, false},
        {"0", {700, 400}, {700, 400}, true},     // moved meanwhile
        {"1", {2000, 100}, {80, 100}, true},     // another origin: another place
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.monitor);
        warp(painter_->display(), s.warp_to.x, s.warp_to.y);
        d->open_device(s.monitor);
        auto next = d->grab_frame(1000, {});
        EXPECT_NE(next.get(), f.get());
        EXPECT_EQ(next->pointer_pos, s.place);
        EXPECT_EQ(next->pointer_moved, s.moved);
        f = next;
    }
}

// The screen changes its size under the driver: the frame of the new size
// does not report the pointer, which stayed where it was, as moved.
TEST(X11ScreenSize, ANewSizeIsNoPointerMove) {
    if (!test_support::xephyr_server::installed()) GTEST_SKIP() << "Xephyr is not installed";
    test_support::xephyr_server server(1280, 720);
    ASSERT_FALSE(server.display().empty()) << "Xephyr did not start";
    test_support::display_env env(server.display());
    test_support::root_painter local(server.display());  // the local user
    ASSERT_TRUE(local.ok());
    test_support::fake_tick::scope tick;
    auto d = pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
    warp(local.display(), 640, 360);
    auto f = d->grab_frame(1000, {});
    ASSERT_EQ(f->width, 1280);
    EXPECT_TRUE(f->pointer_moved);

    struct step {
        int32_t w, h;
        std::optional<pelk_abi::Point> warp_to;
        pelk_abi::Point place;
        bool moved;
    };
    const step steps[] = {{800, 600, std::nullopt, {640, 360}, false},
                          {1280, 720, std::nullopt, {640, 360}, false},
                          {800, 600, pelk_abi::Point{100, 50}, {100, 50}, true}};
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        if (s.warp_to) warp(local.display(), s.warp_to->x, s.warp_to->y);
        ASSERT_TRUE(test_support::set_screen_size(local.display(), s.w, s.h));
        test_support::fake_tick::advance(kavu_linux::linux_x11_driver::layout_refresh_ms + 1);
        f = d->grab_frame(1000, {});  // the layout refresh finds the new size
        ASSERT_EQ(f->width, s.w);
        ASSERT_EQ(f->height, s.h);
        EXPECT_EQ(f->pointer_pos, s.place);
        EXPECT_EQ(f->pointer_moved, s.moved);
    }
}

// The System V segments this process created: mode (with the removal mark
// 01000) and attach count.
struct segment {
    std::string perms;
    int attached;
};
std::vector<segment> own_segments() {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    std::vector<segment> out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, lpid = 0;
        int cpid = 0, attached = 0;
        std::string perms;
        fields >> key >> id >> perms >> size >> cpid >> lpid >> attached;
        if (cpid == ::getpid()) out.push_back({perms, attached});
    }
    return out;
}

TEST_F(two_monitor_desktop, SharedSegmentIsPrivateRemovedAtOnceAndNeverLeaks) {
    if (!std::ifstream("/proc/sysvipc/shm")) GTEST_SKIP() << "no /proc/sysvipc/shm";
    ASSERT_TRUE(own_segments().empty());
    {
        auto d = make_driver();
        ASSERT_TRUE(d->use_shm());
        for (const char* name : {"", "1", "0", ""}) {
            d->open_device(name);
            d->grab_frame(1000, {});
            const auto segments = own_segments();
            ASSERT_EQ(segments.size(), 1u) << name;
            // Owner only, marked for removal, attached here and at the server.
            EXPECT_EQ(segments[0].perms, "1600");
            EXPECT_EQ(segments[0].attached, 2);
        }
    }
    EXPECT_TRUE(own_segments().empty());
}

// A server that goes away ends the grabs with an error, not the process;
// the driver still goes cleanly, with a button held.
TEST_F(two_monitor_desktop, LostServerFailsTheGrabAndTheDriverStillGoes) {
    auto d = make_driver();
    d->grab_frame(1000, {});
    d->mouse_event(1, {10, 10});
    painter_.reset();
    monitors_.reset();
    server_->stop();
    std::string error;
    for (int i = 0; i < 3 && error.empty(); ++i) {
        try {
            d->grab_frame(1000, {});
        } catch (const pelk::exception& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, pelk::error_in("grab_frame").what());
    EXPECT_EQ(d->pointer_position(), (pelk_abi::Point{0, 0}));
    d.reset();
}

} // namespace
