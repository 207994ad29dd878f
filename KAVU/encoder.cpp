#include "KAVU/encoder.h"

#include "KAVU/codec_util.h"
#include "KAVU/driver_factory.h"
#include "KAVU/encoder_log.h"
#include "KAVU/log_mask.h"
#include "KAVU/names.h"
#include "KAVU/protocol.h"
#include "KAVU/thread_executor.h"
#include "flag/item.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/os_info.h"
#include "pelk/packet.h"
#include "pelk/random.h"
#include "pelk/sys_helpers.h"
#include "pelk/timer.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kavu {

namespace {

flag::item mock_driver_flag("2024-12-05 LIB-1506 implement mock kavu desktop driver", false);
flag::item skip_throttling_flag("2021-11-26 LIB-1217 read skip throttling", false);
flag::item cpu_burn_flag("2024-06-26 LIB-1469 check cpu burn", false);
flag::item whiteboard_proxy_flag("2022-08-02 LIB-1263 add whiteboard proxy on linux", false);
flag::item black_screen_end_flag("2022-09-13 VAVUVAZEV-6049 turn off black screen on session end", false);
flag::item new_metrics_flag("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);
flag::item whiteboard_pointer_flag("2022-11-01 VAVUVAZEV-6151 update whiteboard pointer", false);

// Bytes from the viewer that may wait to be handled. Its largest message, a
// clipboard text, is at most 2 MiB on the wire; a viewer this far ahead is
// flooding. The host's socket cannot be told to hold back reading, so such a
// viewer's stream is ended.
constexpr int64_t max_queued_bytes = int64_t{16} << 20;
// What a queued batch costs beyond its buffer: the batch, its task and
// their bookkeeping, rounded up. A viewer that sends one byte at a time is
// counted at this, not at its bytes.
constexpr int64_t batch_overhead = 1024;
// Bytes that arrive while a batch waits join it up to this size; the task
// thread then takes them as one, and other tasks still get their turn
// between batches.
constexpr int32_t batch_join_limit = 4096;
// What an event held behind a clipboard text costs beyond its text: the
// event and its place in the queue, rounded up.
constexpr int64_t held_input_overhead = 128;
// Boxes the requested area may hold before it becomes its bounds.
constexpr int64_t max_requested_boxes = 64;

// The buffer a batch's bytes take when n more join it: the string grows at
// least to twice its capacity, and a short one still takes a small block.
int64_t capacity_for(const std::string& bytes, int64_t n) {
    const int64_t cap = static_cast<int64_t>(bytes.capacity()), need = static_cast<int64_t>(bytes.size()) + n;
    if (need <= cap) return cap;
    return std::max<int64_t>({need, 2 * cap, 32});
}

// Copies the bytes: a shared piece would keep the whole of a larger buffer
// alive that the bound does not see.
void copy_bytes(const netbuf& from, std::string& to) {
    for (netbuf::chunk_iterator it(from); it.valid(); it.next()) {
        const char* data = nullptr;
        int32_t len = 0;
        it.get(data, len);
        to.append(data, static_cast<size_t>(len));
    }
}

int32_t binary_digits(int32_t n) {
    int32_t bits = 0;
    for (; n > 0; n >>= 1) ++bits;
    return std::max(bits, 1);
}

// Keeps the thread busy for 25 ms; runs on the encoder's own thread.
void burn_cpu(void*) {
    const int64_t start = pelk::monotonic_ns();
    double acc = 0;
    while (pelk::monotonic_ns() - start <= 24'000'000) {
        const double a = pelk::random() / 4294967296.0;
        acc += std::sin(a) * std::cos(a);
    }
    volatile double sink = acc;
    sink = 0;
    (void)sink;
}

void log_format(const PixelFormat& pf) {
    enc_log.log_int("  BPP         : %1%", pf.bpp);
    enc_log.log_int("  color depth : %1%", pf.depth);
    enc_log.log_bool("  true color  : %1%", pf.true_colour);
    enc_log.log(logf("  red (m/s)   : %1%/%2%", pf.red.max, pf.red.shift));
    enc_log.log(logf("  green (m/s) : %1%/%2%", pf.green.max, pf.green.shift));
    enc_log.log(logf("  blue (m/s)  : %1%/%2%", pf.blue.max, pf.blue.shift));
}

} // namespace

const pelk::logger enc_log("kavu_encoder");

encoder_metrics& encoder_metrics::get() {
    using pelk::metric::site_handle;
    using pelk::metric::typed_factory;
    static encoder_metrics metrics{site_handle(nullptr, "_kavu.enc.rec_bytes", &typed_factory<9>),
                                   site_handle(nullptr, "_kavu.enc.wait_times", &typed_factory<12>),
                                   site_handle(nullptr, "_kavu.enc.send_kbytes", &typed_factory<9>)};
    return metrics;
}

void encoder_metrics::add(pelk::metric::stats_ifc* m, int64_t value) {
    if (m) m->add(static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX)), 1);
}

