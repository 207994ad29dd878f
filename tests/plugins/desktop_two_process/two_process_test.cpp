// A desktop session between two stand-in host processes: one shares, the
// other views through its own loaded copy of the plug-in; the hosts carry the
// socket's traffic over a link between them. Each side has its own X server.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
// After gtest (through xvfb.h): Xlib's macros clash with its names.
#include "tests/support/xephyr.h"

#include <gtest/gtest.h>

#include "tests/support/selection_peer.h"

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using test_support::host_process;

const char* const view_node = "desktop/view.id_1";  // the first view of a fresh process

bool until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A sharing and a viewing host, each on its own X server, joined by a link;
// their logs are printed when the test fails.
struct two_hosts {
    // resizable: the sharer's screen, 1280 x 720 at first, can change its
    // size (share_xephyr instead of share_x).
    explicit two_hosts(bool resizable = false) {
        if (!test_support::xvfb::installed()) return;
        if (resizable) {
            if (!test_support::xephyr_server::installed()) return;
            share_xephyr.emplace(1280, 720);
        } else {
            // RECORD: a test may watch the input the sharer's server processes.
            share_x.emplace(std::vector<std::string>{"320x240x24"},
                            std::vector<std::string>{"+extension", "RECORD"});
        }
        view_x.emplace(std::vector<std::string>{"320x240x24"});
        sharer.emplace(HOST_PROCESS,
                       std::vector<std::string>{"--plugin", PROBE_PLUGIN, "--name", "share", "--display",
                                                resizable ? share_xephyr->display() : share_x->display()},
                       link.a, (dir / "share.log").string());
        viewer.emplace(HOST_PROCESS,
                       std::vector<std::string>{"--plugin", PROBE_PLUGIN, "--name", "view", "--display",
                                                view_x->display(), "--client"},
                       link.b, (dir / "view.log").string());
        link.close();
    }
    ~two_hosts() {
        if (::testing::Test::HasFailure() && sharer && viewer) {
            std::cout << "---- sharing host\n" << sharer->log() << "---- viewing host\n" << viewer->log();
        }
    }
    bool ready() const { return sharer && viewer && sharer->started() && viewer->started(); }

    // Viewing and asking for control allowed on the viewer; sharing on the
    // sharer's connection start, control only with the user's consent.
    void allow() {
        for (const auto& [node, key, json] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"", "desktop.view", R"("true")"},
                 {"", "desktop.view_control", R"("true")"}})
            EXPECT_TRUE(viewer->set(node, key, json).ok) << key;
        EXPECT_TRUE(sharer->set("", "desktop.stream", R"("true")").ok);
        EXPECT_TRUE(sharer->set("", "desktop.stream_control", R"("true")").ok);
        EXPECT_TRUE(sharer->set("", "app_on.connect.desktop", R"({"show":"true","color":"ZRLE_24"})").ok);
        EXPECT_TRUE(viewer->ask({"probe", "probe_real_views"}).ok);
    }
    void connect() {
        for (host_process* h : {&*sharer, &*viewer}) {
            const auto opened = h->ask({"open", "10"});
            ASSERT_TRUE(opened.ok) << opened.error;
        }
        for (host_process* h : {&*sharer, &*viewer}) ASSERT_TRUE(h->ask({"connect"}).ok);
        // The sharer offers its speed preset; 32-bit ZRLE compares exactly.
        const auto running = viewer->wait(view_node, "state", "running");
        ASSERT_TRUE(running.ok) << running.error;
        // A format asked for while the first update is on its way would be
        // taken as that update's: only once the first picture is in.
        ASSERT_TRUE(until([&] { return viewer->image(0, 0, 1, 1).presents > 0; })) << "no picture arrived";
        const auto lossless = viewer->call(view_node, "quality", R"("ZRLE_24")");
        ASSERT_TRUE(lossless.ok) << lossless.error;
        // The selection goes out with the next request, which may be a
        // "changes only" one a still screen never answers: ask in full now.
        const auto refreshed = viewer->call(view_node, "refresh", "null");
        ASSERT_TRUE(refreshed.ok) << refreshed.error;
    }
    // True once the viewer's image is w x h and every pixel (colour bits) is
    // expected(x, y).
    ::testing::AssertionResult viewer_shows(int w, int h, const std::function<uint32_t(int, int)>& expected,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string last = "no image";
        const bool shown = until([&] {
            const auto f = viewer->image();
            if (f.width != w || f.height != h || f.pixels.size() != size_t(w) * h) {
                last = "image of " + std::to_string(f.width) + "x" + std::to_string(f.height);
                return false;
            }
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (const uint32_t p = f.pixels[size_t(y) * w + x] & 0xFFFFFFu; p != expected(x, y)) {
                        std::ostringstream s;
                        s << "pixel (" << x << "," << y << ") is " << std::hex << p << ", not " << expected(x, y);
                        last = s.str();
                        return false;
                    }
            return true;
        }, limit);
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << last;
    }

    test_support::temp_dir dir;
    test_support::host_link_pair link;
    std::optional<test_support::xvfb> share_x, view_x;
    std::optional<test_support::xephyr_server> share_xephyr;
    std::optional<host_process> sharer, viewer;
};

