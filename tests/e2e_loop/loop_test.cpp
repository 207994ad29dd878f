// The codec end to end in one process: our encoder shares the synthetic
// scene, our decoder views it, input and clipboard text travel back. A
// lossless preset must show the source exactly, a reduced one the source
// within its format's quantisation, a JPEG one the source within a stated
// error.

#include "KAVU/pixel_format.h"
#include "KAVU/quality_preset.h"
#include "KAVU/zip_stream.h"
#include "tests/e2e_loop/loop_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

namespace {

using namespace loop_test;
using key_record = test_support::scripted_desktop_driver::key_record;
using mouse_record = test_support::scripted_desktop_driver::mouse_record;

// How far each colour channel of the view may lie from the source
// (0x00RRGGBB) once the view shows the source in the preset's client format.
// A channel of n levels quantises in steps of 255 / (n - 1): the client's
// translation rounds to the nearest level (half a step), except the
// 32-to-565 shortcut, which keeps the top bits (less than a whole step); the
// viewer widens levels back to 8 bits, one more unit at most. A
// colour-mapped client gets a 6 x 6 x 6 colour cube. Full 8-bit channels
// are exact.
struct channel_bounds {
    int red = 0, green = 0, blue = 0;
};

channel_bounds quantisation(const kavu::PixelFormat& f) {
    const bool truncates = f.equals(kavu::rgb565_format());
    auto bound = [&](int32_t max) {
        if (max == 255) return 0;
        const double step = 255.0 / max;
        return truncates ? static_cast<int>(step) : static_cast<int>(std::ceil(step / 2)) + 1;
    };
    if (!f.true_colour) return {bound(5), bound(5), bound(5)};
    return {bound(f.red.max), bound(f.green.max), bound(f.blue.max)};
}

struct difference {
    uint64_t pixels = 0;   // pixels with a channel beyond its quantisation bound
    int max_channel = 0;   // largest absolute error of one colour channel
    double mean = 0;       // mean absolute channel error over the frame
    double p999 = 0;       // 99.9th percentile of the channel errors
};

difference compare(const std::vector<uint32_t>& got, const codec_demo::scene& s, const channel_bounds& q) {
    const size_t n = static_cast<size_t>(s.width()) * s.height();
    if (got.size() != n) return {n, 255, 255, 255};
    difference d;
    std::array<uint64_t, 256> histogram{};
    uint64_t sum = 0;
    const int limits[3] = {q.blue, q.green, q.red};  // by shift 0, 8, 16
    for (size_t i = 0; i < n; ++i) {
        const uint32_t want = s.pixels()[i];
        bool outside = false;
        for (int c = 0; c < 3; ++c) {
            const int a = static_cast<int>((got[i] >> (8 * c)) & 0xFF), b = static_cast<int>((want >> (8 * c)) & 0xFF);
            const int e = std::abs(a - b);
            outside = outside || e > limits[c];
            d.max_channel = std::max(d.max_channel, e);
            histogram[static_cast<size_t>(e)] += 1;
            sum += static_cast<uint64_t>(e);
        }
        if (outside) ++d.pixels;
    }
    const uint64_t total = 3 * static_cast<uint64_t>(n);
    d.mean = total ? static_cast<double>(sum) / static_cast<double>(total) : 0;
    uint64_t seen = 0;
    for (size_t e = 0; e < 256; ++e) {
        seen += histogram[e];
        if (seen * 1000 >= total * 999) {
            d.p999 = static_cast<double>(e);
            break;
        }
    }
    return d;
}

// The largest differences a lossy preset may leave once the sharing side is
// quiet, over all channels against the source; zero for both means every
// pixel must lie within the format's quantisation.
struct error_bound {
    double mean = 0;
    double p999 = 0;
    bool lossy() const { return mean > 0 || p999 > 0; }
};

bool within(const difference& d, error_bound bound) {
    return bound.lossy() ? d.mean <= bound.mean && d.p999 <= bound.p999 : d.pixels == 0;
}

// Polls until the view matches within the bound (the encoder looks for
// changes every 50 ms, so a quiet pipe alone does not mean it is done);
// returns the last difference.
difference settle(session& ses, const codec_demo::scene& s, const kavu::quality_preset& preset,
                  error_bound bound = {}) {
    const channel_bounds q = quantisation(kavu::preset_pixel_format(preset));
    difference d{static_cast<uint64_t>(s.width()) * s.height(), 255, 255, 255};
    // Within the bound twice, with nothing sent in between: a lossy view
    // that merely lags may be within the bound once.
    uint64_t sent = 0;
    bool matched = false;
    poll_until(
        [&] {
            if (ses.driver->changes_pending()) return false;
            const uint64_t now_sent = ses.pipe.a_to_b->bytes_sent();
            d = compare(ses.viewed(), s, q);
            const bool ok = within(d, bound);
            const bool done = ok && matched && now_sent == sent;
            matched = ok;
            sent = now_sent;
            if (ok && !done) std::this_thread::sleep_for(150ms);
            return done;
        },
        20s);
    return d;
}

// One step of the scene handed to the driver: a scroll is reported as a
// copy (alone first, then the rest, as a driver that sees the scroll before
// the new line) or as plain pixels, by the seeded coin.
void show_step(session& ses, codec_demo::scene& s, std::mt19937& rng) {
    kavu::Region changed;
    const int steps = 1 + static_cast<int>(rng() % 3);
    const bool single = steps == 1;
    for (int i = 0; i < steps; ++i)
        for (const auto& r : s.step()) changed.add_rect(r);
    if (single && !s.copies().empty() && rng() % 2 == 0) {
        kavu::Region moved;
        for (const auto& c : s.copies()) moved.add_rect(c.dest);
        const auto& c = s.copies().front();
        // The scene's delta points from the destination to the source.
        const pelk_abi::Point delta{-c.delta.x, -c.delta.y};
        ses.driver->show(s.pixels(), s.width(), kavu::Region(), moved, delta);
        poll_until([&] { return !ses.driver->changes_pending(); });
        changed.subtract(moved);
    }
    ses.driver->show(s.pixels(), s.width(), changed);
}

struct preset_case {
    const char* preset;
    error_bound bound;  // per colour channel, against the source
};

std::string case_name(const ::testing::TestParamInfo<preset_case>& p) { return p.param.preset; }
void PrintTo(const preset_case& c, std::ostream* os) { *os << c.preset; }

class presets : public ::testing::TestWithParam<preset_case> {};

// Random scene changes (moving windows, typing, a scrolling panel, a photo),
// sometimes several frames at once, sometimes waiting for the view to catch
// up; the view must match once the encoder has nothing left to send.
TEST_P(presets, view_matches_the_source_after_random_changes) {
    const preset_case& pc = GetParam();
    const kavu::quality_preset* preset = kavu::find_quality_preset(pc.preset);
    ASSERT_NE(preset, nullptr);
    codec_demo::scene s(320, 240, 17);
    session ses(s, pc.preset);
    auto in_bound = [&](const difference& d) {
        return ::testing::AssertionResult(within(d, pc.bound))
               << d.pixels << " pixels beyond the quantisation, channel error mean " << d.mean << " p99.9 "
               << d.p999 << " max " << d.max_channel;
    };
    difference d = settle(ses, s, *preset, pc.bound);
    ASSERT_TRUE(in_bound(d)) << "after the first frame";

    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        show_step(ses, s, rng);
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        if (round % 10 == 9) {
            d = settle(ses, s, *preset, pc.bound);
            ASSERT_TRUE(in_bound(d)) << "round " << round;
        }
    }
    d = settle(ses, s, *preset, pc.bound);
    EXPECT_TRUE(in_bound(d)) << "at the end";
    std::printf("%s: %llu pixels differ, channel error max %d mean %.3f p99.9 %.0f, %llu bytes sent\n", pc.preset,
                static_cast<unsigned long long>(d.pixels), d.max_channel, d.mean, d.p999,
                static_cast<unsigned long long>(ses.pipe.a_to_b->bytes_sent()));
}