encoder::encoder(const pelk::refc_obj<encoder_ifc::transport>& peer) : transport_(peer) {
    cpu_count_ = std::max(pelk::cpu_count(), 1);
    cpu_bits_ = binary_digits(cpu_count_);
    init_log_mask();
    scheduler_ = create_thread_executor();
    // No reference here: the count is still 0 while constructing.
    auto* mark = new std::atomic<std::thread::id>*(&task_thread_);
    scheduler_.post({[](void* a) { (*static_cast<std::atomic<std::thread::id>**>(a))->store(std::this_thread::get_id()); },
                     [](void* a) { delete static_cast<std::atomic<std::thread::id>**>(a); }, mark});
    last_stats_report_ = last_activity_ = pelk::tick_ms();
    if (cpu_burn_flag.get()) {
        const char* env = std::getenv("VESK_KAVU_CPU_BURN");
        const int64_t n = env ? std::strtoll(env, nullptr, 10) : 0;
        if (n > 1) {
            const int64_t every = std::min<int64_t>(n, 100);
            enc_log.log_int("using cpu burn every: %1%ms", static_cast<int32_t>(every));
            pelk::schedule_task_on(&burn_task_, every, pelk::timer_after, scheduler_, {&burn_cpu, nullptr, nullptr});
        }
    }
}

encoder::~encoder() {
    if (burn_task_ != 0) pelk::cancel_task(burn_task_);
    if (new_metrics_flag.get()) send_metric_data();
    for (int64_t id : timers_) pelk::cancel_task(id);
    timers_.clear();
    if (task_thread_.load() == std::this_thread::get_id()) {
        // The last reference went with a task of our own thread, which
        // cannot wait for itself: another thread joins it.
        stop_thread_executor(scheduler_);
        std::thread([s = scheduler_] { destroy_thread_executor(s); }).detach();
    } else {
        destroy_thread_executor(scheduler_);
    }
    jpeg_.reset();
    cpu_monitor_.reset();
    stop();
}

namespace {
// Adds to a series and to its lifetime totals.
void add_lifetime(encoder_stat& s, int64_t value, int64_t now) {
    const auto v = static_cast<uint64_t>(std::max<int64_t>(value, 0));
    s.add(v, now);
    s.lifetime_sum += v;
    s.lifetime_count += 1;
}
} // namespace

void encoder::cost_meter::rle_step(int64_t us, int64_t pixels, int64_t tile_bytes) {
    const int64_t now = pelk::tick_ms();
    owner_.stats_[stat_pixels].add(static_cast<uint64_t>(std::max<int64_t>(pixels, 0)), now);
    add_lifetime(owner_.stats_[stat_rle_time], us, now);
    add_lifetime(owner_.stats_[stat_raw_size], tile_bytes, now);
    if (pixels > 0) rle.add(static_cast<double>(us) / static_cast<double>(pixels));
}

void encoder::cost_meter::zrle_step(int64_t us, int64_t pixels, int64_t compressed_bytes) {
    const int64_t now = pelk::tick_ms();
    add_lifetime(owner_.stats_[stat_zrle_time], us, now);
    add_lifetime(owner_.stats_[stat_compressed], compressed_bytes, now);
    if (pixels > 0) zrle.add(static_cast<double>(us) / static_cast<double>(pixels));
}

void encoder::cost_meter::jpeg_step(int64_t us, int64_t pixels) {
    const int64_t now = pelk::tick_ms();
    add_lifetime(owner_.stats_[stat_jpeg_time], us, now);
    owner_.stats_[stat_pixels].add(static_cast<uint64_t>(std::max<int64_t>(pixels, 0)), now);
    if (pixels > 0) jpeg.add(static_cast<double>(us) / static_cast<double>(pixels));
}