// The counters of live objects that are not 0 ("desktop_actions_count" stays
// 1 per loaded copy), as "name=value" words.
std::string live_objects(host_process& h) {
    const auto counters = h.counters();
    if (counters.empty()) return "no counters";
    std::string out;
    for (const auto& [name, value] : counters)
        if (value != (name == "desktop_actions_count" ? 1 : 0)) out += name + "=" + std::to_string(value) + " ";
    return out;
}

// The scripted desktop: a picture and its change reach the viewer's image;
// control is asked for, agreed to in the sharer's dialog, and the viewer's
// pointer then reaches the sharer's desktop. When the viewer goes, the
// sharer's connection closes with its link.
TEST(desktop_two_process, scripted_desktop_view_control_and_link_loss) {
    two_hosts h;
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(h.ready());
    constexpr uint32_t blue = 0x336699, orange = 0xFF8800;
    ASSERT_EQ(h.sharer->ask({"probe", "probe_scripted_desktop", "64", "48", std::to_string(blue)}).field(0), "0");
    h.allow();
    h.connect();

    ASSERT_TRUE(h.viewer_shows(64, 48, [](int, int) { return blue; }));
    ASSERT_EQ(h.sharer->ask({"probe", "probe_scripted_paint", "8", "4", "16", "10", std::to_string(orange)}).field(0),
              "0");
    EXPECT_TRUE(h.viewer_shows(64, 48, [](int x, int y) {
        return x >= 8 && x < 24 && y >= 4 && y < 14 ? orange : blue;
    }));

    // No control until the user agrees in the dialog.
    EXPECT_NE(h.viewer->ask({"get", view_node, "control"}).field(0), "1");
    ASSERT_TRUE(h.sharer->ask({"dialog", "ok"}).ok);
    ASSERT_TRUE(h.viewer->call(view_node, "request_control", "null").ok);
    const auto agreed = h.viewer->wait(view_node, "control", "1");
    EXPECT_TRUE(agreed.ok) << agreed.error;
    const auto dialogs = h.sharer->ask({"dialogs"});
    ASSERT_EQ(dialogs.fields.size(), 1u);
    EXPECT_EQ(dialogs.fields[0], "req_control:Operator would like to remotely control your keyboard and mouse.");
    ASSERT_TRUE(h.viewer->ask({"pointer", "10", "12", "1"}).ok);
    ASSERT_TRUE(h.viewer->ask({"pointer", "10", "12", "0"}).ok);
    EXPECT_TRUE(until([&] { return std::stoll("0" + h.sharer->ask({"probe", "probe_scripted_input", "0"}).field(0)) >= 1;
    }));

    // The viewer dies: the sharer's host sees its link end and closes the
    // socket, and every object of the connection goes; the session stays
    // until the host closes it.
    EXPECT_EQ(h.viewer->exit(), 0);
    EXPECT_FALSE(h.viewer->ask({"counters"}).ok);  // a dead host answers nothing, at once
    EXPECT_TRUE(until([&] { return live_objects(*h.sharer) == "desktop_session_count=1 "; }))
        << live_objects(*h.sharer);
    EXPECT_TRUE(h.sharer->wait_log("kavu_encoder: stopping encoder").ok);
    EXPECT_TRUE(h.sharer->ask({"close"}).ok);
    EXPECT_TRUE(until([&] { return live_objects(*h.sharer).empty(); })) << live_objects(*h.sharer);
}

