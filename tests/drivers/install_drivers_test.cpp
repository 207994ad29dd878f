/*
 * Checks that install_drivers connects the mock desktop driver, the X11 clipboard and the
 * whiteboard overlay to the codec. The hooks are process-wide, so each test runs in a forked child
 * that returns a different code for each failed step, and the parent checks the exit status. The
 * X11 tests start Xvfb in the parent and point the child at it through display_env; they skip when
 * Xvfb is not installed. null_transport and overlay_encoder replace the network side and the
 * screen capture, so only the installed parts act for real.
 */
#include "drivers/install_drivers.h"

#include "KAVU/clipboard_driver.h"
#include "KAVU/decoder.h"
#include "KAVU/desktop_driver.h"
#include "KAVU/driver_factory.h"
#include "flag/item.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/mock_desktop_config.h"
#include "tests/support/private_etc.h"
#include "tests/support/quiet_decoder_transport.h"
#include "tests/support/xvfb.h"
#include "tests/KAVU/encoder_fixture.h"

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <string>
#include <vector>

namespace {

using test_support::error_text;

// The hooks are process-wide, so the installation runs in a child; each
// step that goes wrong exits with its own code.
TEST(InstallDrivers, CodecReachesTheMockDriverOnlyOnceInstalled) {
    REQUIRE_PRIVATE_ETC();
    test_support::mock_desktop_config config;
    config.monitor("b", 1280, 1024, 56, "1");
    config.monitor("a", 1920, 1080, 0, "2");
    config.monitor("bad", 10, 10, 0, "3");
    // A non-numeric height makes the "bad" monitor unusable, but it is still listed.
    config.set("bad", "height", "abc");

    const int status = test_support::run_forked([] {
        std::vector<std::string> names;
        // Before installation the names cannot be listed and allocation throws the error from
        // alloc_mock_desktop_driver.
        if (kavu::list_mock_monitor_names(names)) return 1;
        const std::string missing = pelk::error_in("alloc_mock_desktop_driver").what();
        if (error_text([&] { kavu::alloc_mock_desktop_driver({"a"}); }) != missing)
            return 2;

        kavu_linux::install_drivers();
        // A second install must leave exactly one copy of each configured name in the list.
        kavu_linux::install_drivers();
        // The encoder's list holds every configured name.
        if (!kavu::list_mock_monitor_names(names)) return 3;
        if (names != std::vector<std::string>{"a", "b", "bad"}) return 4;

        // Selection numbers the usable monitors only.
        flag::testing::pin("2024-12-05 LIB-1506 implement mock kavu desktop driver", true);
        auto d = kavu::alloc_mock_desktop_driver(names);
        kavu::encoder_settings s;
        // Selection 1 gives the 1280x1024 area configured for "b".
        s.select_monitor = 1;
        d->update(s);
        d->select_monitor();
        pelk_abi::Rect area;
        if (!d->get_info(&area, nullptr) || area != pelk_abi::Rect{0, 0, 1280, 1024}) return 5;

        auto other = kavu::alloc_mock_desktop_driver(names);
        s.select_monitor = 2;
        other->update(s);
        // A second driver asking for 2 is refused with this message.
        if (error_text([&] { other->select_monitor(); }) != "invalid monitor specified") return 6;
        return 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

// Sends nowhere and makes no frames; it only gives the decoder a transport to be built with.
class null_transport final : public test_support::quiet_decoder_transport<> {
public:
    void send(netbuf&) override {}
    void closed() override {}
    void user_message(const std::string&) override {}
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size&, kavu::input_event_ifc*) override {
        return {};
    }
};

TEST(InstallDrivers, DecoderGetsTheX11ClipboardOnceInstalled) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server;
    ASSERT_FALSE(server.display().empty());
    const int status = test_support::run_forked([&] {
        test_support::display_env env(server.display());
        pelk::refc_obj<kavu::decoder> decoder(
            new kavu::decoder(kavu::decoder::transport_ref(new null_transport)));
        // Before installation the decoder has no clipboard to create.
        if (decoder->create_clipboard_driver()) return 1;
        kavu_linux::install_drivers();
        kavu::clipboard_driver_ref clipboard = decoder->create_clipboard_driver();
        if (!clipboard) return 2;
        std::string text = "x";
        // A fresh X11 clipboard: no text yet, and no change to report.
        if (clipboard->get_text(text) || !text.empty()) return 3;
        clipboard.reset();
        {
            // With no display set, no clipboard can be created.
            test_support::display_env no_display(std::nullopt);
            if (decoder->create_clipboard_driver()) return 4;
        }
        decoder->close();
        return 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

// An encoder that captures a scripted desktop but takes its whiteboards
// from the installed factory.
class overlay_encoder final : public kavu::encoder {
public:
    // Capture comes from the scripted driver; every other driver comes from what install_drivers
    // put in place.
    overlay_encoder(const pelk::refc_obj<encoder_test::recording_transport>& t,
                    pelk::refc_obj<test_support::scripted_desktop_driver> d)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)), driver_(std::move(d)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override { return driver_; }

private:
    pelk::refc_obj<test_support::scripted_desktop_driver> driver_;
};

// The root window's pixels as RGB rows.
std::vector<unsigned char> screenshot(Display* d, int w, int h) {
    // Pixels are stored as 3 bytes each in row-major order, matching the row stride of w * 3
    // passed to stbi_write_png.
    std::vector<unsigned char> rgb(static_cast<size_t>(w * h * 3));
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    if (!image) return {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            unsigned char* q = &rgb[static_cast<size_t>((y * w + x) * 3)];
            // This reads red from bits 16 to 23 of the 24-bit pixel value.
            q[0] = static_cast<unsigned char>(p >> 16);
            q[1] = static_cast<unsigned char>(p >> 8);
            q[2] = static_cast<unsigned char>(p);
        }
    XDestroyImage(image);
    return rgb;
}

// The viewer's pen reaches the overlay through the encoder: a red stroke on
// the drawing board, a blue marker on the pointer board. The screenshot is
// left as whiteboard_screenshot.png in the test's working folder.
TEST(InstallDrivers, EncoderDrawsOnTheOverlayOnceInstalled) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server({"640x480x24"});
    ASSERT_FALSE(server.display().empty());
    const int status = test_support::run_forked([&] {
        using encoder_test::client_msg;
        using encoder_test::eventually;
        using encoder_test::recording_transport;
        test_support::display_env env(server.display());
        kavu_linux::install_drivers();
        Display* probe = XOpenDisplay(nullptr);
        if (!probe) return 1;
        auto pixel = [&](int x, int y) {
            XImage* image = XGetImage(probe, DefaultRootWindow(probe), x, y, 1, 1, AllPlanes, ZPixmap);
            // The pixel is masked to 24 bits, while a failed read returns a value above 0xFFFFFF,
            // so it never matches an expected colour.
            const unsigned long p = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0xDEADBEEF;
            if (image) XDestroyImage(image);
            return p;
        };

        auto transport = pelk::make_refc<recording_transport>();
        auto enc = pelk::make_refc<overlay_encoder>(transport, pelk::make_refc<test_support::scripted_desktop_driver>(640, 480));
        enc->apply_settings({});
        auto output_at_least = [&](size_t n) {
            return eventually([&] { return transport->get(&recording_transport::out).size() >= n; });
        };
        auto feed = [&](client_msg& m) {
            netbuf b = m.take();
            enc->received(b);
        };
        enc->start();
        // Output sizes track the handshake: 12 bytes of version, 2 after the version reply, 4
        // after the security choice, and 24 more of server init after client init.
        if (!output_at_least(12)) return 2;
        feed(client_msg().version("RFB 003.008\n"));
        if (!output_at_least(14)) return 2;
        feed(client_msg().u8(1));
        if (!output_at_least(18)) return 2;
        feed(client_msg().u8(1));
        if (!output_at_least(42)) return 2;
        // Input counts once the first update went out.
        const std::string init = transport->get(&recording_transport::out);
        // The name length is the big-endian uint32 at bytes 38 to 41, the last field of the
        // 24-byte server init that begins at byte 18.
        const size_t name_len = (size_t(uint8_t(init[38])) << 24) | (size_t(uint8_t(init[39])) << 16) |
                                (size_t(uint8_t(init[40])) << 8) | uint8_t(init[41]);
        feed(client_msg().encodings({16}).request({0, 0, 640, 480}, 0));
        // The first update's 4-byte header after the name shows the update went out, so the
        // pointer input below counts.
        if (!output_at_least(42 + name_len + 4)) return 2;

        // The three points draw a stroke from (100,300) to (300,300) and then to (300,400); the
        // pixels checked at (200,300) and (300,350) lie on it.
        feed(client_msg().pointer(0x21, 100, 300).pointer(0x21, 300, 300).pointer(0x21, 300, 400));
        if (!eventually([&] { return pixel(200, 300) == 0xFF0000 && pixel(300, 350) == 0xFF0000; })) return 3;
        enc->whiteboard(1);
        enc->whiteboard(0x80);  // released: a marker at the pointer board's origin
        if (!eventually([&] { return pixel(5, 0) == 0x0000FF; })) return 4;
        // The viewer was told nothing: both boards work here.
        if (!transport->get(&recording_transport::messages).empty()) return 5;

        const auto rgb = screenshot(probe, 640, 480);
        if (rgb.empty() || !stbi_write_png("whiteboard_screenshot.png", 640, 480, 3, rgb.data(), 640 * 3)) return 6;
        enc->close();
        if (!eventually([&] { return transport->get(&recording_transport::closes) > 0; })) return 7;
        // The encoder is released before the probe display is closed.
        enc.reset();
        XCloseDisplay(probe);
        return 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

} // namespace