void encoder::send_metric_data() {
    const pelk::logger lg("kavu_encoder::send_metric_data");
    constexpr double per_mpix = 1000000.0;
    lg.log_str("jpeg_times_per_1Mpix : %1%", cost_text(costs_.jpeg.mean * per_mpix));
    lg.log_str("zrle_times_per_1Mpix : %1%", cost_text(costs_.zrle.mean * per_mpix));
    lg.log_str("rle_times_per_1Mpix : %1%", cost_text(costs_.rle.mean * per_mpix));
    using pelk::metric::site_handle;
    using pelk::metric::typed_factory;
    static pelk::metric::stats_ifc* const jpeg =
        site_handle(nullptr, "kavu.enc.jpeg_times_per_1Mpix", &typed_factory<11>);
    static pelk::metric::stats_ifc* const zrle =
        site_handle(nullptr, "kavu.enc.zrle_times_per_1Mpix", &typed_factory<11>);
    static pelk::metric::stats_ifc* const rle =
        site_handle(nullptr, "kavu.enc.rle_times_per_1Mpix", &typed_factory<11>);
    auto publish = [](pelk::metric::stats_ifc* handle, const running_mean& mean) {
        if (mean.count != 0) encoder_metrics::add(handle, static_cast<int64_t>(mean.mean * per_mpix));
    };
    publish(jpeg, costs_.jpeg);
    publish(zrle, costs_.zrle);
    publish(rle, costs_.rle);
}

void encoder::post(std::function<void()> fn, int64_t due_tick) {
    struct holder {
        pelk::refc_obj<encoder> self;
        std::function<void()> fn;
        int64_t id = 0;
    };
    auto* h = new holder{pelk::refc_obj<encoder>(this), std::move(fn)};
    if (due_tick < 0) {
        scheduler_.post({[](void* a) { static_cast<holder*>(a)->fn(); },
                         [](void* a) { delete static_cast<holder*>(a); }, h});
        return;
    }
    pelk::task_callback task{[](void* a) {
                                 auto* t = static_cast<holder*>(a);
                                 t->self->timers_.erase(t->id);
                                 t->fn();
                             },
                             [](void* a) { delete static_cast<holder*>(a); }, h};
    pelk::schedule_task_on(&h->id, due_tick, pelk::timer_once, scheduler_, task);
    timers_.insert(h->id);
}

// ---- public operations

void encoder::close() {
    // Shut before the stop is queued: nothing the viewer sent gets through
    // while the stop waits its turn.
    std::lock_guard hold(gate_mutex_);
    closing_.store(true);
    set_input_gates(false, false, false);
    post([this] { stop(); });
}

std::array<bool, encoder::input_kinds> encoder::set_input_gates(bool keys, bool pointer, bool clipboard) {
    const bool closing = closing_.load();
    const std::array<bool, input_kinds> want{keys && !closing, pointer && !closing, clipboard && !closing};
    std::array<bool, input_kinds> closed{};
    for (size_t k = 0; k < input_kinds; ++k) {
        if (gate_open_[k] == want[k]) continue;
        closed[k] = !want[k];
        gate_open_[k] = want[k];
        gate_epochs_[k].fetch_add(1);
        pace_cut_[k].request_stop();
        cut_input_wait();
    }
    return closed;
}

encoder::input_epochs encoder::current_epochs() const {
    input_epochs epochs{};
    for (size_t k = 0; k < input_kinds; ++k) epochs[k] = gate_epochs_[k].load();
    return epochs;
}

void encoder::next_input_epochs() {
    // A pause drops keys and pointer events only: clipboard text sent
    // meanwhile still goes.
    std::lock_guard hold(gate_mutex_);
    gate_epochs_[input_keys].fetch_add(1);
    gate_epochs_[input_pointer].fetch_add(1);
    pace_cut_[input_keys].request_stop();
    pace_cut_[input_pointer].request_stop();
    cut_input_wait();
}

void encoder::received(netbuf& bytes) {
    if (closing_.load() || input_overrun_.load()) return;
    const int64_t size = bytes.size();
    std::lock_guard hold(queue_mutex_);
    // Bytes join the waiting batch only while the gates are as they were
    // when it was opened: input that arrives after a grant, a withdrawal or
    // a resume goes with the epochs in force then.
    const input_epochs epochs = current_epochs();
    input_batch* open = open_batch_.get();
    const bool join = open && !open->taken && open->epochs == epochs &&
                      static_cast<int64_t>(open->bytes.size()) + size <= batch_join_limit;
    // Counted as the buffer the bytes will take, not as the bytes.
    const int64_t cost = join ? capacity_for(open->bytes, size) - static_cast<int64_t>(open->bytes.capacity())
                              : capacity_for(std::string(), size) + batch_overhead;
    if (queued_cost_ + cost > max_queued_bytes) {
        if (!input_overrun_.exchange(true)) post([this] { cut_off_viewer(); });
        return;
    }
    if (join) {
        const auto before = static_cast<int64_t>(open->bytes.capacity());
        open->bytes.reserve(static_cast<size_t>(capacity_for(open->bytes, size)));
        copy_bytes(bytes, open->bytes);
        const int64_t took = static_cast<int64_t>(open->bytes.capacity()) - before;
        queued_cost_ += took;
        open->cost += took;
        return;
    }
    auto batch = std::make_shared<input_batch>();
    batch->epochs = epochs;
    batch->bytes.reserve(static_cast<size_t>(size));
    copy_bytes(bytes, batch->bytes);
    batch->cost = static_cast<int64_t>(batch->bytes.capacity()) + batch_overhead;
    queued_cost_ += batch->cost;
    open_batch_ = batch;
    pending_received_.fetch_add(1);
    // Posted under the lock: batches reach the task thread in their order.
    post([this, batch] { parse_batch(*batch); });
}

