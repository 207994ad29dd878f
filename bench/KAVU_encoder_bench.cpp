// Whole updates of the encoder (request in, update bytes out through its
// task thread) against the raw rectangle encoders on the same pixels, so the
// ratio shows what composition, pacing and the thread hand-off add.
#include "KAVU/color_map.h"
#include "KAVU/encoder.h"
#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/zrle.h"
#include "tests/support/desktop_image.h"

#include "bench/bench_timing.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bench::seconds;

class bench_frame : public kavu::desktop_frame {
public:
    bench_frame(int w, int h) : px(test_support::desktop_image(w, h, 5)) {
        width = w;
        height = h;
    }
    uint8_t* pixels(int32_t& stride) override {
        stride = width * 4;
        return reinterpret_cast<uint8_t*>(px.data());
    }
    std::vector<uint32_t> px;
};

class bench_driver : public kavu::desktop_driver {
public:
    bench_driver(int w, int h) : frame(pelk::make_refc<bench_frame>(w, h)) {}
    void open_device(const std::string&) override {}
    bool get_info(pelk_abi::Rect* area, kavu::PixelFormat* format) override {
        if (area) *area = {0, 0, frame->width, frame->height};
        if (format) *format = kavu::PixelFormat();
        return true;
    }
    void clipboard_event(const std::string&) override {}
    pelk::refc_obj<kavu::desktop_frame> grab_frame(int32_t, const pelk_abi::Rect&) override {
        std::lock_guard l(m);
        frame->clear();
        if (next.not_empty()) frame->kavu::change_tracker::add_changed(next);
        next.clear();
        return pelk::refc_obj<kavu::desktop_frame>(frame);
    }
    bool local_mouse_activity() override { return false; }
    void mouse_event(int32_t, const pelk_abi::Point&) override {}
    void key_event(bool, int32_t, uint32_t) override {}

    std::mutex m;
    kavu::Region next;  // guarded by m: reported changed at the next grab
    pelk::refc_obj<bench_frame> frame;
};

// The byte at offset of b, or -1 past its end.
int byte_at(const netbuf& b, int64_t offset) {
    for (netbuf::chunk_iterator it(b); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        if (offset < len) return static_cast<uint8_t>(data[offset]);
        offset -= len;
    }
    return -1;
}

// Whether a send holds a FramebufferUpdate: first, or after the colour map
// a colour-mapped client is sent before its first update.
bool holds_update(const netbuf& b) {
    int64_t at = 0;
    if (byte_at(b, 0) == kavu::msg_colour_map) {
        const int hi = byte_at(b, 4), lo = byte_at(b, 5);
        if (hi < 0 || lo < 0) return false;
        at = 6 + 6 * int64_t{(hi << 8) | lo};
    }
    return byte_at(b, at) == kavu::msg_framebuffer_update;
}

// Counts the encoder's sends; a send holding a FramebufferUpdate of at least
// update_min bytes is taken as the update a request asked for (an update
// always leaves the encoder in one send, other messages are short).
class bench_transport : public kavu::encoder_ifc::transport {
public:
    void send(netbuf& b) override {
        const bool update = holds_update(b);
        std::lock_guard l(m);
        last_bytes = static_cast<size_t>(b.size());
        ++sends;
        if (update && static_cast<size_t>(b.size()) >= update_min) {
            ++updates;
            update_bytes = static_cast<size_t>(b.size());
        }
        cv.notify_all();
    }
    void closed() override {}
    void user_message(const std::string&) override {}
    void user_active(bool) override {}
    void reserved() override {}
    void black_screen_end(uint64_t*) override {}
    void desktop_driver(int32_t) override {}
    // Waits for the next send after count and returns its size.
    size_t wait_after(int count) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return sends > count; });
        return last_bytes;
    }
    // Waits for the next update after count updates and returns its size.
    size_t wait_update_after(int count) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return updates > count; });
        return update_bytes;
    }
    int count() {
        std::lock_guard l(m);
        return sends;
    }
    int update_count() {
        std::lock_guard l(m);
        return updates;
    }
    std::mutex m;
    std::condition_variable cv;
    size_t update_min = 1;    // guarded by m
    int sends = 0;            // guarded by m
    int updates = 0;          // guarded by m
    size_t last_bytes = 0;    // guarded by m
    size_t update_bytes = 0;  // guarded by m
};

class bench_encoder : public kavu::encoder {
public:
    bench_encoder(const pelk::refc_obj<bench_transport>& t, pelk::refc_obj<bench_driver> d)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)), driver(std::move(d)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override { return driver; }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
    bool read_cpu_usage(double&, double&) override { return false; }
    pelk::refc_obj<bench_driver> driver;
};

enum variant : int { zrle24 = 0, zrle16 = 1, cube8 = 2, jpeg = 3 };

kavu::PixelFormat client_format(int v) {
    if (v == zrle16) return kavu::rgb565_format();
    if (v == cube8) return kavu::PixelFormat(8, 8, false, false, {}, {}, {});
    return kavu::PixelFormat();
}

constexpr int kReduce = 3;  // JPEG: a middle colour reduction level

