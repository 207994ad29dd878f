// The Wayland screen driver over our stand-in streaming library, which sits
// beside this program. XWayland is played by a private X server with two
// RandR monitors, (0, 0, 1920, 1080) and (1920, 0, 1280, 1024); the streamer
// delivers the same layout as monitor records. The Wayland session test is
// read once per process, so every scenario runs in a forked child.
#include "tests/support/eventually.h"
#include "tests/drivers/x11_desktop.h"

#include "KAVU/driver_factory.h"
#include "drivers/install_drivers.h"
#include "drivers/linux_wayland_driver.h"
#include "flag/item.h"
#include "pelk/auto_lib.h"
#include "pelk/fs.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"
#include "tests/support/xdg_stand_in.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace x11_test;
using test_support::error_text;
using test_support::failures_in_child;
using strings = std::vector<std::string>;

// Feature flag pinned on in every session.
constexpr const char* wayland_flag = "2024-05-17 VAVUVAZEV-6616 wayland streaming";
// Bounding box of both monitors: 1920 + 1280 = 3200 wide, and 1080 high, the taller of the two.
const pelk_abi::Rect whole_desktop{0, 0, 3200, 1080};
// Error text every grab throws after the user stopped streaming.
const std::string canceled = "pipewire streaming was canceled by client";

// The show overloads print values for checks::eq; anything else goes through operator<<.
std::string show(const strings& v) {
    std::string out = "[";
    for (const auto& s : v) out += "\"" + s + "\" ";
    return out + "]";
}
std::string show(const pelk_abi::Rect& r) {
    return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h) + ")";
}
std::string show(const pelk_abi::Point& p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }
template <typename T>
std::string show(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// Checks inside a child: failures go to the stream the parent reads.
struct checks {
    // failures_in_child hands in this stream. An empty stream at the end means the child passed.
    std::ostringstream& out;
    template <typename A, typename B>
    void eq(const A& got, const B& want, const std::string& what) {
        // Failures are only appended, so one child reports every check that failed, not just the
        // first.
        if (!(got == want)) out << "\n" << what << ": got " << show(got) << " want " << show(B(want));
    }
    void is(bool holds, const std::string& what) {
        if (!holds) out << "\n" << what;
    }
};

using test_support::eventually;

// A picture of r in pattern(seed), in desktop coordinates.
std::vector<uint32_t> picture(const pelk_abi::Rect& r, uint32_t seed) {
    // Row-major, w × h pixels, each from pattern at desktop coordinates. A picture of the right
    // monitor therefore holds pattern(1920 + x, y) at (x, y).
    std::vector<uint32_t> px(static_cast<size_t>(r.w) * static_cast<size_t>(r.h));
    for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x) px[static_cast<size_t>(y) * r.w + x] = pattern(r.x + x, r.y + y, seed);
    return px;
}

// The Wayland session of a child: the streaming flag on, "WAYLAND_DISPLAY"
// set, the codec's drivers installed and the stand-in's control at hand.
struct session {
    // The library is loaded first, then the flag is pinned, the drivers are installed and the
    // control is fetched.
    session() : lib(XDG_STAND_IN, false) {
        flag::testing::pin(wayland_flag, true);
        kavu_linux::install_drivers();
        // The library's control entry point is looked up by name and called once.
        control = reinterpret_cast<xdg_stand_in::control_fn>(lib.symbol(xdg_stand_in::control_symbol))();
    }

    // A driver from the installed factory with monitor (-1: all) opened and
    // its loop running; the calls so far are taken.
    pelk::refc_obj<kavu::desktop_driver> open(int32_t monitor) {
        auto d = kavu::alloc_desktop_driver(pelk::inline_scheduler());
        kavu::encoder_settings s;
        s.select_monitor = monitor;
        d->update(s);
        d->select_monitor();
        // Throwing here fails the child at once, so no test runs against a loop that never
        // started.
        if (!control->wait_loop(true, 5000)) throw std::runtime_error("the loop did not start");
        // Calls made while opening are discarded, so each test sees only its own.
        control->take_calls();
        return d;
    }