void encoder::parse_batch(input_batch& batch) {
    // The sharing side's own requests go ahead of the viewer's input.
    run_local_tasks();
    std::string taken;
    {
        std::lock_guard hold(queue_mutex_);
        batch.taken = true;
        queued_cost_ -= batch.cost;
        if (open_batch_.get() == &batch) open_batch_.reset();
        taken.swap(batch.bytes);
    }
    netbuf bytes(std::move(taken));
    received_(bytes, batch.epochs);
}

void encoder::hold_input(held_input input) {
    static_assert(sizeof(held_input) <= held_input_overhead);
    // Counted as the bytes it holds: a text read from the wire may have
    // room for twice its size.
    input.text.shrink_to_fit();
    input.cost = static_cast<int64_t>(input.text.capacity()) + held_input_overhead;
    {
        std::lock_guard hold(queue_mutex_);
        if (queued_cost_ + input.cost > max_queued_bytes) {
            if (!input_overrun_.exchange(true)) post([this] { cut_off_viewer(); });
            return;
        }
        queued_cost_ += input.cost;
    }
    held_input_.push_back(std::move(input));
}

void encoder::drop_held_input() {
    std::lock_guard hold(queue_mutex_);
    for (const auto& input : held_input_) queued_cost_ -= input.cost;
    held_input_.clear();
}

void encoder::cut_off_viewer() {
    receive_.clear();
    if (stopped_) return;
    enc_log.log_int("viewer input queued beyond %1% bytes - closing", static_cast<int32_t>(max_queued_bytes));
    stop();
}

void encoder::apply_settings(const encoder_settings& settings) {
    // The gates and the settings change together: calls racing from two
    // threads leave both as the later call set them.
    std::lock_guard hold(gate_mutex_);
    const auto closed = set_input_gates(settings.control_keyboard, settings.control_mouse,
                                        settings.control_clipboard && settings.clipboard_accept);
    settings_change* waiting = local_due_.empty() ? nullptr : local_due_.back().settings.get();
    if (!waiting) {
        auto change = std::make_unique<settings_change>();
        change->settings = settings;
        change->withdrawn = closed;
        push_local({std::move(change), {}});
        return;
    }
    // The latest replaces the settings still waiting; what the calls in
    // between did that the latest alone would not is kept.
    if (!waiting->settings.clipboard_notify && settings.clipboard_notify) waiting->notify_restarted = true;
    waiting->settings = settings;
    for (size_t k = 0; k < input_kinds; ++k) waiting->withdrawn[k] = waiting->withdrawn[k] || closed[k];
}

void encoder::apply_change(const settings_change& change) {
    // Withdrawn and granted again before this ran: the viewer's releases
    // sent meanwhile were dropped, so what it held is released here.
    if (change.withdrawn[input_keys]) drop_viewer_keys();
    if (change.withdrawn[input_pointer]) drop_viewer_buttons();
    apply_settings_(change.settings, change.notify_restarted);
}

void encoder::start() {
    post([this] { do_start(); });
}

void encoder::refresh_driver() {
    std::lock_guard hold(gate_mutex_);
    push_local({{}, [this] {
                    if (driver_) driver_->refresh();
                }});
}

void encoder::whiteboard(int value) {
    std::lock_guard hold(gate_mutex_);
    push_local({{}, [this, value] {
                    if (board_[1]) board_[1]->pointer_buttons(static_cast<uint8_t>(value));
                }});
}

void encoder::push_local(local_request request) {
    local_due_.push_back(std::move(request));
    local_pending_.store(true);
    // Posted under the lock: the task that runs it is queued by then.
    post([this] { run_local_tasks(); });
}

void encoder::run_local_tasks() {
    if (!local_pending_.load(std::memory_order_relaxed)) return;
    std::vector<local_request> due;
    {
        std::lock_guard hold(gate_mutex_);
        due.swap(local_due_);
        local_pending_.store(false);
    }
    // Each on its own: a failing driver or board does not stop the rest.
    for (auto& request : due) {
        try {
            if (request.settings)
                apply_change(*request.settings);
            else
                request.call();
        } catch (...) {
        }
    }
}

void encoder::call_proxy_function(netbuf& request) {
    std::string name;
    pelk::netbuf_pop_string(request, name);
    enc_log.log_str("calling proxy function: %1%", name);
    // This platform offers no proxy functions.
    enc_log.log("not found");
    throw pelk::error_in("call_proxy_function");
}