// ZRLE presets end within their format's quantisation of the source. JPEG
// presets that keep full quality ("Triple") send changes as JPEG and the
// same areas again in the client format once they rest, so they end within
// it too. The lossy ones
// ("Dual") keep the JPEG error: measured over this scene, 60% gives a mean
// channel error up to 3.7 (5.8 at 16 bits, where the 565 rounding adds to
// it) and a 99.9th percentile up to 49 (85); 15% up to 7.1 (8.9) and 117
// (140). The bounds leave about half again as margin. The largest single
// error is not bounded: ringing at one-pixel text edges reaches 220.
INSTANTIATE_TEST_SUITE_P(
    loop, presets,
    ::testing::Values(preset_case{"ZRLE_24", {}}, preset_case{"ZRLE_16", {}}, preset_case{"ZRLE_8", {}},
                      preset_case{"ZRLE_6", {}}, preset_case{"ZRLE_3", {}}, preset_case{"high_speed", {}},
                      preset_case{"KAVU_24_low", {}}, preset_case{"KAVU_16_lowest", {}},
                      preset_case{"best_quality", {}}, preset_case{"KAVU_24_low_lossy", {6, 80}},
                      preset_case{"KAVU_24_lowest_lossy", {11, 170}}, preset_case{"KAVU_16_low_lossy", {9, 120}},
                      preset_case{"KAVU_16_lowest_lossy", {13, 190}}),
    case_name);