// The sharer's X server through the real X11 driver: the viewer's image
// equals the pixels drawn there (32-bit ZRLE loses nothing).
TEST(desktop_two_process, viewer_sees_the_sharers_x_server) {
    two_hosts h;
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(h.ready());
    constexpr int w = 320, hgt = 240;
    auto pattern = [](int x, int y) -> uint32_t {
        return (uint32_t((x * 7) & 0xFF) << 16) | (uint32_t((y * 5) & 0xFF) << 8) | uint32_t((x + y) & 0xFF);
    };
    {
        test_support::root_painter painter(h.share_x->display());
        ASSERT_TRUE(painter.ok());
        std::vector<uint32_t> picture(size_t(w) * hgt);
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < w; ++x) picture[size_t(y) * w + x] = pattern(x, y);
        painter.put(0, 0, w, hgt, picture.data(), w);
    }
    h.allow();
    h.connect();
    EXPECT_TRUE(h.viewer_shows(w, hgt, pattern));
    // A part of the viewed image, cut to it: its rows only, of the cut width.
    struct cut {
        int x, y, w, h;      // asked for
        int cx, cy, cw, ch;  // what comes back
    };
    for (const cut c : {cut{5, 7, 3, 2, 5, 7, 3, 2}, cut{300, 230, 40, 40, 300, 230, 20, 10},
                        cut{0, 0, w, hgt, 0, 0, w, hgt}, cut{320, 0, 5, 5, 320, 0, 0, 5},
                        cut{10, 10, 0, 4, 10, 10, 0, 4}}) {
        const auto f = h.viewer->image(c.x, c.y, c.w, c.h);
        EXPECT_EQ(f.width, w);
        EXPECT_EQ(f.height, hgt);
        std::vector<uint32_t> expected;
        for (int y = c.cy; y < c.cy + c.ch; ++y)
            for (int x = c.cx; x < c.cx + c.cw; ++x) expected.push_back(pattern(x, y));
        std::vector<uint32_t> got;
        for (uint32_t p : f.pixels) got.push_back(p & 0xFFFFFFu);
        EXPECT_EQ(got, expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }

    // A change on the sharer's screen follows.
    test_support::root_painter painter(h.share_x->display());
    painter.fill(100, 50, 40, 30, 0x00FF00);
    EXPECT_TRUE(h.viewer_shows(w, hgt, [&](int x, int y) {
        return x >= 100 && x < 140 && y >= 50 && y < 80 ? 0x00FF00u : pattern(x, y);
    }));
    EXPECT_TRUE(h.sharer->wait_log("desktop: rfb stream:").ok);

    // With the user's consent, the viewer's pointer and keys reach the sharer's server.
    test_support::record_observer observed(h.share_x->display());
    ASSERT_TRUE(observed.running());
    ASSERT_TRUE(h.sharer->ask({"dialog", "ok"}).ok);
    ASSERT_TRUE(h.viewer->call(view_node, "request_control", "null").ok);
    ASSERT_TRUE(h.viewer->wait(view_node, "control", "1").ok);
    for (const auto& input : std::vector<std::vector<std::string>>{{"pointer", "30", "40", "1"},
                                                                    {"pointer", "30", "40", "0"},
                                                                    {"key", "97", "1"},  // keysym "a", down
                                                                    {"key", "97", "0"}})
        ASSERT_TRUE(h.viewer->ask(input).ok);
    std::vector<std::string> events;
    ASSERT_TRUE(until([&] {
        for (auto& e : observed.take(1, std::chrono::milliseconds(100))) events.push_back(e);
        return events.size() >= 4;
    })) << ::testing::PrintToString(events);
    EXPECT_EQ(events, (std::vector<std::string>{"button 1 down", "button 1 up", "key 38 down", "key 38 up"}));

    // Both close in order; nothing of either connection is left.
    for (host_process* p : {&*h.viewer, &*h.sharer}) EXPECT_TRUE(p->ask({"close"}).ok);
    for (host_process* p : {&*h.viewer, &*h.sharer})
        EXPECT_TRUE(until([&] { return live_objects(*p).empty(); })) << live_objects(*p);
}