void call_proxy_function(encoder& e, const std::string& name) {
    netbuf request;
    pelk::netbuf_push_string(request, name);
    e.call_proxy_function(request);
}

void encoder::flush() {
    stream_out_nb::flush();
    netbuf out;
    out.swap(buf_);
    if (out.empty()) return;
    transport_.get()->send(out);
}

pelk::refc_obj<desktop_driver> encoder::create_desktop_driver() {
    std::vector<std::string> names;
    if (mock_driver_flag.get() && list_mock_monitor_names(names)) return alloc_mock_desktop_driver(names);
    return alloc_desktop_driver(scheduler_);
}

pelk::refc_obj<whiteboard_driver> encoder::create_whiteboard_driver(int32_t index) {
    return alloc_whiteboard_driver(index != 0);
}

bool encoder::read_cpu_usage(double& system, double& user) {
    if (!cpu_monitor_) return false;
    cpu_monitor_->usage(system, user, false);
    return true;
}

// ---- start and stop

void encoder::do_start() {
    if (stopped_) return;
    enc_log.log("started");
    transport_.get()->user_active(true);
    try {
        driver_ = create_desktop_driver();
        if (!driver_) throw pelk::exception("no desktop driver");
    } catch (const std::exception& e) {
        enc_log.log_cstr("cannot create desktop driver: %1%", e.what());
        stop();
        return;
    }

    // Alter the held copy so that every setting counts as changed.
    const encoder_settings wanted = settings_;
    auto& s = settings_;
    for (bool* b : {&s.control_keyboard, &s.control_mouse, &s.control_clipboard, &s.accept_whiteboard,
                    &s.clipboard_notify, &s.clipboard_accept, &s.disable_background, &s.disable_effects,
                    &s.disable_font_smoothing, &s.disable_aero, &s.disable_hwacc, &s.disable_win8,
                    &s.disable_alpha, &s.disable_mag, &s.use_win95power, &s.disable_local, &s.reserved_flag})
        *b = !*b;
    --s.select_monitor;
    --s.select_window;
    --s.select_region.x;
    --s.reserved_mode;
    --s.whiteboard_timeout;
    --s.black_timeout;
    s.whiteboard_file += ".obsolete";
    apply_settings_(wanted);

    for (int i = 0; i < 2; ++i) {
        try {
            board_[i] = create_whiteboard_driver(i);
        } catch (const std::exception& e) {
            enc_log.log_cstr("cannot create whiteboard driver: %1%", e.what());
        }
    }
    started_ = true;

    const char* env = std::getenv("VESK_KAVU_CPU_THROTTLING");
    if (!(skip_throttling_flag.get() && env && std::string(env) == "false")) {
        try {
            cpu_monitor_ = pelk::cpu_usage_monitor::create(500, 0);
            enc_log.log("using CPU monitor");
        } catch (...) {
            cpu_monitor_.reset();
        }
    }
    if (!cpu_monitor_) enc_log.log("not using thread usage monitor");

    proto_state_ = 1;
    set_compact(false);
    write_version(*this, 3, 9);
    flush();
    enc_log.log("protocol version string sent");
}

void encoder::stop() {
    stopped_ = true;
    // The waiter lets go of the driver at once; what it held is dropped.
    cut_input_wait();
    drop_held_input();
    for (int64_t id : timers_) pelk::cancel_task(id);
    timers_.clear();
    auto driver = std::exchange(driver_, {});
    auto peer = std::exchange(transport_, {});
    pelk::refc_obj<whiteboard_driver> boards[2] = {std::exchange(board_[0], {}), std::exchange(board_[1], {})};
    if (!whiteboard_proxy_flag.get()) {
        for (auto& b : boards) {
            try {
                if (b) b->stop();
            } catch (...) {
            }
        }
    }
    (void)black_screen_end_flag.get();  // no black-screen object on this platform
    enc_log.log_bool("stopping encoder: %1%", static_cast<bool>(driver));
    if (driver) {
        release_keys(*driver, true);
        release_buttons(*driver, true);
        try {
            driver->stop();
        } catch (...) {
        }
    }
    try {
        if (peer) peer->closed();
    } catch (...) {
    }
    if (driver) {
        enc_log.log("encoding stats:");
        enc_log.log(logf("  encoding: %1% ms/frame", stats_[stat_encoding].average()));
        enc_log.log(logf("  encoding: %1% bytes/frame", stats_[stat_bytes].average()));
        enc_log.log(logf("  jpeg_times: %1% ms/frame", stats_[stat_jpeg_time].average()));
        enc_log.log(logf("  rle_bytes: %1% ms/frame", stats_[stat_raw_size].average()));
        enc_log.log(logf("  zrle_times: %1% ms/frame", stats_[stat_zrle_time].average()));
    }
}