// Large rectangles written in bands and deflated in blocks on several
// threads, small ones through the single stream, and a full refresh that starts the stream anew: the
// view stays exact throughout.
TEST(loop, rectangles_deflated_in_blocks_decode_exactly_across_a_stream_reset) {
    const kavu::deflate_split saved = kavu::deflate_split_settings();
    kavu::set_deflate_split({4096, 1500, 3, 4096});
    struct restore {
        kavu::deflate_split s;
        ~restore() { kavu::set_deflate_split(s); }
    } guard{saved};
    const kavu::quality_preset* preset = kavu::find_quality_preset("ZRLE_24");
    ASSERT_NE(preset, nullptr);
    codec_demo::scene s(320, 240, 29);
    session ses(s, "ZRLE_24");
    const int64_t at_start = kavu::deflate_split_count();
    EXPECT_EQ(settle(ses, s, *preset).pixels, 0u);
    EXPECT_GT(kavu::deflate_split_count(), at_start);
    std::mt19937 rng(20);
    for (int phase = 0; phase < 2; ++phase) {
        for (int round = 0; round < 10; ++round) show_step(ses, s, rng);
        EXPECT_EQ(settle(ses, s, *preset).pixels, 0u) << "phase " << phase;
        const int64_t before_reset = kavu::deflate_split_count();
        ses.dec->refresh(false);
        ASSERT_TRUE(poll_until([&] { return kavu::deflate_split_count() > before_reset; }));
        EXPECT_EQ(settle(ses, s, *preset).pixels, 0u) << "after reset " << phase;
    }
}