    void deliver(const pelk_abi::Rect& r, uint32_t seed) {
        const auto px = picture(r, seed);
        // Always 4 bytes per pixel; the byte count is the pixel count times 4.
        control->deliver_frame(r.w, r.h, r.x, r.y, 4, px.data(), px.size() * 4);
    }
    void deliver_monitors(const std::vector<pelk_abi::Rect>& rects) {
        control->deliver_monitors(xdg_stand_in::monitor_records(rects), static_cast<int32_t>(rects.size()));
    }

    // Members initialize in declaration order, so WAYLAND_DISPLAY is set before the library loads
    // and before the constructor body runs.
    test_support::env_var wayland{"WAYLAND_DISPLAY", "wayland-0"};
    pelk::auto_lib lib;
    xdg_stand_in::control* control = nullptr;
};

kavu_linux::linux_wayland_driver& wayland(const pelk::refc_obj<kavu::desktop_driver>& d) {
    // A driver of another type makes the reference cast throw std::bad_cast.
    return dynamic_cast<kavu_linux::linux_wayland_driver&>(*d.get());
}

using wayland_desktop = two_monitor_desktop;

TEST_F(wayland_desktop, FactoryCreatesTheDriverOverTheLibraryBesideTheProgram) {
    // The lambda runs in a forked child, and the parent compares the child's failure text with "".
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  test_support::log_capture logs;
                  session s;
                  // The library is looked for in the directory of the running program.
                  const std::string path = pelk::get_dir_name(pelk::get_exe_path()) + "/libkavuxdgpw.so";
                  {
                      auto d = kavu::alloc_desktop_driver(pelk::inline_scheduler());
                      c.is(dynamic_cast<kavu_linux::linux_wayland_driver*>(d.get()) != nullptr, "not Wayland");
                      c.eq(logs.count("linux_driver: using wayland driver"), 1u, "choice");
                      c.eq(logs.count("wayland_driver: try to load library " + path), 1u, "try");
                      c.eq(logs.count("wayland_driver: library " + path + " loaded OK"), 1u, "loaded");
                      // The driver's reference and the keyboard handler's.
                      c.eq(s.control->streamer_refs(), 2, "streamer references");
                      pelk_abi::Rect area;
                      c.is(d->get_info(&area, nullptr), "get_info before a picture");
                      // Before any picture the capture area is 1×1 at the origin.
                      c.eq(area, pelk_abi::Rect{0, 0, 1, 1}, "capture before a picture");
                      c.is(!d->grab(1000, whole_desktop), "a grab before any picture gives a frame");
                  }
                  // Destroying the driver at the block's end must leave no streamer alive.
                  c.eq(s.control->live_streamers(), 0, "streamer left after the driver");
                  c.eq(logs.count("wayland_driver: sink destroy"), 1u, "sink destroy");

                  // A library that gives no streamer: no driver, and no X11.
                  s.control->fail_next_alloc();
                  c.eq(error_text([] { kavu::alloc_desktop_driver(pelk::inline_scheduler()); }),
                       std::string(pelk::error_in("alloc_desktop_driver").what()), "refused");
                  c.eq(logs.count("linux_driver: creating of wayland driver failed"), 1u, "failure logged");
                  c.eq(logs.count("using X11 driver"), 0u, "X11 tried");
              }),
              "");
}

TEST(WaylandDriverLibrary, MissingLibraryOrExportGivesNoStreamer) {
    // Any library without the export will do: the X library this program uses.
    Dl_info x11{};
    // dladdr names the file of the library XOpenDisplay came from, a library without the export.
    ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&XOpenDisplay), &x11), 0);
    const struct {
        std::string path, line;
    } cases[] = {
        {"/nonexistent/libkavuxdgpw.so", "wayland_driver: failed to load library /nonexistent/libkavuxdgpw.so"},
        {x11.dli_fname, "wayland_driver: dlsym unable to resolve alloc_xdg_streamer"},
    };
    for (const auto& c : cases) {
        test_support::log_capture logs;
        // No fork is needed here: the driver is built directly with a path, not through the
        // session's factory.
        auto d = pelk::make_refc<kavu_linux::linux_wayland_driver>(pelk::inline_scheduler(), c.path);
        EXPECT_FALSE(d->has_streamer()) << c.path;
        EXPECT_FALSE(d->running()) << c.path;
        EXPECT_EQ(logs.count("wayland_driver: try to load library " + c.path), 1u);
        EXPECT_EQ(logs.count(c.line), 1u) << c.path;
        EXPECT_EQ(logs.count("loaded OK"), 0u) << c.path;
    }
}

