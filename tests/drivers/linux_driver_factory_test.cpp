// The Linux driver factory's choice and the resolution manager, on a private
// X server. The Wayland session test is read once per process, so each
// environment runs in a child.
#include "tests/drivers/x11_desktop.h"

#include "KAVU/driver_factory.h"
#include "drivers/install_drivers.h"
#include "drivers/linux_driver_factory.h"
#include "drivers/linux_resolution_manager.h"
#include "flag/item.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace x11_test;
using test_support::error_text;
using test_support::failures_in_child;

// The flag name pinned in each child; together with WAYLAND_DISPLAY it decides whether the factory
// tries the Wayland driver at all.
constexpr const char* wayland_flag = "2024-05-17 VAVUVAZEV-6616 wayland streaming";

// One environment for the factory: the flag's value, WAYLAND_DISPLAY (nullopt leaves it unset) and
// whether an X11 driver must come out.
struct factory_case {
    const char* name;
    bool flag;
    std::optional<std::string> wayland_display;
    bool x11;  // else the creation fails without trying X11
};

// Only the last case, flag on with a non-empty WAYLAND_DISPLAY, expects the Wayland attempt: an
// empty value counts as no session, and a session with the flag off still gets X11.
const factory_case factory_cases[] = {
    {"flag_off", false, std::nullopt, true},
    {"flag_on_no_wayland", true, std::nullopt, true},
    {"flag_on_empty_wayland_display", true, "", true},
    {"flag_off_wayland_session", false, "wayland-0", true},
    {"flag_on_wayland_session", true, "wayland-0", false},
};

TEST_F(two_monitor_desktop, FactoryChoosesX11UnlessWaylandStreamingRunsInAWaylandSession) {
    // The text of the error thrown when the factory gives no driver, compared with what each
    // refused creation reports.
    const std::string refused = pelk::error_in("alloc_desktop_driver").what();
    for (const auto& c : factory_cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a child of its own, since the session check is read once per process;
        // the child's failure text must stay empty.
        EXPECT_EQ(failures_in_child([&](std::ostringstream& failures) {
                      flag::testing::pin(wayland_flag, c.flag);
                      env_var wayland("WAYLAND_DISPLAY", c.wayland_display);
                      // Two rounds per child: after round 0 WAYLAND_DISPLAY is flipped (unset if a
                      // session was given, set to a session otherwise), so round 1 shows the first
                      // reading is kept.
                      for (int round = 0; round < 2; ++round) {
                          test_support::log_capture logs;
                          const std::string error = error_text([&] {
                              auto d = kavu_linux::alloc_desktop_driver(pelk::inline_scheduler());
                              if (!dynamic_cast<kavu_linux::linux_x11_driver*>(d.get())) failures << " not X11";
                          });
                          // An X11 case throws nothing and logs the X11 choice exactly once in
                          // each round, as each round captures the log afresh.
                          if (c.x11 && (error != "no exception" || logs.count("linux_driver: using X11 driver") != 1))
                              failures << " round " << round << ": " << error;
                          // A refused case logs the Wayland attempt and its failure once each,
                          // plus one failed library load, and never a fallback to X11.
                          if (!c.x11 && (error != refused || logs.count("linux_driver: using wayland driver") != 1 ||
                                         logs.count("linux_driver: creating of wayland driver failed") != 1 ||
                                         // No streaming library beside this program.
                                         logs.count("wayland_driver: failed to load library ") != 1 ||
                                         logs.count("using X11 driver") != 0))
                              failures << " round " << round << ": " << error;
                          // The session is not looked at again.
                          if (c.wayland_display && !c.wayland_display->empty())
                              ::unsetenv("WAYLAND_DISPLAY");
                          else
                              ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
                      }
                  }),
                  "");
    }
}

// With no DISPLAY the factory still picks X11, logs that choice once, then fails with the same
// allocation error.
TEST(DriverFactory, X11IsRefusedWithoutADisplay) {
    test_support::display_env env(std::nullopt);
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  test_support::log_capture logs;
                  const std::string error =
                      error_text([] { kavu_linux::alloc_desktop_driver(pelk::inline_scheduler()); });
                  if (error != pelk::error_in("alloc_desktop_driver").what()) failures << error;
                  if (logs.count("linux_driver: using X11 driver") != 1) failures << " no choice logged";
              }),
              "");
}