// ---- settings

void encoder::set_whiteboard_pointer(const std::string& file) {
    enc_log.log("setting pointer");
    const auto image = pelk::make_refc<whiteboard_pointer>(file);
    for (auto& b : board_) {
        try {
            if (b) b->set_pointer_image(image);
        } catch (...) {
        }
    }
}

void encoder::apply_settings_(const encoder_settings& s, bool notify_restarted) {
    auto& c = settings_;
    if (s.black_screen != c.black_screen) {
        options_ &= ~int64_t{0x0C};
        if (!s.black_screen.empty()) {
            // This platform cannot show a black screen.
            enc_log.log("black screen not supported");
            uint64_t result = 0;
            if (transport_) transport_->black_screen_end(&result);
        }
        if ((options_ & 0x0C) == 0) options_ |= 0x08;
    }
    if (s.whiteboard_timeout != c.whiteboard_timeout) {
        enc_log.log("setting timeout");
        try {
            if (board_[0]) board_[0]->set_timeout(std::max(s.whiteboard_timeout, 1));
        } catch (...) {
        }
    }
    if (whiteboard_pointer_flag.get() && s.whiteboard_file != c.whiteboard_file) set_whiteboard_pointer(s.whiteboard_file);
    const bool notify_was = c.clipboard_notify;
    const bool keyboard_was = c.control_keyboard, mouse_was = c.control_mouse;
    c = s;
    if (keyboard_was && !c.control_keyboard) drop_viewer_keys();
    if (mouse_was && !c.control_mouse) drop_viewer_buttons();
    // Switched on: only local copies made from here on go to the viewer.
    if ((!notify_was || notify_restarted) && c.clipboard_notify) {
        if (driver_) driver_->clipboard_reset();
        clipboard_text_.clear();
        clipboard_due_ = false;
    }
    if (driver_) driver_->update(c);
}

// ---- parser

void encoder::received_(netbuf& bytes, const input_epochs& epochs) {
    const bool last = pending_received_.fetch_sub(1) == 1;
    if (stopped_ || closing_.load()) {
        // Batches queued behind the close are dropped unparsed and
        // unrecorded: a closed stream no longer reaches the host's metrics.
        receive_.clear();
        return;
    }
    if (input_overrun_.load()) {
        // What waited behind the flood is not handled.
        cut_off_viewer();
        return;
    }
    const int64_t now = pelk::tick_ms();
    stats_[stat_received].add(static_cast<uint64_t>(bytes.size()), now);
    encoder_metrics::add(encoder_metrics::get().rec_bytes, bytes.size());
    receive_.append(bytes);

    stream_in_nb in(receive_);
    in.set_compact(false);
    input_checked_ = false;
    // A message begun in an earlier batch was sent when its last bytes came.
    parsing_epochs_ = epochs;
    try {
        bool more = !receive_.empty();
        // A close ends the run: what is left is dropped with the stream.
        while (more && !closing_.load(std::memory_order_relaxed)) {
            run_local_tasks();
            parse_message(in);
            more = in.commit();
        }
    } catch (const incomplete&) {
        // The message stays at the front of the buffer for the next batch.
    } catch (const std::exception& e) {
        const int32_t state = proto_state_;
        if (state == 0) throw;  // before start: kept and parsed after it
        try {
            flush();
        } catch (...) {
        }
        enc_log.log(logf("exception; proto_state:%1%; error:%2%", state, e.what()));
        // A message that cannot be parsed would fail every later batch.
        stop();
        return;
    } catch (...) {
        try {
            flush();
        } catch (...) {
        }
        enc_log.log_int("exception; proto_state:%1%", proto_state_);
        stop();
        return;
    }
    end_input_run();
    flush();
    if (!last) return;
    if (requested_.is_empty() || update_pending_ || throttle_pending_) {
        double system = 0, user = 0;
        read_cpu_usage(system, user);  // keeps the monitor's history current
    } else {
        throttle(0);
    }
}

void encoder::check_state(int32_t wanted) const {
    if (proto_state_ != wanted) throw pelk::exception("internal error - invalid protocol state");
}

