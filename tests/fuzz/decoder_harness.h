#pragma once
// What the decoder fuzz targets share: host frames that abort on any area
// outside themselves and a transport that draws into them.

#include "KAVU/decoder.h"
#include "KAVU/thread_executor.h"
#include "pelk/clock.h"
#include "pelk/logger.h"
#include "pelk/timer.h"
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"

#include "tests/support/flag_profile.h"
#include "tests/support/quiet_decoder_transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fuzz_decoder_harness {

// The profile the run names; every failed message logs, and the lines
// would cost more than the parse.
inline const bool set_up = [] {
    test_support::install_flag_profile_from_environment();
    pelk::log_level = -1;
    return true;
}();

// True when there are pixels to touch.
inline bool check_inside(const pelk_abi::Rect& r, int32_t w, int32_t h, bool has_pixels = true) {
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || int64_t{r.x} + r.w > w || int64_t{r.y} + r.h > h) std::abort();
    return has_pixels && r.w > 0 && r.h > 0;
}

// A host frame that trusts nothing: every area must lie inside it.
class strict_frame final : public pelk_abi::image_frame_ifc {
public:
    // Layouts may ask for frames of up to 65534 x 65534: large ones keep
    // no pixels and only check the areas.
    strict_frame(int32_t w, int32_t h, int32_t version) : w_(w), h_(h), version_(version) {
        if (w < 1 || h < 1 || w > 65534 || h > 65534) std::abort();
        if (int64_t{w} * h <= 1 << 20) px_.resize(size_t(w) * size_t(h));
    }
    void add_ref() override { refs_.add_ref(); }
    void release() override {
        if (refs_.release()) delete this;
    }
    int32_t version() override { return version_; }
    void detach() override {}
    void fill(const pelk_abi::Rect& r, uint32_t c) override {
        if (!check_inside(r, w_, h_, !px_.empty())) return;
        for (int32_t y = r.y; y < r.y + r.h; ++y) std::fill_n(&px_[size_t(y) * w_ + r.x], r.w, c);
    }
    void write(const pelk_abi::Rect& r, const uint8_t* rows, int32_t stride) override {
        if (!check_inside(r, w_, h_, !px_.empty())) return;
        for (int32_t y = 0; y < r.h; ++y)
            std::copy_n(reinterpret_cast<const uint32_t*>(rows + ptrdiff_t(y) * stride), r.w,
                        &px_[size_t(r.y + y) * w_ + r.x]);
    }
    void copy_rect(const pelk_abi::Rect& r, const pelk_abi::Point& s) override {
        const bool any = check_inside(r, w_, h_, !px_.empty());
        if (!check_inside({s.x, s.y, r.w, r.h}, w_, h_, !px_.empty()) || !any) return;
        std::vector<uint32_t> tmp(size_t(r.w) * r.h);
        for (int32_t y = 0; y < r.h; ++y) std::copy_n(&px_[size_t(s.y + y) * w_ + s.x], r.w, &tmp[size_t(y) * r.w]);
        for (int32_t y = 0; y < r.h; ++y) std::copy_n(&tmp[size_t(y) * r.w], r.w, &px_[size_t(r.y + y) * w_ + r.x]);
    }
    void copy_from(const pelk_abi::Rect& r, pelk_abi::image_frame_ifc* other) override {
        const bool any = check_inside(r, w_, h_, !px_.empty());
        auto* o = static_cast<strict_frame*>(other);
        if (!check_inside(r, o->w_, o->h_, !o->px_.empty()) || !any) return;
        for (int32_t y = 0; y < r.h; ++y)
            std::copy_n(&o->px_[size_t(r.y + y) * o->w_ + r.x], r.w, &px_[size_t(r.y + y) * w_ + r.x]);
    }
    void reserved_8() override {}
    void size(int32_t& w, int32_t& h) override {
        w = w_;
        h = h_;
    }
    void read(const pelk_abi::Rect& r, uint8_t* rows, int32_t stride) override {
        if (!check_inside(r, w_, h_, !px_.empty())) return;
        for (int32_t y = 0; y < r.h; ++y)
            std::copy_n(&px_[size_t(r.y + y) * w_ + r.x], r.w, reinterpret_cast<uint32_t*>(rows + ptrdiff_t(y) * stride));
    }
    void set_cursor_hidden(bool) override {}
    void set_cursor(const pelk_abi::Size& s, const pelk_abi::Point&, const uint32_t* p) override {
        if (s.w < 0 || s.h < 0) std::abort();
        volatile uint32_t sum = 0;
        for (int64_t i = 0; i < int64_t{s.w} * s.h; ++i) sum = sum + p[i];
    }
    void present(pelk_abi::image_frame_presented*) override {}  // dropped: reports at once
    void input_method_changed() override {}

private:
    pelk::reference_counted refs_;
    int32_t w_, h_, version_;
    std::vector<uint32_t> px_;
};

