// A whole desktop session in one process: two loaded copies of the plug-in,
// each with its own stand-in host, joined the way two hosts are (a socket
// and the forward route, each direction delivered in order on a thread of
// its own). The sharing copy shows a private X server through the real X11
// driver; the viewing copy draws into the host's image. The hosts drive it
// by their named requests; the users answer the dialogs.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include "tests/support/xvfb.h"

#include "KAVU/input_event_ifc.h"
#include "pelk/packet.h"
#include "pelk/thread_pool.h"
#include "tests/support/dialog_responder.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_tick.h"
#include "tests/support/flag_profile.h"
#include "tests/support/memory_image_frame.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/socket_link.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"
#include "tools/codec_demo/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using test_support::calls;
using test_support::eventually;

constexpr int32_t width = 640, height = 360;

template <typename Fn>
Fn probe(void* library, const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!fn) throw std::runtime_error(std::string("missing ") + name);
    return fn;
}


// The host's pool is this process's own: its long tasks (clipboard loops)
// hold a thread each instead of the poster.
void host_pool(pelk::scheduler* out) { *out = pelk::scheduler_pool(); }

// One loaded copy with its host, session and socket.
struct side {
    side(const std::string& path, int copy_index, bool operator_side)
        : flags(false), host(9, table.get(), &flags.registry), copy(copy_index) {
        test_support::fill_recording_hooks(table, copy_index);
        test_support::share_netbuf_table(table);
        test_support::serve_timers(table, &test_support::fake_tick::read);
        table.set(pelk::rpt::scheduler_pool, reinterpret_cast<const void*>(&host_pool));
        library = test_support::open_plugin(path);
        loaded = test_support::load_plugin(library, &host);
        // The operator's host is the desk, the other computer's the client.
        session.client = operator_side ? 0 : 1;
        session.desk = operator_side ? 1 : 0;
        (void)session.root.child_node("desktop");
    }
    test_support::state_tree_node& branch() { return session.root.child_node("desktop"); }
    // The connection's requests node.
    test_support::state_tree_node& options() { return branch().child_node(""); }
    veskjson::element ask(const std::string& name, const veskjson::element& argument) {
        return options().request(name, argument).wait(20000, true);
    }
    size_t logged(const std::string& line) {
        std::lock_guard lock(calls().mutex);
        size_t n = 0;
        for (const auto& l : calls().copy_log_lines[copy]) n += l == line;
        return n;
    }
    int32_t counter(const char* name) { return host.counter(name); }

    test_support::runtime_table table{24};
    test_support::flag_registry flags;
    test_support::stand_in_host host;
    test_support::stand_in_session session;
    test_support::stand_in_socket socket;
    plugin_abi::session_plugin_ifc* plugin = nullptr;
    plugin_abi::socket_sink* sink = nullptr;
    void* library = nullptr;
    int loaded = -1;
    int copy;
};

// The images the viewing host made (the window's, and back buffers), and
// the input handler of its window.
struct viewer_window {
    std::mutex mutex;
    std::vector<pelk::refc_obj<kavu_test::shared_image_frame>> images;  // guarded by mutex
    pelk::refc_obj<kavu_test::shared_image_frame> shown;                 // guarded by mutex
    pelk::refc_obj<kavu::input_event_ifc> input;                         // guarded by mutex

    pelk_abi::image_frame_ifc* create(int32_t w, int32_t h, kavu::input_event_ifc* handler) {
        auto f = pelk::make_refc<kavu_test::shared_image_frame>(w, h);
        std::lock_guard l(mutex);
        images.push_back(f);
        if (handler) {
            input = pelk::refc_obj<kavu::input_event_ifc>(handler);
            shown = f;
        }
        return f.get();
    }
    pelk::refc_obj<kavu_test::shared_image_frame> frame() {
        std::lock_guard l(mutex);
        return shown;
    }
    pelk::refc_obj<kavu::input_event_ifc> handler() {
        std::lock_guard l(mutex);
        return input;
    }
    void forget() {
        std::lock_guard l(mutex);
        images.clear();
        shown.reset();
        input.reset();
    }
};

// The screen's pixels as 0x00RRGGBB.
std::vector<uint32_t> screen_pixels(Display* d) {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
    XDestroyImage(image);
    return out;
}

// The pixels of the viewer's frame outside skip that differ from want (all
// when it has none).
size_t differing(viewer_window& window, const std::vector<uint32_t>& want, const pelk_abi::Rect& skip) {
    auto frame = window.frame();
    if (!frame) return want.size();
    const auto got = frame->snapshot();
    if (got.size() != want.size()) return want.size();
    size_t n = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            if (x >= skip.x && x < skip.x + skip.w && y >= skip.y && y < skip.y + skip.h) continue;
            const size_t i = static_cast<size_t>(y) * width + x;
            n += (got[i] & 0xFFFFFFu) != want[i];
        }
    return n;
}