struct session {
    pelk::refc_obj<bench_transport> t = pelk::make_refc<bench_transport>();
    pelk::refc_obj<bench_driver> d;
    pelk::refc_obj<bench_encoder> e;
    uint8_t flags = 0;

    session(int w, int h, int v) : d(pelk::make_refc<bench_driver>(w, h)) {
        e = pelk::make_refc<bench_encoder>(t, d);
        e->start();
        t->wait_after(0);
        kavu::stream_out_nb m;
        m.write_bytes("RFB 003.008\n", 12);
        m.write_u8(1);
        m.write_u8(1);
        m.write_u8(0);
        m.write_zeros(3);
        m.write_pixel_format(client_format(v));
        kavu::write_set_encodings(m, {v == jpeg ? 19 : 16});
        flags = v == jpeg ? static_cast<uint8_t>((kReduce << 2) | 0x20) : 0;
        send(m);
        full_update();
    }
    ~session() { e->close(); }
    void send(kavu::stream_out_nb& m) {
        m.flush();
        netbuf b;
        b.swap(m.buffer());
        e->received(b);
    }
    // From the request to the last byte of the update that answers it.
    size_t request(const pelk_abi::Rect& r, uint8_t f) {
        const int before = t->update_count();
        kavu::stream_out_nb m;
        kavu::update_request u;
        u.set_flags(f);
        u.rect = r;
        kavu::write_update_request(m, u);
        send(m);
        return t->wait_update_after(before);
    }
    size_t full_update() {
        return request({0, 0, d->frame->width, d->frame->height}, flags);
    }
    size_t change(const pelk_abi::Rect& r) {
        {
            std::lock_guard l(d->m);
            d->next.add_rect(r);
        }
        return request({0, 0, d->frame->width, d->frame->height}, static_cast<uint8_t>(flags | 1));
    }
};

// The raw encoder on the same pixels and the same client format.
struct raw_encoder {
    std::vector<uint32_t>& px;
    kavu::pixel_translator tr;
    kavu::ColorCube cube{6, 6, 6};
    kavu::compress_handle zip;
    std::unique_ptr<kavu::jpeg_encoder> jpeg_enc;
    int w, v;
    raw_encoder(bench_frame& f, int variant) : px(f.px), w(f.width), v(variant) {
        const kavu::PixelFormat out = client_format(v);
        tr.init(kavu::PixelFormat(), nullptr, out, out.true_colour ? nullptr : &cube);
    }
    size_t encode(pelk_abi::Rect r) {
        kavu::encode_context ctx;
        ctx.translator = &tr;
        ctx.pixels = reinterpret_cast<const uint8_t*>(px.data());
        ctx.stride = w * 4;
        ctx.reduce = v == jpeg ? kReduce : 0;
        ctx.lossy_allowed = v == jpeg;
        kavu::stream_out_nb out;
        kavu::zrle_output to{out, zip};
        if (v == jpeg)
            kavu::encode_jpeg_rect(ctx, r, jpeg_enc, to);
        else
            kavu::encode_zrle_rect(ctx, r, nullptr, to);
        out.flush();
        return static_cast<size_t>(out.buffer().size());
    }
};

void BM_full_update(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = w == 1920 ? 1080 : 2160;
    const int v = static_cast<int>(state.range(1));
    session s(w, h, v);
    raw_encoder raw(*s.d->frame, v);
    double ours = 0, base = 0;
    size_t our_bytes = 0, base_bytes = 0;
    for (auto _ : state) {
        base += seconds([&] { base_bytes = raw.encode({0, 0, w, h}); });
        ours += seconds([&] { our_bytes = s.full_update(); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms"] = ours / n * 1e3;
    state.counters["bytes"] = static_cast<double>(our_bytes);
    state.counters["raw_ms"] = base / n * 1e3;
    state.counters["raw_bytes"] = static_cast<double>(base_bytes);
    state.counters["time_ratio_vs_raw"] = ours / base;
    state.SetLabel(v == zrle24 ? "ZRLE_24" : v == zrle16 ? "ZRLE_16" : v == cube8 ? "8-bit cube" : "JPEG");
}

// A small area changes between updates: one 64 x 64 block, or a text caret.
void BM_small_change(benchmark::State& state) {
    const bool caret = state.range(0) == 1;
    session s(1920, 1080, zrle24);
    raw_encoder raw(*s.d->frame, zrle24);
    const pelk_abi::Rect r = caret ? pelk_abi::Rect{700, 400, 2, 18} : pelk_abi::Rect{640, 384, 64, 64};
    double ours = 0, base = 0;
    uint32_t colour = 1;
    for (auto _ : state) {
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) s.d->frame->px[static_cast<size_t>(y) * 1920 + x] = colour;
        colour = ~colour;
        ours += seconds([&] { benchmark::DoNotOptimize(s.change(r)); });
        base += seconds([&] { benchmark::DoNotOptimize(raw.encode(r)); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["us"] = ours / n * 1e6;
    state.counters["raw_us"] = base / n * 1e6;
    state.counters["time_ratio_vs_raw"] = ours / base;
    state.SetLabel(caret ? "text caret 2x18" : "64x64 block");
}

} // namespace

BENCHMARK(BM_full_update)
    ->ArgsProduct({{1920, 3840}, {zrle24, zrle16, cube8, jpeg}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_small_change)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
