// A view runner fed by our encoder: the encoder's bytes cross a loop pipe
// into the runner, the runner's requests leave through the desktop socket
// untagged and go back to the encoder. Frames reach the host's image and
// the two-monitor layout reaches the view node.

#include "tests/e2e_loop/loop_session.h"
#include "tests/plugins/desktop_view/view_fixture.h"

namespace view_test {
namespace {

TEST(view_loop, frames_and_a_two_monitor_layout_reach_the_view) {
    // The layout carries the monitors' names only under this flag.
    pinned names("2022-10-24 VAVUVAZEV-6145 change remote resolution v4", true);
    constexpr int32_t w = 64, h = 32;
    constexpr uint32_t left = 0xFF112233u, right = 0xFF445566u;
    auto driver = pelk::make_refc<test_support::scripted_desktop_driver>(w, h);
    driver->frame().set_regions({{{{0, 0, w / 2, h}, 1}, {{w / 2, 0, w / 2, h}, 1}}, {"DP-1", "HDMI-1"}});
    driver->paint({0, 0, w / 2, h}, left);
    driver->paint({w / 2, 0, w / 2, h}, right);

    test_support::loopback_pipe pipe;
    auto enc_side = pelk::make_refc<loop_test::encoder_side>(pipe.a_to_b);
    auto enc = pelk::make_refc<loop_test::loop_encoder>(enc_side, driver);
    enc->apply_settings(loop_test::interactive());
    {
        view_fixture f;
        f.c.socket.on_send = [e = enc](void* handle) {
            netbuf bytes(handle, true);
            e->received(bytes);
        };
        pipe.a_to_b->start([s = f.sink](netbuf& b) { s->received(b); });
        veskjson::element lossless;
        lossless.set_string() = "ZRLE_24";  // 32-bit ZRLE: the pixels compare exactly
        f.request("quality", lossless);
        (void)f.sink->alive();
        enc->start();

        auto view_frame = [&]() -> pelk::refc_obj<kavu_test::shared_image_frame> {
            std::lock_guard l(f.mutex);
            for (auto& i : f.images)
                if (i.with_input) return i.frame;
            return {};
        };
        ASSERT_TRUE(loop_test::poll_until([&] {
            auto frame = view_frame();
            if (!frame) return false;
            const auto px = frame->snapshot();
            return px.size() == size_t(w) * h && (px[0] & 0xFFFFFFu) == (left & 0xFFFFFFu) &&
                   (px[w - 1] & 0xFFFFFFu) == (right & 0xFFFFFFu);
        }));
        // The server's first report is its whole desktop; the layout follows with an update.
        ASSERT_TRUE(loop_test::poll_until([&] { return !f.value("monitors.m_1").is_null(); }));
        EXPECT_EQ(f.view().text("state"), "running");
        f.settle();
        EXPECT_EQ(f.json("size"), R"({"h":32,"w":64})");
        EXPECT_EQ(f.json("monitors"),
                  R"({"m_0":{"h":32,"id":0,"name":"DP-1","r":"r_0","s":1,"w":32,"x":0,"y":0},)"
                  R"("m_1":{"h":32,"id":1,"name":"HDMI-1","r":"r_1","s":1,"w":32,"x":32,"y":0}})");
        EXPECT_EQ(f.json("regions"),
                  R"({"r_0":{"h":32,"id":0,"m":"m_0","name":"DP-1","w":32,"x":0,"y":0},)"
                  R"("r_1":{"h":32,"id":1,"m":"m_1","name":"HDMI-1","w":32,"x":32,"y":0}})");
        EXPECT_EQ(f.json("multimon"), "1");
        const std::string id = std::to_string(f.runner->id());
        EXPECT_EQ(f.view().text("image.path").substr(0, id.size() + 1), id + "_");

        enc->close();
        f.sink->close();
        f.settle();
        pipe.stop();  // its reference to the view goes while the host's objects still stand
    }
    // The encoder's thread ends before the test does: the test environment
    // that owns the runtime table and the metrics store goes at exit.
    ASSERT_TRUE(loop_test::poll_until([&] { return enc_side->was_closed(); }));
    EXPECT_TRUE(loop_test::release_encoder(enc));
}

} // namespace
} // namespace view_test