TEST_F(wayland_desktop, WholeDesktopPicturesBecomeFrames) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  session s;
                  auto d = s.open(-1);
                  // Records alone, or a picture alone, give no frame yet.
                  s.deliver_monitors({left_monitor, right_monitor});
                  c.is(!d->grab(1000, whole_desktop), "frame without a picture");
                  c.eq(s.control->take_calls(), strings{}, "calls before a picture");

                  s.deliver(whole_desktop, 1);
                  auto frame = d->grab(1000, whole_desktop);
                  c.is(bool(frame), "no frame");
                  if (!frame) return;
                  // The first frame makes the driver tell the streamer to use every monitor, -1.
                  c.eq(s.control->take_calls(), strings{"select_monitor -1"}, "layout calls");
                  c.eq(frame->driver_id, 6, "driver id");
                  c.eq(frame->width, 3200, "width");
                  c.eq(frame->height, 1080, "height");
                  c.eq(frame_mismatches(*frame, [](int32_t x, int32_t y) { return pattern(x, y, 1); }),
                       std::string(), "pixels");
                  c.is(region_is(frame->changed(), {{0, 0, 3200, 1080}}), "all changed");
                  c.is(region_is(frame->visible_region, {whole_desktop}), "visible region");
                  // One region per monitor, in record order, each flagged 1 while the whole
                  // desktop is captured.
                  c.eq(frame->regions.regions.size(), 2u, "regions");
                  if (frame->regions.regions.size() == 2) {
                      c.eq(frame->regions.regions[0].rect, left_monitor, "region 0");
                      c.eq(frame->regions.regions[1].rect, right_monitor, "region 1");
                      c.is(frame->regions.regions[0].flag == 1 && frame->regions.regions[1].flag == 1, "flags");
                  }
                  c.eq(frame->regions.names, strings{"0", "1"}, "names");
                  c.is(frame->regions_changed, "regions changed");
                  pelk_abi::Rect area;
                  d->get_info(&area, nullptr);
                  c.eq(area, whole_desktop, "capture");

                  // Without a new picture the frame comes back as it was.
                  auto again = d->grab(1000, whole_desktop);
                  // With no new picture, grab returns the same frame object with its changes kept.
                  c.is(again == frame, "another frame");
                  c.is(region_is(again->changed(), {{0, 0, 3200, 1080}}), "changes kept");

                  // A picture of one monitor lands at its place; the rest is black.
                  s.deliver(right_monitor, 2);
                  frame = d->grab(1000, whole_desktop);
                  c.eq(frame_mismatches(*frame,
                                        [](int32_t x, int32_t y) {
                                            return x >= 1920 && y < 1024 ? pattern(x, y, 2) : 0u;
                                        }),
                       std::string(), "picture of the right monitor");
                  // An unchanged layout makes no further layout calls.
                  c.eq(s.control->take_calls(), strings{}, "layout calls without a change");
              }),
              "");
}

TEST_F(wayland_desktop, SelectedMonitorTakesOnlyItsOwnPicture) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  session s;
                  // Monitor 1 is the right monitor, at (1920, 0), 1280×1024.
                  auto d = s.open(1);
                  s.deliver_monitors({left_monitor, right_monitor});
                  s.deliver(right_monitor, 3);
                  // Bounds the size of the selected monitor, at the origin.
                  const pelk_abi::Rect bounds{0, 0, 1280, 1024};
                  auto frame = d->grab(1000, bounds);
                  c.is(bool(frame), "no frame");
                  if (!frame) return;
                  c.eq(s.control->take_calls(), strings{"prepare_selection -1", "select_monitor 1"}, "layout calls");
                  c.eq(frame->width, 1280, "width");
                  c.eq(frame->height, 1024, "height");
                  // Frame coordinates are relative to the monitor, so frame pixel (x, y) holds
                  // desktop pixel (1920 + x, y).
                  c.eq(frame_mismatches(*frame, [](int32_t x, int32_t y) { return pattern(1920 + x, y, 3); }),
                       std::string(), "pixels");
                  c.is(region_is(frame->visible_region, {right_monitor}), "visible region");
                  if (frame->regions.regions.size() == 2)
                      c.is(frame->regions.regions[0].flag == 0 && frame->regions.regions[1].flag == 1, "flags");
                  pelk_abi::Rect area;
                  d->get_info(&area, nullptr);
                  c.eq(area, right_monitor, "capture");

                  // The other monitor's picture is not copied.
                  s.deliver(left_monitor, 4);
                  frame = d->grab(1000, bounds);
                  // A picture of the other monitor changes nothing in the frame.
                  c.is(frame->changed().is_empty(), "other monitor's picture copied");

                  // A picture that the bounds cannot hold waits for a grab that can.
                  s.deliver(right_monitor, 5);
                  // Bounds one pixel too narrow, then one too short, copy nothing. The picture
                  // stays pending, and the grab with full bounds shows seed 5.
                  frame = d->grab(1000, {0, 0, 1279, 1024});
                  c.is(frame->changed().is_empty(), "copied into narrower bounds");
                  frame = d->grab(1000, {0, 0, 1280, 1023});
                  c.is(frame->changed().is_empty(), "copied into lower bounds");
                  frame = d->grab(1000, bounds);
                  c.eq(frame_mismatches(*frame, [](int32_t x, int32_t y) { return pattern(1920 + x, y, 5); }),
                       std::string(), "pending picture");
              }),
              "");
}