// The arrow a blank pointer is shown as, hot spot at its top-left corner:
// D a dark outline pixel, L a light fill pixel, a dot the picture beneath.
const char* const arrow[] = {"DD..........", "DDD.........", "DLDD........", "DLLDD.......", "DLLLDD......",
                             "DLLLLDD.....", "DLLLLLDD....", "DLLLLLLDD...", "DLLLLLLLDD..", "DLLLLLLLLDD.",
                             "DLLLLLLLLLDD", "DLLLLLLLLLLD", "DLLLLLLDDDDD", "DLLLDLLDD...", "DLLDDDLLD...",
                             "DLDD.DLLDD..", "DDD..DDLLD..", "......DLLD..", ".......DD..."};
constexpr int32_t arrow_w = 12, arrow_h = 19;

// The pixels of the arrow drawn at p over want that the viewer's frame
// does not show (all when it has no frame).
size_t arrow_mismatches(viewer_window& window, const std::vector<uint32_t>& want, const pelk_abi::Point& p) {
    auto frame = window.frame();
    const size_t all = static_cast<size_t>(arrow_w) * arrow_h;
    if (!frame) return all;
    const auto got = frame->snapshot();
    if (got.size() != want.size()) return all;
    size_t n = 0;
    for (int32_t y = 0; y < arrow_h; ++y)
        for (int32_t x = 0; x < arrow_w; ++x) {
            const size_t i = static_cast<size_t>(p.y + y) * width + static_cast<size_t>(p.x + x);
            const uint32_t g = got[i] & 0xFFFFFFu;
            const uint32_t lo = std::min({g >> 16, (g >> 8) & 0xFFu, g & 0xFFu});
            const uint32_t hi = std::max({g >> 16, (g >> 8) & 0xFFu, g & 0xFFu});
            switch (arrow[y][x]) {
            case 'D': n += hi > 40; break;
            case 'L': n += lo < 200; break;
            default: n += g != want[i];
            }
        }
    return n;
}

