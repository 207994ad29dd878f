#pragma once
// Our encoder and our decoder in one process, joined by in-memory pipes: the
// scripted desktop driver shows the synthetic scene on the sharing side (or
// the encoder makes the driver that is installed, as in the product) and an
// in-memory image frame receives it on the viewing side. Neither side calls
// the other: every byte crosses a pipe on the pipe's own thread.

#include "KAVU/clipboard_driver.h"
#include "KAVU/decoder.h"
#include "KAVU/encoder.h"
#include "KAVU/region.h"
#include "tests/support/memory_clipboard.h"
#include "tests/support/loopback_transport.h"
#include "tests/support/memory_image_frame.h"
#include "tests/support/quiet_decoder_transport.h"
#include "tests/support/scripted_desktop_driver.h"
#include "tools/codec_demo/scene.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loop_test {

using namespace std::chrono_literals;

// The decoder draws on its executor while the test reads.
using guarded_frame = kavu_test::shared_image_frame;

using loop_clipboard = kavu_test::memory_clipboard;

class encoder_side final : public test_support::loopback_transport<kavu::encoder_ifc::transport> {
public:
    using loopback_transport::loopback_transport;
    void user_active(bool) override {}
    void reserved() override {}
    void black_screen_end(uint64_t*) override {}
    void desktop_driver(int32_t) override {}
};

class decoder_side final
    : public test_support::quiet_decoder_transport<test_support::loopback_transport<kavu::decoder::transport>> {
public:
    using quiet_decoder_transport::quiet_decoder_transport;

    // The view frame gets the input translator; a back buffer does not.
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& size,
                                                            kavu::input_event_ifc* input) override {
        auto f = pelk::make_refc<guarded_frame>(size.w, size.h);
        f->record_drawn();
        std::lock_guard l(m_);
        frames_.push_back(f);
        if (input) view_ = f;
        return pelk::refc_obj<pelk_abi::image_frame_ifc>(f);
    }

    // The view frame the decoder made last, or empty.
    pelk::refc_obj<guarded_frame> view() const {
        std::lock_guard l(m_);
        return view_;
    }

    // The monitor layout the encoder sent last, if any.
    struct layout {
        pelk_abi::Size size;
        kavu::desktop_regions regions;
    };
    void monitors(const pelk_abi::Size& size, const kavu::desktop_regions& regions) override {
        std::lock_guard l(m_);
        layout_ = layout{size, regions};
    }
    std::optional<layout> last_layout() const {
        std::lock_guard l(m_);
        return layout_;
    }
    size_t frames_made() const {
        std::lock_guard l(m_);
        return frames_.size();
    }
    void drop_frames() {
        std::lock_guard l(m_);
        frames_.clear();
        view_ = {};
    }

private:
    mutable std::mutex m_;  // guards frames_, view_ and layout_
    std::vector<pelk::refc_obj<guarded_frame>> frames_;
    pelk::refc_obj<guarded_frame> view_;
    std::optional<layout> layout_;
};

// Without a scripted driver the encoder makes the installed one.
class loop_encoder final : public kavu::encoder {
public:
    loop_encoder(const pelk::refc_obj<encoder_side>& t, pelk::refc_obj<test_support::scripted_desktop_driver> d)
        : encoder(pelk::refc_obj<kavu::encoder_ifc::transport>(t)), driver_(std::move(d)) {}
    pelk::refc_obj<kavu::desktop_driver> create_desktop_driver() override {
        if (driver_) return driver_;
        return encoder::create_desktop_driver();
    }
    pelk::refc_obj<kavu::whiteboard_driver> create_whiteboard_driver(int32_t) override { return {}; }
    // Unthrottled: a loaded machine must not hold updates back.
    bool read_cpu_usage(double&, double&) override { return false; }

private:
    pelk::refc_obj<test_support::scripted_desktop_driver> driver_;
};

class loop_decoder final : public kavu::decoder {
public:
    loop_decoder(const transport_ref& t, pelk::refc_obj<loop_clipboard> c) : decoder(t), clip_(std::move(c)) {}
    kavu::clipboard_driver_ref create_clipboard_driver() override { return clip_; }

private:
    pelk::refc_obj<loop_clipboard> clip_;
};

inline kavu::encoder_settings interactive() {
    kavu::encoder_settings s;
    s.control_keyboard = s.control_mouse = s.control_clipboard = true;
    s.clipboard_accept = s.clipboard_notify = true;
    return s;
}

inline bool poll_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return ok();
}

// Lets go of a closed encoder once its queued tasks have let go of it, so
// that its destructor joins the encoder's thread here: nothing of it runs
// after the caller returns, when a host may free the tables the encoder
// logs and records metrics through. False when its tasks kept it.
inline bool release_encoder(pelk::refc_obj<loop_encoder>& enc) {
    const bool alone = poll_until([&] { return enc->ref_count() == 1; });
    if (alone) enc.reset();
    return alone;
}

// One encoder and one decoder over a pipe pair; a_to_b carries the
// encoder's bytes.
class session {
public:
    // The scripted driver shows the scene.
    session(const codec_demo::scene& s, const std::string& preset)
        : driver(pelk::make_refc<test_support::scripted_desktop_driver>(s.width(), s.height())) {
        driver->set_snapshot_grabs(true);
        driver->show(s.pixels(), s.width(), kavu::Region(pelk_abi::Rect{0, 0, s.width(), s.height()}));
        begin(preset, interactive());
    }
    // The encoder makes the installed driver; driver stays empty.
    session(const std::string& preset, const kavu::encoder_settings& settings) { begin(preset, settings); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session() {
        enc->close();
        dec->close();
        poll_until([&] { return enc_side->was_closed() && dec_side->was_closed(); });
        pipe.stop();  // the pipes' references to both sides go here
        release_encoder(enc);
        dec->barrier().wait(10000, true);
        dec_side->drop_frames();
        dec->barrier().wait(10000, true);
    }

    // The decoder's view, once every byte sent so far has been drawn.
    std::vector<uint32_t> viewed() {
        if (!pipe.wait_idle(10s)) return {};
        dec->barrier().wait(10000, true);
        auto f = dec_side->view();
        return f ? f->snapshot() : std::vector<uint32_t>{};
    }

    test_support::loopback_pipe pipe;
    pelk::refc_obj<test_support::scripted_desktop_driver> driver;
    pelk::refc_obj<loop_clipboard> clipboard = pelk::make_refc<loop_clipboard>();
    pelk::refc_obj<encoder_side> enc_side = pelk::make_refc<encoder_side>(pipe.a_to_b);
    pelk::refc_obj<decoder_side> dec_side = pelk::make_refc<decoder_side>(pipe.b_to_a);
    pelk::refc_obj<loop_encoder> enc;
    pelk::refc_obj<loop_decoder> dec;

private:
    void begin(const std::string& preset, const kavu::encoder_settings& settings) {
        enc = pelk::make_refc<loop_encoder>(enc_side, driver);
        enc->apply_settings(settings);
        dec = pelk::make_refc<loop_decoder>(kavu::decoder::transport_ref(dec_side), clipboard);
        dec->select_quality(preset);
        dec->focus(true);
        pipe.a_to_b->start([d = dec](netbuf& b) { d->received(b); });
        pipe.b_to_a->start([e = enc](netbuf& b) { e->received(b); });
        enc->start();
    }
};

} // namespace loop_test