// Keys and buttons from the viewer's input side reach the driver in order;
// clipboard text crosses both ways.
TEST(loop, input_and_clipboard_cross_both_ways) {
    codec_demo::scene s(200, 120, 5);
    session ses(s, "ZRLE_24");
    const kavu::quality_preset* preset = kavu::find_quality_preset("ZRLE_24");
    ASSERT_EQ(settle(ses, s, *preset).pixels, 0U);

    const std::vector<std::pair<pelk_abi::Point, uint32_t>> moves = {
        {{10, 20}, 0}, {{10, 20}, 1}, {{50, 60}, 1}, {{50, 60}, 0}, {{199, 119}, 4}, {{199, 119}, 0}};
    for (const auto& move : moves) {
        // Plain names: lambdas cannot capture structured bindings in C++20.
        const pelk_abi::Point p = move.first;
        const uint32_t mask = move.second;
        ses.dec->pointer(p, mask);
        // One at a time: a backlog of moves may drop stale positions.
        ASSERT_TRUE(poll_until([&] { return !ses.driver->mouse().empty() && ses.driver->mouse().back().pos == p &&
                                            ses.driver->mouse().back().mask == static_cast<int32_t>(mask); }));
    }
    std::vector<mouse_record> want_mouse;
    for (const auto& [p, mask] : moves) want_mouse.push_back({static_cast<int32_t>(mask), p});
    EXPECT_EQ(ses.driver->mouse(), want_mouse);

    for (uint32_t k : {uint32_t{'h'}, uint32_t{0xFFE1}, uint32_t{'I'}}) {
        ses.dec->key(0, true, k);
        ses.dec->key(0, false, k);
    }
    const std::vector<key_record> want_keys = {{true, 0, 'h'},     {false, 0, 'h'}, {true, 0, 0xFFE1},
                                               {false, 0, 0xFFE1}, {true, 0, 'I'},  {false, 0, 'I'}};
    EXPECT_TRUE(poll_until([&] { return ses.driver->keys().size() >= want_keys.size(); }));
    EXPECT_EQ(ses.driver->keys(), want_keys);

    // Sharing side to viewer: the text travels with the next update that
    // changes pixels and reaches the viewer's clipboard when the view loses
    // focus.
    // Steps until a pixel changes (an early step may only say it did).
    auto change_screen = [&] {
        const std::vector<uint32_t> before(s.pixels(), s.pixels() + static_cast<size_t>(s.width()) * s.height());
        kavu::Region changed;
        for (int i = 0; i < 100 && std::equal(before.begin(), before.end(), s.pixels()); ++i)
            for (const auto& r : s.step()) changed.add_rect(r);
        ses.driver->show(s.pixels(), s.width(), changed);
    };
    // The encoder learns of the viewer's focus from its next update request,
    // which follows the next update; text taken while it thinks the viewer
    // unfocused is dropped when the focus arrives.
    change_screen();
    ASSERT_EQ(settle(ses, s, *preset).pixels, 0U);
    ses.driver->set_clipboard_text("na\xc3\xafve caf\xc3\xa9");
    change_screen();
    ASSERT_EQ(settle(ses, s, *preset).pixels, 0U);
    ses.dec->focus(false);
    EXPECT_TRUE(poll_until([&] { return !ses.clipboard->sets().empty(); }));
    EXPECT_EQ(ses.clipboard->sets(), std::vector<std::string>{"na\xc3\xafve caf\xc3\xa9"});

    // Viewer to sharing side: read when the view gains focus, sent with the
    // next update request.
    ses.clipboard->put("\xe2\x82\xac 5 from the viewer");
    ses.dec->focus(true);
    EXPECT_TRUE(poll_until([&] {
        change_screen();
        std::this_thread::sleep_for(50ms);
        return !ses.driver->clipboard_texts().empty();
    }));
    EXPECT_EQ(ses.driver->clipboard_texts(), std::vector<std::string>{"\xe2\x82\xac 5 from the viewer"});
}

// Scrolling text reported as copies arrives exactly.
TEST(loop, scrolled_text_arrives_exactly) {
    codec_demo::scene s(256, 160, 3, codec_demo::scene_mode::scrolling_text);
    session ses(s, "ZRLE_24");
    const kavu::quality_preset* preset = kavu::find_quality_preset("ZRLE_24");
    ASSERT_EQ(settle(ses, s, *preset).pixels, 0U);
    for (int step = 0; step < 12; ++step) {
        kavu::Region changed;
        for (const auto& r : s.step()) changed.add_rect(r);
        ASSERT_EQ(s.copies().size(), 1U);
        const auto& c = s.copies().front();
        const kavu::Region moved(c.dest);
        changed.subtract(moved);
        ses.driver->show(s.pixels(), s.width(), kavu::Region(), moved, {-c.delta.x, -c.delta.y});
        ASSERT_TRUE(poll_until([&] { return !ses.driver->changes_pending(); }));
        ses.driver->show(s.pixels(), s.width(), changed);
        if (step % 4 == 3) {
            ASSERT_EQ(settle(ses, s, *preset).pixels, 0U) << "step " << step;
        }
    }
    EXPECT_EQ(settle(ses, s, *preset).pixels, 0U);
}

} // namespace
