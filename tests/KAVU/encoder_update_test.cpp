// Update pacing and the composition of framebuffer updates.

#include "tests/KAVU/encoder_fixture.h"

#include "pelk/sys_helpers.h"

#include <cstring>
#include "tests/support/zrle_payload.h"

namespace encoder_test {
namespace {

using encoder_update = encoder_fixture;

std::string be16(int v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(int64_t v) { return be16(static_cast<int>((v >> 16) & 0xFFFF)) + be16(static_cast<int>(v & 0xFFFF)); }
std::string hdr(int x, int y, int w, int h, int32_t e) { return be16(x) + be16(y) + be16(w) + be16(h) + be32(e); }

// A solid 16 x 8 frame as one ZRLE tile: subencoding 1 and a 3-byte CPIXEL
// (the default format's low three bytes, little-endian).
std::string solid_zrle(int w, int h, uint32_t word) {
    return hdr(0, 0, w, h, 16) +
           test_support::zrle_payload({1, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                       static_cast<uint8_t>(word >> 16)});
}

TEST_F(encoder_update, first_update_is_byte_exact_with_and_without_back_buffer) {
    struct expectation {
        std::vector<int32_t> encodings;
        std::string update;
    };
    const expectation cases[] = {
        // A plain client: DesktopSize always comes first, then the pixels.
        {{16}, std::string("\0\0", 2) + be16(2) + hdr(0, 0, 16, 8, -223) + solid_zrle(16, 8, 0x00112233)},
        // Back buffer and options: the count covers the closing item.
        {{16, 123, -143},
         std::string("\0\0", 2) + be16(4) + hdr(2, 0, 0, 0, -143) + hdr(0, 0, 16, 8, -223) +
             solid_zrle(16, 8, 0x00112233) + hdr(0, 0, 0, 0, 123)},
    };
    for (const auto& c : cases) {
        SetUp();
        driver->paint({0, 0, 16, 8}, 0x00112233);
        make();
        const size_t init_end = handshake();
        feed(client_msg().encodings(c.encodings).request({0, 0, 16, 8}, 0));
        const std::string o = output_at_least(init_end + c.update.size());
        EXPECT_EQ(o.substr(init_end), c.update);
        EXPECT_EQ(transport->get(&recording_transport::pauses), std::vector<int32_t>{-1});
        TearDown();
    }
}

TEST_F(encoder_update, a_3_9_client_gets_compact_updates) {
    make();
    const size_t init_end = handshake("RFB 003.009\n");
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    const std::string o = output_at_least(init_end + 4);
    EXPECT_EQ(o[init_end], 0);
    EXPECT_EQ(o[init_end + 1], 1);  // compact bit
    EXPECT_EQ(o[init_end + 2], 2);  // compact count
}

// Walks one plain update and returns its rectangle headers.
std::vector<rect_hdr> walk_update(const std::string& o, size_t& pos) {
    reader r{o, pos};
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u8(), 0);
    const int n = r.u16();
    std::vector<rect_hdr> rects;
    for (int i = 0; i < n && r.pos < o.size(); ++i) {
        const rect_hdr h = read_hdr(r);
        rects.push_back(h);
        if (h.enc == 16) r.bytes(r.u32());
        if (h.enc == -175) r.bytes(16);
        if (h.enc == 1) r.bytes(4);  // the source point
    }
    EXPECT_EQ(static_cast<int>(rects.size()), n);
    pos = r.pos;
    return rects;
}

// A colour-mapped client is told the 6 x 6 x 6 cube before the first
// indexes into it: entry i holds red i / 36, green (i / 6) mod 6 and blue
// i mod 6, each level L as (L * 65535 + 2) / 5.
TEST_F(encoder_update, a_colour_mapped_client_gets_the_cube_before_its_pixels) {
    driver->paint({0, 0, 16, 8}, 0x00FF8000);
    make();
    const size_t init_end = handshake();
    const kavu::PixelFormat mapped(8, 8, false, false, {}, {}, {});
    feed(client_msg().encodings({16}).pixel_format(mapped).request({0, 0, 16, 8}, 0));
    std::string want = std::string("\x01\0", 2) + be16(0) + be16(216);
    for (int i = 0; i < 216; ++i)
        for (const int level : {i / 36, (i / 6) % 6, i % 6}) want += be16((level * 65535 + 2) / 5);
    // Red 255 is level 5, green 128 rounds to level 3, blue 0 is level 0:
    // index 0 + (3 + 5 * 6) * 6 = 198, one byte in a solid tile.
    want += std::string("\0\0", 2) + be16(2) + hdr(0, 0, 16, 8, -223) + hdr(0, 0, 16, 8, 16) +
            test_support::zrle_payload({1, 198});
    const std::string o = output_at_least(init_end + want.size());
    EXPECT_EQ(o.substr(init_end), want);
}

TEST_F(encoder_update, capabilities_follow_the_latest_set_encodings_and_pixel_format) {
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16, -143, -175}).request({0, 0, 16, 8}, 0));
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 1; }));
    auto o = output_at_least(pos + 4);
    auto rects = walk_update(o, pos);
    ASSERT_GE(rects.size(), 3u);
    EXPECT_EQ(rects[0].enc, -143);
    EXPECT_EQ(rects[1].enc, -175);

    // An equal pixel format adds no pixels but is announced again; without
    // -143 no options are sent although a new driver id set one.
    driver->frame().driver_id = 6;
    feed(client_msg().encodings({16, -175}).pixel_format(kavu::PixelFormat()).request({0, 0, 16, 8}, 0x01));
    o = output_at_least(pos + 4 + 12 + 16);
    rects = walk_update(o, pos);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].enc, -175);
    EXPECT_EQ(transport->get(&recording_transport::driver_ids), std::vector<int32_t>{6});
}