TEST_F(wayland_desktop, PicturesThatDoNotFitTheCaptureAreNotCopied) {
    struct unfit {
        const char* name;
        pelk_abi::Rect rect;
        int32_t bytes_per_pixel;
        pelk_abi::Rect bounds;
    };
    const unfit cases[] = {
        {"wider than the bounds", whole_desktop, 4, {0, 0, 3199, 1080}},
        {"lower than the bounds", whole_desktop, 4, {0, 0, 3200, 1079}},
        {"past the right edge", {8, 0, 3200, 64}, 4, whole_desktop},
        {"past the bottom edge", {0, 1070, 64, 64}, 4, whole_desktop},
        {"left of the capture", {-8, 0, 64, 64}, 4, whole_desktop},
        {"above the capture", {0, -8, 64, 64}, 4, whole_desktop},
        {"five bytes per pixel", {0, 0, 64, 64}, 5, whole_desktop},
        {"no bytes per pixel", {0, 0, 64, 64}, 0, whole_desktop},
        {"negative bytes per pixel", {0, 0, 64, 64}, -4, whole_desktop},
        {"negative width", {0, 0, -64, 64}, 4, whole_desktop},
    };
    EXPECT_EQ(failures_in_child([&](std::ostringstream& failures) {
                  checks c{failures};
                  session s;
                  auto d = s.open(-1);
                  s.deliver_monitors({left_monitor, right_monitor});
                  for (const auto& u : cases) {
                      // Enough pixels for what the numbers claim, so that
                      // only a write outside the frame can go wrong.
                      const size_t bytes = static_cast<size_t>(3208) * 1080 * 5;
                      std::vector<uint8_t> px(bytes, 0x5A);
                      s.control->deliver_frame(u.rect.w, u.rect.h, u.rect.x, u.rect.y, u.bytes_per_pixel, px.data(),
                                               px.size());
                      auto frame = d->grab(1000, u.bounds);
                      c.is(bool(frame), std::string(u.name) + ": no frame");
                      if (!frame) continue;
                      // Each unfit picture must leave the frame unchanged and black.
                      c.is(frame->changed().is_empty(), std::string(u.name) + ": copied");
                      c.eq(frame_mismatches(*frame, [](int32_t, int32_t) { return 0u; }), std::string(),
                           std::string(u.name) + ": pixels");
                  }
                  // A small picture that fits is copied at its place.
                  const pelk_abi::Rect small{100, 200, 64, 48};
                  // Fits at (100, 200): x 100–163 and y 200–247 carry seed 6, the rest stays
                  // black.
                  s.deliver(small, 6);
                  auto frame = d->grab(1000, whole_desktop);
                  c.eq(frame_mismatches(*frame,
                                        [&](int32_t x, int32_t y) {
                                            return x >= 100 && x < 164 && y >= 200 && y < 248 ? pattern(x, y, 6) : 0u;
                                        }),
                       std::string(), "fitting picture");
              }),
              "");
}