// Clipboard text crosses both ways between the two X servers once the viewer
// turns the clipboard on, both sides' policy allows it and the user agreed
// to control.
TEST(desktop_two_process, clipboard_both_ways) {
    two_hosts h;
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(h.ready());
    h.allow();
    for (host_process* p : {&*h.sharer, &*h.viewer}) ASSERT_TRUE(p->set("", "desktop.clipboard", R"("true")").ok);
    h.connect();
    ASSERT_TRUE(h.sharer->ask({"dialog", "ok"}).ok);
    ASSERT_TRUE(h.viewer->call(view_node, "request_control", "null").ok);
    ASSERT_TRUE(h.viewer->wait(view_node, "control", "1").ok);
    ASSERT_TRUE(h.viewer->call(view_node, "clipboard", R"("true")").ok);
    // The image comes with the first frame.
    ASSERT_TRUE(until([&] { return h.viewer->ask({"focus", "0"}).ok; }));
    const auto accepted = h.sharer->wait("desktop/stream.id_1", "options.clipboard_accept", "1");
    ASSERT_TRUE(accepted.ok) << accepted.error;

    test_support::selection_peer on_sharer(h.share_x->display()), on_viewer(h.view_x->display());
    ASSERT_TRUE(on_sharer && on_viewer);
    // The view tells its focus with its update requests, and the sharer sends
    // its clipboard with an update: the screen keeps changing meanwhile.
    std::atomic<bool> painting{true};
    std::thread changes([&] {
        test_support::root_painter painter(h.share_x->display());
        for (uint32_t n = 0; painting; ++n) {
            painter.fill(0, 0, 8, 8, n & 1 ? 0xFFFFFF : 0x000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    struct stop_painting {
        std::atomic<bool>& on;
        std::thread& t;
        ~stop_painting() {
            on = false;
            t.join();
        }
    } stop{painting, changes};
    // Each try copies anew: the same text again is no change, and a copy made
    // while the view's settings still change is dropped with them.
    uint32_t tries = 0;
    // Copies on one side while the viewer's window has one focus, switches it
    // and looks for the text on the other side.
    auto crosses = [&](test_support::selection_peer& from, test_support::selection_peer& to, const std::string& text,
                       const char* focus_while_copying, const char* focus_after) {
        return until([&] {
            EXPECT_TRUE(h.viewer->ask({"focus", focus_while_copying}).ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            from.copy(text + " " + std::to_string(++tries), test_support::selection_peer::answer::utf8);
            from.pump_for(std::chrono::milliseconds(500));  // serves the driver that reads the copy
            EXPECT_TRUE(h.viewer->ask({"focus", focus_after}).ok);
            from.pump_for(std::chrono::milliseconds(1000));
            return to.ask(to.clipboard, "UTF8_STRING").bytes.rfind(text + " ", 0) == 0;
        });
    };
    // Copied on the shared desktop while the viewer's window has the focus,
    // the text is the operator's once the focus leaves the window.
    EXPECT_TRUE(crosses(on_sharer, on_viewer, "copied on the shared desktop", "1", "0"));
    // Copied by the operator, the text reaches the shared desktop when the
    // viewer's window gets the focus.
    EXPECT_TRUE(crosses(on_viewer, on_sharer, "copied by the operator", "0", "1"));
}

// The sharer's screen changes its size mid-session, as when its user picks
// another resolution: the viewer follows with the new size and the screen's
// very pixels. The pointer stays where it is all along, so the sharing side
// never draws the cursor into the picture.
TEST(desktop_two_process, screen_size_changes_reach_the_viewer_pixel_for_pixel) {
    if (!test_support::xephyr_server::installed()) GTEST_SKIP() << "Xephyr is not installed";
    two_hosts h(true);
    ASSERT_TRUE(h.ready());
    test_support::root_painter local(h.share_xephyr->display());
    ASSERT_TRUE(local.ok());
    auto pattern = [](uint32_t seed) {
        return [seed](int x, int y) -> uint32_t {
            return (uint32_t((x * 3 + seed * 40) & 0xFF) << 16) | (uint32_t((y * 7) & 0xFF) << 8) |
                   uint32_t((x ^ y) & 0xFF);
        };
    };
    auto paint = [&](int w, int hgt, uint32_t seed) {
        std::vector<uint32_t> picture(size_t(w) * hgt);
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < w; ++x) picture[size_t(y) * w + x] = pattern(seed)(x, y);
        local.put(0, 0, w, hgt, picture.data(), w);
    };
    h.allow();
    h.connect();
    // The first update tells the pointer's first place, which the sharer
    // may draw in while the viewer has sent no pointer; a picture painted
    // after it covers that, and from then on nobody moves the pointer.
    ASSERT_TRUE(until([&] { return h.viewer->image(0, 0, 1, 1).presents >= 1; }));
    paint(1280, 720, 0);
    // Whole pictures of this size take long in the instrumented builds.
    const auto limit = std::chrono::seconds(60);
    ASSERT_TRUE(h.viewer_shows(1280, 720, pattern(0), limit));

    struct size {
        int w, h;
    };
    uint32_t seed = 0;
    for (const size s : {size{800, 600}, size{1280, 720}, size{800, 600}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        // The new size and its picture at once for every other client, so
        // the sharer's first grab of the new size already shows the picture.
        XGrabServer(local.display());
        ASSERT_TRUE(test_support::set_screen_size(local.display(), s.w, s.h));
        paint(s.w, s.h, ++seed);
        XUngrabServer(local.display());
        XSync(local.display(), False);
        ASSERT_TRUE(h.viewer_shows(s.w, s.h, pattern(seed), limit));
    }
}

} // namespace