TEST_F(encoder_update, rectangle_costs_reach_the_statistics) {
    driver->paint({0, 0, 16, 8}, 0x00112233);
    driver->paint({4, 2, 6, 3}, 0x00445566);
    make();
    const size_t init_end = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    output_at_least(init_end + 20);
    enc->close();
    // The series are written on the encoder's thread before it reports the
    // stop, which the test waits for.
    ASSERT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) > 0; }));
    EXPECT_GE(enc->stat(kavu::stat_pixels).window_count, 1u);
    EXPECT_GE(enc->stat(kavu::stat_rle_time).lifetime_count, 1u);
    EXPECT_GT(enc->stat(kavu::stat_raw_size).lifetime_sum, 0u);
    EXPECT_GT(enc->stat(kavu::stat_compressed).lifetime_sum, 0u);
    EXPECT_GE(enc->stat(kavu::stat_zrle_time).lifetime_count, 1u);
}

TEST_F(encoder_update, a_client_without_back_buffer_gets_exact_counts) {
    // A focus change counts for the Part's n but is not written without -207.
    driver->frame().focus = pelk_abi::Rect{2, 2, 8, 4};
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    auto o = output_at_least(pos + 4);
    EXPECT_TRUE(eventually([&] {
        o = transport->get(&recording_transport::out);
        return !transport->get(&recording_transport::regions).empty();
    }));
    const auto rects = walk_update(o, pos);
    EXPECT_EQ(pos, o.size());
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[1].x, 2);  // only the focus area is sent
    EXPECT_EQ(rects[1].w, 8);
    const auto regions = transport->get(&recording_transport::regions);
    EXPECT_EQ(regions.back().w, 8);
}