TEST_F(wayland_desktop, PointerButtonsAndKeysReachTheStreamer) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  test_support::log_capture logs;
                  session s;
                  auto d = s.open(1);
                  s.deliver_monitors({left_monitor, right_monitor});
                  s.deliver(right_monitor, 1);
                  // The first grab sets up the layout; its calls are discarded.
                  d->grab(1000, {0, 0, 1280, 1024});
                  s.control->take_calls();

                  // Each step gives a button mask and a point, and lists the exact streamer calls
                  // expected. A button bit that newly appears shows 0 in the third field; one that
                  // leaves shows 1. Bit 1 maps to code 274, which the mask 2 step leaves held.
                  const struct {
                      int32_t mask;
                      pelk_abi::Point p;
                      strings calls;
                  } steps[] = {
                      {0, {10, 20}, {"pointer 1 0 0 10 20 1"}},
                      // (1920, 20) lies on monitor 0's right edge.
                      {0, {0, 20}, {"pointer 1 0 0 1920 20 0"}},
                      {8, {0, 20}, {"pointer 0 0 0 1920 20 0", "pointer 0 6 0 1920 20 0"}},
                      {0, {0, 20}, {"pointer 0 0 0 1920 20 0", "pointer 0 6 1 1920 20 0"}},
                      {31,
                       {5, 6},
                       {"pointer 1 0 0 5 6 1", "pointer 0 272 0 5 6 1", "pointer 0 274 0 5 6 1",
                        "pointer 0 273 0 5 6 1", "pointer 0 6 0 5 6 1", "pointer 0 8 0 5 6 1"}},
                      {2,
                       {5, 6},
                       {"pointer 0 0 0 5 6 1", "pointer 0 272 1 5 6 1", "pointer 0 273 1 5 6 1",
                        "pointer 0 6 1 5 6 1", "pointer 0 8 1 5 6 1"}},
                  };
                  for (const auto& step : steps) {
                      // Points are relative to the selected monitor. x 0 maps to desktop 1920 and
                      // goes out with monitor 0.
                      d->mouse_event(step.mask, step.p);
                      c.eq(s.control->take_calls(), step.calls,
                           "mask " + std::to_string(step.mask) + " at " + std::to_string(step.p.x));
                  }

                  // The key "a" (X keycode 38) as its evdev code.
                  d->key_event(true, 0, 'a');
                  d->key_event(false, 0, 'a');
                  // Key calls read "key code down count". Code 30 stands for X keycode 38 here.
                  c.eq(s.control->take_calls(), strings{"key 30 1 1", "key 30 0 1"}, "keys");

                  s.control->set_pointer(33, 44);
                  // The driver's pointer position is the one the streamer reports.
                  c.eq(wayland(d).pointer_position(), pelk_abi::Point{33, 44}, "pointer position");
                  s.control->log("hello from the streamer");
                  // The streamer's log lines reach the log under the driver's prefix.
                  c.eq(logs.count("wayland_driver: hello from the streamer"), 1u, "streamer's log line");

                  // The button still held goes up through the streamer when
                  // the driver goes.
                  d->stop();
                  d.reset();
                  // The streamer may be released only after the driver is gone, so the test waits
                  // for it.
                  c.is(eventually([&] { return s.control->live_streamers() == 0; }), "driver kept");
                  const strings calls = s.control->take_calls();
                  // The button left held by the mask 2 step must have a release among the final
                  // calls.
                  c.is(std::find(calls.begin(), calls.end(), "pointer 0 274 1 5 6 1") != calls.end(),
                       "held button not released: " + show(calls));
              }),
              "");
}

TEST_F(wayland_desktop, MonitorIndexBeyondTheStreamersMonitorsMeansTheWholeDesktop) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  session s;
                  // The X server lists two monitors; the streamer knows one.
                  auto d = s.open(1);
                  // The streamer sends only one monitor record, for monitor 0.
                  s.deliver_monitors({left_monitor});
                  s.deliver(left_monitor, 7);
                  auto frame = d->grab(1000, left_monitor);
                  // Monitor 1 is beyond the streamer's list, so the driver falls back to the whole
                  // desktop, -1. For the streamer that desktop is just the left monitor.
                  c.eq(s.control->take_calls(), strings{"select_monitor -1"}, "layout calls");
                  pelk_abi::Rect area;
                  d->get_info(&area, nullptr);
                  c.eq(area, left_monitor, "capture");
                  c.is(frame && frame_mismatches(*frame, [](int32_t x, int32_t y) { return pattern(x, y, 7); })
                                    .empty(),
                       "pixels");
                  d->mouse_event(0, {10, 20});
                  // The pointer now goes out with monitor 0.
                  c.eq(s.control->take_calls(), strings{"pointer 1 0 0 10 20 0"}, "pointer");
              }),
              "");
}

