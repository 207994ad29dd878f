/*
 * Declares the decoder's feature flags, its loggers and log helpers, and the templates that hand
 * work to the decoder's executor. The log helpers turn each argument into text and fill it into a
 * positional pattern such as "%1%". post and schedule wrap the callable in a heap job that also
 * holds a decoder_ref, so the decoder stays alive until the executor runs the job and then deletes
 * it. schedule also keeps each pending timer id in timers_, and the id is removed again just
 * before its callable runs.
 */
#pragma once
// Loggers and flags shared by the decoder's units.

#include "KAVU/decoder.h"
#include "KAVU/log_mask.h"
#include "pelk/clock.h"
#include "pelk/timer.h"
#include "flag/item.h"
#include "pelk/format.h"
#include "pelk/logger.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavu::decoder_flags {

// Every flag here defaults to off; the decoder's code reads each one through get() at the point of
// use, so a change takes effect on the next check.
inline flag::item disconnect_on_error("2024-03-19 LIB-1445 disconnect stream on internal error", false);
inline flag::item read_keyboard_state("2023-11-10 VAVUVAZEV-6238 decoder read keyboard state", false);
inline flag::item track_locks("2024-11-09 LIB-1509 KAVU track remote keyboard locks", false);
inline flag::item new_metrics("2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", false);
inline flag::item fix_monitor_read("2025-04-25 LIB-1552 fix monitor read", false);
inline flag::item delay_inputs("2021-02-19 LIB-1164 delay user inputs after clipboard", false);
inline flag::item flush_after_150("2021-02-19 LIB-1164 call show_focused_flush after 150ms", false);
inline flag::item wait_focus("2021-02-28 LIB-1164 wait for focus on mouse down", false);
inline flag::item input_method_on_layout("2022-11-08 VAVUVAZEV-6155 update input method on layout change", false);

} // namespace kavu::decoder_flags

namespace kavu::decoder_log {

// Shared by most decoder units; the plain and key loggers below are used for a few specific lines.
inline const pelk::logger main("kavu_decoder");

// Microseconds on the monotonic clock, for the decoder's timings.
inline int64_t now_us() { return pelk::monotonic_ns() / 1000; }
inline const pelk::logger plain("decoder");
inline const pelk::logger key("key");

inline std::string text_of(std::string_view v) { return std::string(v); }
// A null pointer logs as an empty string rather than being dereferenced.
inline std::string text_of(const char* v) { return v ? v : ""; }
inline std::string text_of(const std::string& v) { return v; }
// Booleans print as "1" or "0"; this non-template overload wins over the arithmetic template for
// bool.
inline std::string text_of(bool v) { return v ? "1" : "0"; }
template <typename T>
    requires std::is_arithmetic_v<T>
std::string text_of(T v) {
    return std::to_string(v);
}

template <typename... A>
void write(const pelk::logger& lg, std::string_view pattern, const A&... args) {
    // Arguments fill the pattern's positional slots in call order: the first argument becomes %1%,
    // the second %2%.
    pelk::runtime_format f(pattern);
    (f.add(text_of(args)), ...);
    lg.write(0, f.str());
}

// Verbose lines, switched per component.
template <typename... A>
void debug(log_bit bit, const pelk::logger& lg, std::string_view pattern, const A&... args) {
    // The arguments are formatted only when the component's bit is on, so disabled debug lines
    // cost only the check.
    if (log_on(bit)) write(lg, pattern, args...);
}

} // namespace kavu::decoder_log

namespace kavu {

// Tasks and timers hold a reference to the decoder while they wait.

template <typename F>
void decoder::post(F&& fn) {
    struct job {
        decoder_ref self;
        std::decay_t<F> fn;
    };
    // The executor takes the run function, the delete function and the job pointer; the delete
    // function is what frees the job and drops the decoder reference.
    auto* j = new job{decoder_ref(this), std::forward<F>(fn)};
    exec_.post({[](void* p) { static_cast<job*>(p)->fn(); }, [](void* p) { delete static_cast<job*>(p); }, j});
}

template <typename F>
int64_t decoder::schedule(int64_t delay_ms, F&& fn) {
    struct job {
        decoder_ref self;
        std::decay_t<F> fn;
        int64_t id = 0;
    };
    auto* j = new job{decoder_ref(this), std::forward<F>(fn)};
    try {
        // The run comes on this executor, after the id is known.
        pelk::schedule_task_on(&j->id, pelk::tick_ms() + delay_ms, pelk::timer_once, exec_.get_scheduler(),
                               {[](void* p) {
                                    auto* self = static_cast<job*>(p);
                                    // The id is dropped from timers_ before fn runs, so fn may
                                    // schedule new timers without leaving this finished one
                                    // listed.
                                    std::erase(self->self->timers_, self->id);
                                    self->fn();
                                },
                                [](void* p) { delete static_cast<job*>(p); }, j});
    } catch (...) {
        // If scheduling throws, the executor never took ownership, so the job and its decoder
        // reference are freed here before rethrowing.
        delete j;
        throw;
    }
    timers_.push_back(j->id);
    return j->id;
}

} // namespace kavu