TEST_F(two_monitor_desktop, InstalledFactoryGivesTheEncoderTheX11DriverAndItsMonitors) {
    // install_drivers runs in a child, so only that child has the factory installed; the encoder's
    // monitor names then come from the two Xinerama screens.
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  kavu_linux::install_drivers();
                  if (kavu::monitor_names() != std::vector<std::string>{"0", "1"}) failures << "monitor names";
                  auto d = kavu::alloc_desktop_driver(pelk::inline_scheduler());
                  if (!dynamic_cast<kavu_linux::linux_x11_driver*>(d.get())) failures << " not X11";
                  kavu::encoder_settings s;
                  s.select_monitor = 1;
                  // The chosen index takes effect through select_monitor after update; get_info
                  // must then report the right monitor's area.
                  d->update(s);
                  d->select_monitor();
                  pelk_abi::Rect area;
                  if (!d->get_info(&area, nullptr) || area != right_monitor) failures << " monitor 1 not opened";
                  // Index 2 lies past the two monitors, so a second driver given it throws on
                  // select_monitor.
                  s.select_monitor = 2;
                  auto other = kavu::alloc_desktop_driver(pelk::inline_scheduler());
                  other->update(s);
                  if (error_text([&] { other->select_monitor(); }) != "invalid monitor specified")
                      failures << " monitor 2 accepted";
              }),
              "");
}

// Canonical text: members in key order.
std::string canonical(const char* json) {
    // The expected JSON goes through the same printer as the manager's results, so the literal's
    // member order does not matter.
    veskjson::element e;
    e.parse(json);
    return e.to_javascript_string();
}

TEST_F(two_monitor_desktop, ResolutionManagerListsTheXineramaScreens) {
    auto* m = kavu_linux::get_resolution_manager();
    EXPECT_EQ(m->list_local().to_javascript_string(),
              canonical(R"([{"name":"0","w":1920,"h":1080},{"name":"1","w":1280,"h":1024}])"));
    EXPECT_EQ(m->query_display("1").to_javascript_string(), canonical(R"({"w":1280,"h":1024,"s":100})"));
    // A name is matched against the listed screens; "7" matches none and gives null, not an error.
    EXPECT_TRUE(m->query_display("7").is_null());
    // Neither query_all nor change is supported, and the two throw different texts, each checked
    // word for word.
    EXPECT_EQ(error_text([&] { m->query_all(); }), "call not supported on linux");
    EXPECT_EQ(error_text([&] { m->change(veskjson::element(), {}, false); }), "not supported on this platform");
}

TEST(ResolutionManager, ListsTheXScreensWithoutXinerama) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server({"1920x1080x24", "1280x768x24"}, {"-extension", "XINERAMA"});
    ASSERT_FALSE(server.display().empty());
    test_support::display_env env(server.display());
    auto* m = kavu_linux::get_resolution_manager();
    EXPECT_EQ(m->list_local().to_javascript_string(),
              canonical(R"([{"name":"0","w":1920,"h":1080},{"name":"1","w":1280,"h":768}])"));
    EXPECT_EQ(m->query_display("1").to_javascript_string(), canonical(R"({"w":1280,"h":768,"s":100})"));
    // Out-of-range, negative, non-numeric and empty names all give null instead of throwing.
    for (const char* name : {"2", "-1", "x", ""}) EXPECT_TRUE(m->query_display(name).is_null()) << name;
}

TEST(ResolutionManager, NoDisplay) {
    test_support::display_env env(std::nullopt);
    auto* m = kavu_linux::get_resolution_manager();
    // Without a display, listing and querying both throw the XOpenDisplay error.
    EXPECT_EQ(error_text([&] { m->list_local(); }), "XOpenDisplay failed");
    EXPECT_EQ(error_text([&] { m->query_display("0"); }), "XOpenDisplay failed");
}

TEST(ResolutionManager, ThreadsStartingAtOnceShareOneManager) {
    // Three threads spin on go, so their first calls to get_resolution_manager race; all must get
    // one non-null manager, and a later call the same one.
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  std::atomic<bool> go{false};
                  kavu::resolution::i_resolution_manager* seen[3] = {};
                  std::vector<std::thread> threads;
                  for (auto& s : seen)
                      threads.emplace_back([&go, &s] {
                          while (!go) std::this_thread::yield();
                          s = kavu_linux::get_resolution_manager();
                      });
                  go = true;
                  for (auto& t : threads) t.join();
                  if (!seen[0] || seen[0] != seen[1] || seen[1] != seen[2]) failures << "different managers";
                  if (kavu_linux::get_resolution_manager() != seen[0]) failures << " another one later";
              }),
              "");
}

} // namespace