TEST_F(wayland_desktop, StoppedAndEndedStreaming) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  test_support::log_capture logs;
                  session s;
                  {
                      // The user ends the stream: every grab fails.
                      auto d = s.open(-1);
                      s.deliver_monitors({left_monitor, right_monitor});
                      s.deliver(whole_desktop, 1);
                      s.control->report_stopped();
                      // Grabs keep failing with the same error after the stop, not just once.
                      for (int i = 0; i < 2; ++i)
                          c.eq(error_text([&] { d->grab(1000, whole_desktop); }), canceled, "grab after stopped");
                      d->stop();
                  }
                  // A stop ends the loop normally, and no exception is logged.
                  c.is(eventually([&] { return s.control->live_streamers() == 0; }), "first driver kept");
                  c.eq(logs.count("xdg-client loop ended in an exception"), 0u, "loop failed after stop");
                  c.eq(logs.count("main loop thread stopping"), 1u, "loop end after stop");

                  // The loop fails: the streamer is stopped and pictures go
                  // unused, the one still pending included (the stand-in
                  // frees it when stopped).
                  auto d = s.open(-1);
                  s.deliver_monitors({left_monitor, right_monitor});
                  s.deliver(whole_desktop, 2);
                  // The loop is ended with a failure this time.
                  s.control->end_loop(true);
                  // Wait until the references are back to two and the driver no longer runs.
                  c.is(eventually([&] { return s.control->streamer_refs() == 2 && !wayland(d).running(); }),
                       "loop did not end");
                  c.eq(logs.count("wayland_driver: xdg-client loop ended in an exception"), 1u, "exception logged");
                  c.eq(logs.count("wayland_driver: main loop thread stopping"), 2u, "loop end logged");
                  // When its loop ends, the driver stops the streamer.
                  c.eq(s.control->take_calls(), strings{"stop"}, "calls at the loop's end");
                  c.is(!wayland(d).loop_started(), "loop still started");
                  // Neither the picture pending at the loop's end nor a later one is copied.
                  c.is(!d->grab(1000, whole_desktop), "picture pending at the loop's end copied");
                  s.deliver(whole_desktop, 3);
                  c.is(!d->grab(1000, whole_desktop), "picture after the loop's end copied");
              }),
              "");
}

TEST_F(wayland_desktop, PicturesAndLayoutsArriveWhileTheEncoderWorks) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  checks c{failures};
                  session s;
                  auto d = s.open(1);
                  const std::vector<pelk_abi::Rect> small = {{0, 0, 64, 48}, {64, 0, 32, 48}};
                  // The two layouts differ only in monitor 1's width, 32 or 48.
                  const std::vector<pelk_abi::Rect> wide = {{0, 0, 64, 48}, {64, 0, 48, 48}};
                  std::atomic<bool> done{false};
                  std::thread streamer([&] {
                      for (int i = 0; i < 300; ++i) {
                          // The layout switches every 30 pictures. i 270–299 gives (i / 30) % 2 =
                          // 1, so the run ends on the wide layout.
                          const auto& layout = (i / 30) % 2 ? wide : small;
                          if (i % 30 == 0) s.deliver_monitors(layout);
                          s.deliver(layout[1], static_cast<uint32_t>(i));
                      }
                      done = true;
                  });
                  // At least 100 grabs and pointer events, and more until the delivering thread is
                  // done, all racing its monitor records and pictures.
                  for (int i = 0; !done || i < 100; ++i) {
                      d->grab(1000, {0, 0, 64, 48});
                      d->mouse_event(i % 2, {1, 2});
                  }
                  streamer.join();
                  auto frame = d->grab(1000, {0, 0, 64, 48});
                  c.is(bool(frame), "no frame at the end");
                  // After the join, the last layout's monitor 1, 48 wide, must set the frame
                  // width.
                  if (frame) c.eq(frame->width, 48, "last layout's monitor 1");
              }),
              "");
}

} // namespace