void encoder::parse_message(stream_in_nb& in) {
    switch (proto_state_) {
    case 1: {
        int32_t major = -1, minor = -1;
        read_version(in, major, minor);
        handle_version(major, minor);
        return;
    }
    case 2: handle_security(in.read_u8()); return;
    case 3: handle_client_init(in.read_u8()); return;
    case 4: break;
    default:
        enc_log.log("invalid init state.");
        throw pelk::error_in("received_");
    }

    const uint8_t type = in.read_u8();
    switch (type) {
    case msg_set_pixel_format: {
        in.skip(3);
        PixelFormat pf;
        in.read_pixel_format(pf);
        // Shifts and maxima from the peer size tables later.
        check_pixel_format(pf);
        handle_set_pixel_format(pf);
        return;
    }
    case msg_set_encodings: {
        std::vector<int32_t> list;
        read_set_encodings(in, list);
        handle_set_encodings(list);
        return;
    }
    case msg_update_request: {
        update_request r;
        read_update_request(in, r);
        handle_update_request(r.rect, r.flags());
        after_update_request();
        return;
    }
    case msg_key_event: {
        in.check(7);
        held_input key;
        key.type = msg_key_event;
        key.down = in.read_u8() != 0;
        key.kind = in.read_u16();
        key.key = in.read_u32();
        check_state(4);
        viewer_input(std::move(key));
        return;
    }
    case msg_pointer_event: {
        in.check(5);
        held_input pointer;
        pointer.type = msg_pointer_event;
        pointer.key = in.read_u8();
        pointer.p.x = in.read_u16();
        pointer.p.y = in.read_u16();
        check_state(4);
        viewer_input(std::move(pointer));
        return;
    }
    case msg_client_cut_text: {
        cut_text c;
        read_cut_text(in, c);
        check_state(4);
        handle_cut_text(c.flags, c.text);
        return;
    }
    default:
        if (log_on(log_encoder)) enc_log.log_int("unsupported message type: %1%", type);
        throw pelk::exception("unsupported message type");
    }
}

void encoder::handle_version(int32_t major, int32_t minor) {
    check_state(1);
    enc_log.log(logf("client wants %1%,%2%", major, minor));
    if (major == -1 || minor == -1) {
        enc_log.log("protocol init string not valid");
        throw pelk::exception("invalid protocol string");
    }
    compact_ = major == 3 && minor == 9;
    security_ = security_form_of(major, minor);
    if (security_ == security_form::rfb_3_3) {
        // The server decides: None, with no choice and no result to follow.
        write_u32(1);
        enc_log.log("security type OK");
        security_accepted();
        return;
    }
    write_u8(1);
    write_u8(1);
    enc_log.log("security type OK");
    proto_state_ = 2;
}

void encoder::handle_security(uint8_t choice) {
    check_state(2);
    if (choice == 1) {
        if (security_ == security_form::rfb_3_8) write_u32(0);
        security_accepted();
        return;
    }
    write_u32(1);
    if (security_ == security_form::rfb_3_8) write_string("invalid authentication type!");
    enc_log.log("invalid authentication type failed");
    throw pelk::exception("invalid authentication string");
}

void encoder::security_accepted() {
    enc_log.log("handshake successful");
    proto_state_ = 3;
}

void encoder::handle_client_init(uint8_t shared) {
    check_state(3);
    enc_log.log_int("multiple clients allowed %1%", shared);
    desktop_driver& driver = *driver_.get();
    driver.select_monitor();
    server_init init;
    pelk_abi::Rect area{0, 0, -1, -1};
    if (!driver.get_info(&area, &init.format)) throw pelk::exception("cannot get screen size");
    for (auto& b : board_) {
        try {
            if (b) b->set_location(area);
        } catch (...) {
        }
    }
    try {
        if (board_[0]) board_[0]->set_timeout(std::max(settings_.whiteboard_timeout, 1));
    } catch (...) {
    }
    if (!settings_.whiteboard_file.empty()) set_whiteboard_pointer(settings_.whiteboard_file);
    std::string host, domain;
    pelk::get_hostname(host, domain);
    init.width = area.w;
    init.height = area.h;
    init_w_ = area.w;
    init_h_ = area.h;
    init.name = domain + "\\" + host;
    write_server_init(*this, init);
    proto_state_ = 4;
}

void encoder::handle_set_encodings(const std::vector<int32_t>& list) {
    check_state(4);
    encodings_.clear();
    preferred_encoding_ = 0;
    enc_log.log("encodings received:");
    for (int32_t e : list) {
        enc_log.log(logf("   %1%", encoding_name(e)));
        encodings_.insert(e);
        if (preferred_encoding_ == 0 && (e == enc_zrle || e == enc_jpg)) preferred_encoding_ = e;
    }
    const auto has = [this](int32_t e) { return encodings_.count(e) != 0; };
    cap_cursor_pos_ = has(enc_cursor_pos);
    cap_cursor_ = has(enc_cursor);
    cap_focus_rect_ = has(enc_focus_rect);
    cap_unicode_keys_ = has(enc_unicode_keys);
    cap_unicode_clipboard_ = has(enc_unicode_clipboard);
    cap_zip_clipboard_ = has(enc_zip_clipboard);
    cap_pixel_format_ = has(enc_pixel_format);
    cap_update_options_ = has(enc_update_options);
    cap_back_buffer_ = has(enc_back_buffer);
    cap_monitor_streams_ = has(enc_monitor_streams);
    cap_keyboard_state_ = has(enc_keyboard_state);
    cap_copy_rect_ = has(enc_copy_rect);
    if (cap_pixel_format_) send_pixel_format_ = true;
    if (cap_unicode_keys_ || cap_unicode_clipboard_) send_unicode_keys_ = true;
    if (cap_zip_clipboard_ && cap_update_options_) options_ |= 0x20;
}