pelk_abi::Point pointer_at(Display* d) {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

void hide_pointer(Display* d) {
    const Window root = DefaultRootWindow(d);
    const char nothing = 0;
    const Pixmap blank = XCreateBitmapFromData(d, root, &nothing, 1, 1);
    XColor black{};
    const Cursor cursor = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
    XDefineCursor(d, root, cursor);
    XFreeCursor(d, cursor);
    XFreePixmap(d, blank);
    XSync(d, False);
}

veskjson::element object(const std::map<std::string, std::string>& members) {
    veskjson::element e;
    auto& o = e.set_object();
    for (const auto& [k, v] : members) o[k].set_string() = v;
    return e;
}

const char* const object_counters[] = {"restart_enabled_changed_count", "desktop_socket_count",
                                       "desktop_socket_options_count",  "desktop_session_count",
                                       "desktop_kavu_trans_count",      "desktop_kavu_sink_count",
                                       "kavu_input_proxy_obj_count",    "kavu_native_obj_count"};

TEST(desktop_session, one_computer_views_and_controls_the_other) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server({std::to_string(width) + "x" + std::to_string(height) + "x24"}, {"+extension", "RECORD"});
    ASSERT_FALSE(server.display().empty());
    test_support::display_env display(server.display());
    test_support::env_var no_wayland("WAYLAND_DISPLAY", std::nullopt);
    test_support::randr_monitors monitors(server.display(), {{"LEFT", 0, 0, 320, 360}, {"RIGHT", 320, 0, 320, 360}});
    ASSERT_TRUE(monitors.ok());
    test_support::root_painter painter(server.display());
    ASSERT_TRUE(painter.ok());
    test_support::record_observer observer(server.display());
    ASSERT_TRUE(observer.running());
    codec_demo::scene scene(width, height, 11);
    // Each frame reaches the screen at once, as a compositor shows it.
    auto paint = [&] {
        Display* d = painter.display();
        const Window root = DefaultRootWindow(d);
        const Pixmap back = XCreatePixmap(d, root, width, height, 24);
        XImage* image = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<uint32_t*>(scene.pixels())), width, height,
                                     32, width * 4);
        GC gc = XCreateGC(d, back, 0, nullptr);
        XPutImage(d, back, gc, image, 0, 0, 0, 0, width, height);
        XCopyArea(d, back, root, gc, 0, 0, width, height, 0, 0);
        image->data = nullptr;
        XDestroyImage(image);
        XFreeGC(d, gc);
        XFreePixmap(d, back);
        XSync(d, False);
    };
    paint();
    // The sharing side draws its own pointer into the picture for a viewer
    // that has not moved its pointer for half a second, as at the start;
    // a blank pointer is drawn as the arrow.
    hide_pointer(painter.display());
    const pelk_abi::Point pointer = pointer_at(painter.display());
    const pelk_abi::Rect pointer_area{pointer.x, pointer.y, arrow_w, arrow_h};
    ASSERT_LE(pointer.x + arrow_w, width);
    ASSERT_LE(pointer.y + arrow_h, height);

    test_support::temp_dir dir;
    const std::string a_path = (dir.path() / "sharing.so").string(), b_path = (dir.path() / "viewing.so").string();
    std::filesystem::copy_file(PROBE_PLUGIN, a_path);
    std::filesystem::copy_file(PROBE_PLUGIN, b_path);
    // Kept for the process: loaded copies are never unloaded, and their last
    // threads may still touch their host's objects after the close.
    static side* const kept_a = new side(a_path, 0, false);
    static side* const kept_b = new side(b_path, 1, true);
    side& a = *kept_a;
    side& b = *kept_b;
    ASSERT_EQ(a.loaded, 0);
    ASSERT_EQ(b.loaded, 0);
    for (side* s : {&a, &b}) EXPECT_EQ(s->counter("desktop_actions_count"), 1);

    a.session.root.write_text("desktop.stream", "true");
    a.session.root.write_text("desktop.stream_control", "true");
    b.session.root.write_text("desktop.view", "true");
    b.session.root.write_text("desktop.view_control", "true");
    // Exact pixels: the viewer's quality is 32-bit ZRLE.
    b.session.root.write_text("desktop.view_quality", "ZRLE_24");
    probe<void (*)()>(a.library, "probe_record_admin")();
    viewer_window window;
    b.session.on_create_image = [&](const std::string&, int32_t w, int32_t h, kavu::input_event_ifc* input) {
        return window.create(w, h, input);
    };
    // The sharing computer's user: allows viewing, then control.
    test_support::dialog_responder user;
    user.attach(a.options());
    user.attach(a.branch());
    user.script_action("streaming_request", "continue");
    user.script_action("req_control", "ok");

    test_support::socket_link a_to_b, b_to_a;
    a.socket.on_send = [&](void* h) { a_to_b.socket_data(h); };
    a.session.on_forward = [&](void* h) { a_to_b.forwarded(h); };
    b.socket.on_send = [&](void* h) { b_to_a.socket_data(h); };
    b.session.on_forward = [&](void* h) { b_to_a.forwarded(h); };
    for (side* s : {&a, &b}) {
        s->plugin = s->host.session_plugins["desktop"].factory(&s->session);
        s->plugin->add_ref();
        s->plugin->set_remote_protocol_version(10);
    }
    for (side* s : {&a, &b}) {
        s->sink = s->plugin->new_socket(&s->socket);
        s->sink->add_ref();
    }
    a_to_b.open(b.sink);
    b_to_a.open(a.sink);
    for (side* s : {&a, &b}) s->sink->connected();

    // The host's tick starts with its first reading: the viewer's half
    // second without pointer events passes before the stream.
    while (test_support::fake_tick::read() <= 600) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The viewer asks to see the other desktop; it is asked once its
    // connection settled, and the sharing user allows it.
    EXPECT_TRUE(b.ask("request", object({{"control", "false"}})).is_null());
    ASSERT_TRUE(eventually([&] { return user.dialogs() >= 1; }, 20000));
    EXPECT_EQ(user.calls()[0].name, "streaming_request");
    EXPECT_EQ(user.calls()[0].argument.get_string_at("request_string"), "show_desktop");
    ASSERT_TRUE(eventually([&] { return !b.branch().text("last").empty(); }, 20000));
    const std::string view_name = b.branch().text("last");
    EXPECT_EQ(view_name.rfind("view.id_", 0), 0u);
    auto& view = b.branch().child_node(view_name);

    EXPECT_EQ(view.text("quality"), "ZRLE_24");
    // The first picture: the screen, with the arrow at the pointer.
    const auto first = screen_pixels(painter.display());
    EXPECT_TRUE(eventually([&] {
        return differing(window, first, pointer_area) == 0 && arrow_mismatches(window, first, pointer) == 0;
    }, 20000)) << differing(window, first, pointer_area) << " pixels differ, "
               << arrow_mismatches(window, first, pointer) << " of the pointer";
    // Every change arrives, the first one too. The drawn pointer stays
    // until a change covers it, so its area is left out.
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        scene.step();
        paint();
        EXPECT_TRUE(eventually([&] { return differing(window, screen_pixels(painter.display()), pointer_area) == 0; },
                               20000))
            << differing(window, screen_pixels(painter.display()), pointer_area) << " pixels differ";
    }

    // Control: the viewer asks, the sharing user consents.
    (void)view.request("request_control", {}).wait(20000, true);
    ASSERT_TRUE(eventually([&] { return user.dialogs() >= 2; }, 20000));
    EXPECT_EQ(user.calls()[1].name, "req_control");
    veskjson::element control;
    ASSERT_TRUE(eventually([&] {
        int64_t on = 0;
        return view.read("control", control) && control.get_int(on) && on == 1;
    }, 20000));

    // Pointer and keys from the viewer's window reach the X server.
    auto input = window.handler();
    ASSERT_TRUE(input);
    const pelk_abi::Point at{100, 50};
    input->pointer(&at, 1);
    input->pointer(&at, 0);
    EXPECT_EQ(observer.take(2, std::chrono::seconds(10)), (std::vector<std::string>{"button 1 down", "button 1 up"}));
    input->key('a', 1);  // kind 0 (a key symbol), down
    input->key('a', 0);
    EXPECT_EQ(observer.take(2, std::chrono::seconds(10)), (std::vector<std::string>{"key 38 down", "key 38 up"}));
    input.reset();

    // Administrative mode: the operator's credentials, normalised.
    EXPECT_TRUE(b.ask("admin_enable", object({{"username", "\\\\corp\\alice"}, {"password", "pw"}})).is_null());
    EXPECT_TRUE(eventually([&] {
        return std::string(probe<const char* (*)()>(a.library, "probe_admin_credentials")()) == "alice|corp|pw|0";
    }));

    // The restart signal (as restart-and-resume sends it): the sharing side
    // closes its stream, the view answers the close, and the stream comes
    // back with the settings it had, in a new view.
    const std::string first_stream = a.branch().text("last");
    netbuf restart;
    pelk::netbuf_push_string(restart, "restart_streaming");
    pelk::netbuf_push_string(restart, "c");
    b_to_a.push(std::move(restart), false);
    ASSERT_TRUE(eventually([&] { return view.text("state") == "deleted"; }, 20000));
    EXPECT_TRUE(eventually([&] { return a.logged("desktop: restarting stream") == 1; }, 20000));
    ASSERT_TRUE(eventually([&] { return b.branch().text("last") != view_name; }, 20000));
    const std::string restarted_name = b.branch().text("last");
    auto& restarted = b.branch().child_node(restarted_name);
    EXPECT_TRUE(eventually([&] { return restarted.text("state") == "running"; }, 20000));
    EXPECT_NE(a.branch().text("last"), first_stream);
    veskjson::element kept;
    ASSERT_TRUE(a.branch().child_node(a.branch().text("last")).read("options", kept));
    EXPECT_EQ(kept.find("control_keyboard")->to_javascript_string(), "1");  // control came back with it

    // The view stops; the sharing host then offers its desktop itself.
    (void)restarted.request("stop", {}).wait(20000, true);
    ASSERT_TRUE(eventually([&] { return restarted.text("state") == "deleted"; }, 20000));
    // The sharing side's runner goes with the viewer's close.
    EXPECT_TRUE(eventually([&] { return a.counter("desktop_kavu_trans_count") == 0; }, 20000));
    EXPECT_TRUE(a.ask("stream", object({{"best_quality", "true"}})).is_null());
    ASSERT_TRUE(eventually([&] { return b.branch().text("last") != restarted_name; }, 20000));
    auto& second = b.branch().child_node(b.branch().text("last"));
    EXPECT_TRUE(eventually([&] { return second.text("state") == "running"; }, 20000));

    // The hosts close the connection.
    for (side* s : {&a, &b}) {
        s->socket.on_send = nullptr;
        s->session.on_forward = nullptr;
    }
    a_to_b.close();
    b_to_a.close();
    for (side* s : {&a, &b}) {
        s->sink->closed();
        s->sink->release();
        s->plugin->close();
        s->plugin->release();
    }
    window.forget();  // the host's window goes with the view
    for (side* s : {&a, &b}) {
        for (const char* name : object_counters)
            EXPECT_TRUE(eventually([&] { return s->counter(name) == 0; })) << name << " " << s->counter(name);
        EXPECT_EQ(s->counter("desktop_actions_count"), 1);
        EXPECT_TRUE(eventually([&] { return s->session.refs.load() == 0 && s->socket.refs.load() == 0; }));
    }
    // The copies' last threads may still log while the process's statics
    // go: end here. The X server follows its parent (its death signal);
    // stopping it first would end the copies' X connections under them.
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

} // namespace