TEST_F(encoder_update, copies_go_far_side_first_and_only_to_copy_rect_clients) {
    for (const bool copy_rect : {true, false}) {
        SCOPED_TRACE(copy_rect);
        SetUp();
        make();
        size_t pos = handshake();
        feed(client_msg().encodings(copy_rect ? std::vector<int32_t>{16, 1} : std::vector<int32_t>{16})
                 .request({0, 0, 16, 8}, 0));
        output_at_least(pos + 4);
        EXPECT_TRUE(eventually([&] { return output_size() > pos + 4; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pos = output_size();
        driver->add_copied({1, 0, 4, 2}, {1, 0});
        driver->add_copied({9, 0, 4, 2}, {1, 0});
        feed(client_msg().request({0, 0, 16, 8}, 1));
        // An update arrives in one send.
        output_at_least(pos + 4 + 2 * 12);
        const auto rects = walk_update(transport->get(&recording_transport::out), pos);
        ASSERT_EQ(rects.size(), 2u);
        if (copy_rect) {
            EXPECT_EQ(rects[0].enc, 1);
            EXPECT_EQ(rects[0].x, 9);  // moving right: the right-hand box first
            EXPECT_EQ(rects[1].x, 1);
        } else {
            EXPECT_EQ(rects[0].enc, 16);
            EXPECT_EQ(rects[0].x, 1);
        }
        TearDown();
    }
}

TEST_F(encoder_update, a_pointer_drawn_near_the_edge_is_moved_inside_the_desktop) {
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    output_at_least(pos + 4);
    EXPECT_TRUE(eventually([&] { return output_size() > pos + 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pos = output_size();
    auto& f = driver->frame();
    f.cursor.width = f.cursor.height = 4;
    f.cursor.hotspot_x = f.cursor.hotspot_y = 0;
    f.cursor.pixels.resize(4 * 4 * 4);
    std::memset(f.cursor.pixels.data(), 0xFF, 4 * 4 * 4);
    f.cursor.mask.resize(4);
    std::memset(f.cursor.mask.data(), 0xF0, 4);
    f.cursor_changed = true;
    f.pointer_pos = {14, 2};
    f.pointer_moved = true;
    feed(client_msg().request({0, 0, 16, 8}, 1));
    output_at_least(pos + 4 + 12);
    EXPECT_TRUE(eventually([&] {
        size_t p = pos;
        const auto o = transport->get(&recording_transport::out);
        if (o.size() < pos + 16) return false;
        reader r{o, p + 2};
        return r.u16() == 1 && o.size() >= pos + 4 + 12 + 4;
    }));
    const auto rects = walk_update(transport->get(&recording_transport::out), pos);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].enc, 16);
    EXPECT_EQ(rects[0].x, 12);  // 14 would reach past the right edge
    EXPECT_EQ(rects[0].y, 2);
    EXPECT_EQ(rects[0].w, 4);
}

TEST_F(encoder_update, grab_errors_pause_once_per_code_and_retry_every_second) {
    // Each grab takes a while, as on a busy machine, after the driver saw it.
    driver->set_grab_delay_ms(30);
    make();
    const size_t init_end = handshake();
    driver->fail_next_grab(5, 7);
    driver->fail_next_grab(5, 7);
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::pauses).size() == 1; }));
    // The retry is due a second after the tick the failed grab's task reads
    // after telling the pause: the tick moves on only once that task ended.
    enc->drain();
    advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(driver->grabs().size(), 1u);
    advance(1);
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 2; }));
    enc->drain();
    advance(1000);
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 3; }));
    output_at_least(init_end + 4);
    EXPECT_EQ(transport->get(&recording_transport::pauses), (std::vector<int32_t>{7, -1}));
}

TEST_F(encoder_update, a_grab_error_without_delay_stops_the_encoder) {
    make();
    handshake();
    driver->fail_next_grab(0, -1);
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    EXPECT_TRUE(eventually([&] { return transport->get(&recording_transport::closes) == 1; }));
}

TEST_F(encoder_update, nothing_to_send_looks_again_after_50_ms_of_the_tick) {
    driver->set_grab_delay_ms(30);
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    output_at_least(pos + 4);
    feed(client_msg().request({0, 0, 16, 8}, 1));
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 2; }));
    enc->drain();  // the next look is timed from the tick that grab's task read
    advance(49);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(driver->grabs().size(), 2u);
    driver->paint({0, 0, 4, 4}, 0xFF);
    advance(1);
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 3; }));
    pos = output_size();
    EXPECT_GT(pos, 0u);
}