void encoder::handle_set_pixel_format(const PixelFormat& pf) {
    check_state(4);
    if (!pf.equals(client_format_)) {
        pixel_format_changed_ = true;
        tracker_.add_changed(Region(pelk_abi::Rect{0, 0, desktop_w_, desktop_h_}));
        client_format_ = pf;
        enc_log.log("client pixel format received:");
        log_format(pf);
    } else {
        enc_log.log("client pixel format same");
    }
    send_pixel_format_ = true;
    if (driver_) driver_->pixel_format_changed();
}

void encoder::handle_update_request(const pelk_abi::Rect& rect, uint8_t flags) {
    check_state(4);
    // Nothing outside the desktop may reach the regions: the rectangle
    // encoders read the frame wherever they are told to. Before the first
    // frame the desktop is the size ServerInit announced.
    const bool known = desktop_w_ >= 0 && desktop_h_ >= 0;
    const pelk_abi::Rect area =
        clip_to_desktop(rect, known ? desktop_w_ : init_w_, known ? desktop_h_ : init_h_);
    const bool asks = area.w > 0 && area.h > 0;
    pelk_abi::Rect marked = area;
    if (asks) {
        requested_.add_rect(area);
        // Scattered pieces are asked for as their bounds: each request then
        // costs little, and the update stays a few rectangles.
        if (requested_.box_count() > max_requested_boxes) {
            requested_ = Region(requested_.bounds());
            marked = requested_.bounds();
        }
    }
    const bool incremental = flags & 0x01, full = flags & 0x02;
    const bool focused = !(flags & 0x40), clipboard = !(flags & 0x80);
    if (log_on(log_encoder))
        enc_log.log(logf("update request (inc:%5% fl:%6% foc:%7% clip:%8%) [%1%,%2%] by [%3%,%4%]", rect.x, rect.y,
                         rect.w, rect.h, incremental, full, focused, clipboard));
    if (!incremental || full) {
        if (asks) tracker_.add_changed(Region(marked));
        if (full) full_refresh_ = true;
    }
    reduce_ = (flags >> 2) & 7;
    lossy_ = (flags & 0x20) != 0;
    if (focused != viewer_focused_) {
        viewer_focused_ = focused;
        clipboard_text_.clear();
        clipboard_due_ = false;
    }
    if (clipboard != clipboard_enabled_) {
        clipboard_enabled_ = clipboard;
        if (driver_) driver_->clipboard_reset();
        clipboard_text_.clear();
        clipboard_due_ = false;
    }
}

void encoder::after_update_request() {
    const int64_t now = pelk::tick_ms();
    const int64_t wait = now - last_activity_;
    last_activity_ = now;
    encoder_metrics::add(encoder_metrics::get().wait_times, wait);
    stats_[stat_waits].add(static_cast<uint64_t>(std::max<int64_t>(wait, 0)), now);
    if (last_stats_report_ != -1 && now - last_stats_report_ >= 51001) {
        last_stats_report_ = now;
        log_stats();
    }
}

void encoder::log_stats() {
    const auto per = [](const encoder_stat& s, uint64_t sum) { return s.window_count ? sum / s.window_count : 0; };
    const auto& enc = stats_[stat_encoding];
    enc_log.log(logf("encoding stats (%1% fps):", enc.window_count / 60));
    enc_log.log(logf("  encode_times: %1% ms/frame %2% bytes/frame", per(enc, enc.window_sum),
                     per(stats_[stat_bytes], stats_[stat_bytes].window_sum)));
    const std::pair<int, const char*> lines[] = {{stat_delays, "  delay_times: %1% ms"},
                                                 {stat_waits, "  wait_times: %1% ms"},
                                                 {stat_decision, "  should_encode: %1% ms"},
                                                 {stat_grab, "  grab_times: %1% ms"}};
    for (const auto& [series, text] : lines)
        if (stats_[series].window_sum >= 60) enc_log.log(logf(text, stats_[series].window_sum / 60));
}

} // namespace kavu