// Keeps what the decoder sends.
class null_transport final : public test_support::quiet_decoder_transport<> {
public:
    explicit null_transport(int32_t version) : version_(version) {}
    void send(netbuf& bytes) override { sent += bytes.to_string(); }
    void closed() override {}
    void user_message(const std::string&) override {}
    pelk::refc_obj<pelk_abi::image_frame_ifc> create_frame(const pelk_abi::Size& s, kavu::input_event_ifc*) override {
        return pelk::refc_obj<pelk_abi::image_frame_ifc>(new strict_frame(s.w, s.h, version_));
    }

    std::string sent;

private:
    int32_t version_;
};

class fuzz_decoder final : public kavu::decoder {
public:
    template <typename... A>
    explicit fuzz_decoder(A&&... a) : decoder(std::forward<A>(a)...) {}
    kavu::clipboard_driver_ref create_clipboard_driver() override { return {}; }

    // Counted from allocation until the memory is given back: a decoder is
    // gone once kavu::decoder::~decoder (which runs on a pool thread) has
    // freed all it holds, the object itself last.
    static void* operator new(size_t size) {
        void* p = ::operator new(size);
        live.fetch_add(1);
        return p;
    }
    static void operator delete(void* p) noexcept {
        ::operator delete(p);
        live.fetch_sub(1);
    }

    static inline std::atomic<int> live{0};
};
static_assert(alignof(fuzz_decoder) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the plain operator new would not do");

// The tick follows the real clock plus an offset the harness moves on once
// an input's decoder is closed, so that timers armed after close (the focus
// debounce of the detached input translator) run at once, not 100 ms later.
inline std::atomic<int64_t> tick_offset{0};
inline int64_t harness_tick() { return pelk::monotonic_ns() / 1000000 + tick_offset.load(); }
// Before main, while no other thread reads the hooks.
inline const bool tick_installed = [] {
    pelk::detail::set_clock_hooks({&harness_tick, nullptr, nullptr});
    return true;
}();

// The timer thread ends when no timer is left and starts again with the
// next: one timer that never comes due keeps it, so that no input pays for
// a thread another input started.
inline void keep_timer_thread() {
    static const bool kept = [] {
        int64_t id = 0;
        pelk::schedule_task_on(&id, INT64_MAX / 4, pelk::timer_once, pelk::scheduler{}, {nullptr, nullptr, nullptr});
        return true;
    }();
    (void)kept;
}

inline void wait_or_abort(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// What the codec pool keeps for reuse goes back to the heap: the netbuf
// bodies each of its threads caches (freed there by the decoder's tasks) and
// its record of idle threads (rewritten as a thread finishes a task). The
// pool is then as before the input, which has freed what it allocated.
inline void settle_codec_pool() {
    const auto at_rest = [] {
        const auto c = kavu::detail::codec_pool_counts();
        return c.queued == 0 && c.idle == static_cast<size_t>(c.running);
    };
    wait_or_abort(at_rest);
    // One task per thread: none leaves before all have arrived, so no
    // thread runs two of them.
    struct rendezvous {
        std::mutex mutex;
        std::condition_variable changed;
        int32_t threads = 0;
        int32_t arrived = 0;  // guarded by mutex
        int32_t trimmed = 0;  // guarded by mutex
    };
    rendezvous r;
    r.threads = kavu::detail::codec_pool_counts().running;
    const auto trim = [](void* p) {
        auto& meet = *static_cast<rendezvous*>(p);
        {
            std::unique_lock lock(meet.mutex);
            ++meet.arrived;
            meet.changed.notify_all();
            meet.changed.wait(lock, [&] { return meet.arrived == meet.threads; });
        }
        netbuf_imp::trim_body_cache();
        std::lock_guard lock(meet.mutex);
        ++meet.trimmed;
        meet.changed.notify_all();
    };
    for (int32_t i = 0; i < r.threads; ++i) kavu::codec_pool().post({trim, nullptr, &r});
    wait_or_abort([&] {
        std::lock_guard lock(r.mutex);
        return r.trimmed == r.threads;
    });
    wait_or_abort(at_rest);
    netbuf_imp::trim_body_cache();
}

// Once the caller has let go, waits until the decoder is gone and the pool
// has settled, so that an input frees what it allocated (and the leak check
// stays on).
inline void await_decoders_gone() {
    keep_timer_thread();
    wait_or_abort([] {
        tick_offset += 1000;
        pelk::detail::wake_timers();
        return fuzz_decoder::live.load() == 0;
    });
    settle_codec_pool();
}

inline void feed(kavu::decoder& d, const std::string& bytes) {
    netbuf b(bytes);
    d.received(b);
}

} // namespace fuzz_decoder_harness