TEST_F(encoder_update, a_busy_thread_delays_in_50_ms_steps_up_to_the_cap) {
    flag::testing::pin("2021-11-26 LIB-1217 change CPU throttling", true);
    make();
    enc->fake_cpu = true;
    enc->busy = true;
    handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    int bits = 0;
    for (int n = std::max(pelk::cpu_count(), 1); n > 0; n >>= 1) ++bits;
    const int delays = (40 + bits - 1) / bits;  // checks while the count is at most 39
    // The tick moves on in 50 ms steps once the encoder has looked at the CPU
    // again (or has been idle a while, should a step land between its look
    // and its next timer), so a loaded machine cannot skip a look.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int seen = 0, steps = 0;
    auto idle_since = std::chrono::steady_clock::now();
    while (driver->grabs().empty() && std::chrono::steady_clock::now() < end) {
        const int reads = enc->cpu_reads.load();
        const auto now = std::chrono::steady_clock::now();
        if (reads > seen || now - idle_since > std::chrono::milliseconds(200)) {
            seen = reads;
            idle_since = now;
            advance(50);
            ++steps;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(driver->grabs().size(), 1u);
    // Every busy look delayed the grab by one step; a step that raced a look
    // costs one more.
    EXPECT_GE(steps, delays);
    EXPECT_LE(steps, delays + 3);
    flag::testing::unpin("2021-11-26 LIB-1217 change CPU throttling");
}

TEST_F(encoder_update, the_local_clipboard_is_cut_with_one_notice) {
    kavu::encoder_settings s;
    s.clipboard_notify = true;
    make(s);
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 8}, 0));
    output_at_least(pos + 4);
    for (int round = 0; round < 2; ++round) {
        pos = output_size();
        driver->frame().clipboard_text = std::string(2'000'000, 'a');
        driver->frame().clipboard_changed = true;
        driver->paint({0, 0, 2, 2}, 0xFF00 + static_cast<uint32_t>(round));
        feed(client_msg().request({0, 0, 16, 8}, 1));
        const std::string o = output_at_least(pos + 8 + 0xFFC00);
        reader r{o, pos};
        EXPECT_EQ(r.u8(), 3);  // ServerCutText before the update
        EXPECT_EQ(r.u8(), 0);
        r.u16();
        EXPECT_EQ(r.u32(), 0xFFC00u);
    }
    EXPECT_EQ(transport->get(&recording_transport::messages),
              std::vector<std::string>{
                  "Text is too large to be copied to clipboard. The first 1MB of the data has been copied."});
}

TEST_F(encoder_update, six_slow_grabs_reset_the_driver_once) {
    class slow_driver : public test_support::scripted_desktop_driver {
    public:
        slow_driver() : scripted_desktop_driver(16, 8) {}
        pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t t, const pelk_abi::Rect& b) override {
            fake_tick += 150;
            return scripted_desktop_driver::grab_frame(t, b);
        }
    };
    driver = pelk::make_refc<slow_driver>();
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}));
    for (uint32_t i = 0; i < 6; ++i) {
        driver->paint({0, 0, 2, 2}, i + 1);
        feed(client_msg().request({0, 0, 16, 8}, 1));
        EXPECT_TRUE(eventually([&] { return driver->grabs().size() == i + 1; }));
        output_at_least(pos + 4);
        EXPECT_TRUE(eventually([&] { return output_size() > pos; }));
        pos = output_size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto resets = [&] {
        const auto calls = driver->calls();
        return std::count(calls.begin(), calls.end(), "reset");
    };
    // The reset follows the sixth slow grab on the task thread.
    EXPECT_TRUE(eventually([&] { return resets() >= 1; }));
    enc->drain();
    EXPECT_EQ(resets(), 1);
}

