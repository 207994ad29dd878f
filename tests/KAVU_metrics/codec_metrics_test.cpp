// The codec keeps its metric handles through the process's manager by name:
// a host's manager is asked for each metric and can find it again by name.
// Installing a manager is once per process, so the work runs in a child of
// a parent that never runs the codec.

#include "KAVU/decoder_stats.h"
#include "KAVU/encoder_log.h"
#include "KAVU/jpeg.h"
#include "KAVU/protocol.h"
#include "KAVU/zrle.h"
#include "metric/manager.h"
#include "tests/support/desktop_image.h"
#include "tests/support/encode_source.h"
#include "tests/support/forked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pm = pelk::metric;

// Stands for the host's metrics object: the local store, recording the names
// it is asked to keep.
class recording_manager final : public pm::stats_ifc_manager_2 {
public:
    int32_t version() const override { return 2; }
    uint64_t descriptor_key(const pm::descriptor* d) const override { return store->descriptor_key(d); }
    pm::stats_ifc* create(const pm::descriptor& d, bool copy_strings) override {
        return store->create(d, copy_strings);
    }
    pm::stats_ifc* get_or_create(const char* name, pm::metric_factory factory) override {
        if (factory) asked.emplace_back(name);
        return store->get_or_create(name, factory);
    }
    pm::stats_ifc* metric_at(uint32_t index) override { return store->metric_at(index); }
    bool share_block(int32_t* descriptor, uint32_t* size) override { return store->share_block(descriptor, size); }
    void refresh() override { store->refresh(); }

    std::unique_ptr<pm::manager_implementation> store{pm::create_local_manager()};
    std::vector<std::string> asked;
};

// One ZRLE rectangle encoded and decoded, and one JPEG rectangle encoded.
void run_the_codec() {
    const int w = 64, h = 48;
    test_support::encode_source source(w, h, test_support::desktop_image(w, h, 3));
    kavu::encode_context& ctx = source.ctx;
    ctx.reduce = 1;

    kavu::stream_out_nb out;
    kavu::compress_handle zip;
    kavu::zrle_output to{out, zip};
    pelk_abi::Rect r{0, 0, w, h};
    kavu::encode_zrle_rect(ctx, r, nullptr, to);
    out.flush();
    const std::string wire = out.buffer().to_string();
    kavu::stream_in_mem in(wire.data(), static_cast<int64_t>(wire.size()));
    kavu::rect_header rh;
    in.read_rect_header(rh);
    kavu::memory_frame frame(w, h);
    kavu::decompress_handle dz;
    kavu::zrle_input from{kavu::PixelFormat(), nullptr, &dz};
    kavu::decode_zrle(rh.rect, in, frame, from);

    // Over its byte limit an update leaves ZRLE no room, so JPEG is sent.
    out.buffer().clear();
    ctx.byte_limit = 1;
    out.write_u8(0);
    std::unique_ptr<kavu::jpeg_encoder> jpeg;
    pelk_abi::Rect j{0, 0, w, h};
    kavu::encode_jpeg_rect(ctx, j, jpeg, to);
}

int kept_by_name() {
    static recording_manager host;
    pm::set_manager(&host);
    run_the_codec();
    (void)kavu::encoder_metrics::get();
    (void)kavu::decoder_metrics::process();

    struct metric {
        const char* name;
        bool counted;  // the codec run above recorded a value
    };
    const metric names[] = {
        {"_kavu.enc.rle_times", true},
        {"_kavu.enc.zrle_times", true},
        {"_kavu.enc.jpeg_times", true},
        {"_kavu.dec.zrle_times", true},
        {"_kavu.dec.rle_times", true},
        {"_kavu.enc.rec_bytes", false},
        {"_kavu.enc.wait_times", false},
        {"_kavu.enc.send_kbytes", false},
        {"_kavu.dec.rec_kbytes", false},
        {"_kavu.dec.send_bytes", false},
        {"_kavu.dec.update_waits", false},
        {"_kavu.dec.update_times", false},
        {"_kavu.dec.ftf_times", false},
        {"_kavu.dec.rect_times", false},
        {"_kavu.dec.jpeg_times", false},
        {"_kavu.dec.render_times", false},
        {"kavu.dec.jpeg_times_per_1Mpix", false},
        {"kavu.dec.zrle_times_per_1Mpix", false},
        {"kavu.dec.rle_times_per_1Mpix", false},
        {"kavu.dec.mean_ftf_times", false},
        {"kavu.encoding_start", false},
        {"kavu.encoding", false},
    };
    int faults = 0;
    for (const metric& m : names) {
        const bool asked = std::count(host.asked.begin(), host.asked.end(), m.name) == 1;
        pm::stats_ifc* kept = host.store->get_or_create(m.name, nullptr);
        const pm::descriptor* d = kept ? kept->descriptor() : nullptr;
        int32_t total = 0;
        int64_t sum = 0;
        if (kept) kept->totals(&total, &sum);
        if (!asked || !d || std::string(d->name, d->name_length) != m.name || (m.counted && total < 1)) {
            std::fprintf(stderr, "%s: asked %d, kept %d, total %d\n", m.name, asked ? 1 : 0, d ? 1 : 0, total);
            ++faults;
        }
    }
    return faults == 0 ? 0 : 1;
}

TEST(codec_metrics, every_handle_is_kept_by_the_manager_under_its_name) {
    EXPECT_TRUE(test_support::exited_with(test_support::run_forked(&kept_by_name), 0));
}

} // namespace