// Requests reach no region beyond the desktop: the frame's pixels end at a
// guard page, so a rectangle read past the last row faults at once.
TEST_F(encoder_update, requests_are_clipped_to_the_desktop) {
    driver = pelk::make_refc<test_support::scripted_desktop_driver>(64, 48);
    driver->paint({0, 0, 64, 48}, 0x00102030);
    driver->end_pixels_at_guard_page();
    make();
    size_t pos = handshake();
    // The encoder paces its updates by the tick, which only advance() moves.
    auto next_update = [&] {
        EXPECT_TRUE(eventually([&] {
            if (output_size() > pos) return true;
            advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }));
        std::vector<pelk_abi::Rect> out;
        for (const rect_hdr& h : walk_update(transport->get(&recording_transport::out), pos))
            if (h.enc == 16) out.push_back({h.x, h.y, h.w, h.h});
        return out;
    };
    using rects = std::vector<pelk_abi::Rect>;
    feed(client_msg().encodings({16}).request({0, 0, 200, 200}, 0));
    EXPECT_EQ(next_update(), (rects{{0, 0, 64, 48}}));

    // Wholly outside asks for nothing; partly outside (incremental with a
    // full refresh, or plain incremental) is cut at the edges.
    feed(client_msg().request({100, 100, 10, 10}, 0).request({60, 40, 10, 10}, 0x03).request({-10, -10, 500, 500}, 1));
    EXPECT_EQ(next_update(), (rects{{60, 40, 4, 8}}));
}

// A viewer that asks for 65,536 scattered pixels one request at a time, in
// one batch, gets one answer covering them: what each request costs stays
// small however scattered the asked area is.
TEST_F(encoder_update, scattered_requests_are_answered_together) {
    driver = pelk::make_refc<test_support::scripted_desktop_driver>(512, 512);
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 16, 16}, 0));
    EXPECT_TRUE(eventually([&] { return output_size() > pos; }));
    walk_update(transport->get(&recording_transport::out), pos);
    client_msg m;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) m.request({2 * x, 2 * y, 1, 1}, 0);
    feed(m);
    // Generous: a sanitizer build on a busy machine; each request costing
    // more with every earlier one takes minutes.
    ASSERT_TRUE(eventually([&] { return output_size() > pos; }, 60'000));
    EXPECT_EQ(transport->get(&recording_transport::closes), 0);
    kavu::Region sent;
    for (const rect_hdr& h : walk_update(transport->get(&recording_transport::out), pos))
        if (h.enc == 16) sent.add_rect({h.x, h.y, h.w, h.h});
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) ASSERT_TRUE(sent.overlaps_rect({2 * x, 2 * y, 1, 1})) << x << "," << y;
}

// A change pending outside the requested area, then a request of zero area,
// then a change inside: the last change still goes out.
TEST_F(encoder_update, a_zero_area_request_hides_no_later_change) {
    driver = pelk::make_refc<test_support::scripted_desktop_driver>(64, 48);
    make();
    size_t pos = handshake();
    feed(client_msg().encodings({16}).request({0, 0, 64, 48}, 0));
    EXPECT_TRUE(eventually([&] { return output_size() > pos; }));
    pos = output_size();
    driver->paint({40, 10, 4, 4}, 0x00FF0000);
    feed(client_msg().request({0, 0, 32, 48}, 1));
    EXPECT_TRUE(eventually([&] { return driver->grabs().size() == 2; }));
    feed(client_msg().request({0, 0, 0, 0}, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver->paint({10, 10, 4, 4}, 0x0000FF00);
    EXPECT_TRUE(eventually([&] {
        if (output_size() > pos) return true;
        advance(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }));
    const auto hdrs = walk_update(transport->get(&recording_transport::out), pos);
    ASSERT_EQ(hdrs.size(), 1u);
    EXPECT_EQ(hdrs[0].enc, 16);
    EXPECT_EQ((pelk_abi::Rect{hdrs[0].x, hdrs[0].y, hdrs[0].w, hdrs[0].h}), (pelk_abi::Rect{10, 10, 4, 4}));
}

} // namespace
} // namespace encoder_test
