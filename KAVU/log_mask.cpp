/*
 * Holds the process-wide debug log mask: init_log_mask reads it once from the environment and
 * lists the enabled components, log_mask reads it from any thread, and detail::set_log_mask
 * replaces it.
 */
#include "KAVU/log_mask.h"

#include "pelk/format.h"
#include "pelk/logger.h"
#include "pelk/number_ranges.h"
#include "pelk/strings.h"
#include "pelk/sys_helpers.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace kavu {

namespace {

// Written once by init_log_mask, read from every thread.
std::atomic<uint32_t> mask{0};
std::once_flag read_once;

struct component {
    uint32_t bit;
    const char* name;
};
// The order of the start-up listing.
constexpr component listing[] = {
    {log_encoder, "encoder"},
    {log_encoder_user_active, "encoder_user_active"},
    {log_encoder_filters, "encoder_filters"},
    {log_decoder, "decoder"},
    {log_decoder_cursor, "decoder_cursor"},
    {log_decoder_in_mouse, "decoder_in_mouse"},
    {log_decoder_in_kbd, "decoder_in_kbd"},
    {log_encoder_out_kbd, "encoder_out_kbd"},
    {log_kavu_cb, "kavu_cb"},
    {log_win8, "win8"},
    {log_win_mag, "win_mag"},
    {log_winXP, "winXP"},
    {log_osx, "osx"},
    {log_lnx, "lnx"},
    {log_clipboard, "clipboard"},
    {log_proxy, "proxy"},
    {log_encoder_raw_kbd, "encoder_raw_kbd"},
};

void read_mask() {
    uint32_t value = 0;
    try {
        const std::string text = pelk::get_env("VESK_KAVU_DEBUG");
        if (!text.empty()) {
            uint64_t number = 0;
            // Only the low 32 bits of the parsed number are kept; any exception while reading or
            // parsing leaves the mask at 0.
            pelk::parse_number(text, number);
            value = static_cast<uint32_t>(number);
        }
    } catch (...) {
        value = 0;
    }
    mask.store(value, std::memory_order_release);

    const pelk::logger lg("kavu_log");
    PELK_LOG_ARG(lg, str, "log: 0x%1%", pelk::number_to_text(value, 16, 0, 0));
    // Each set bit that has an entry is named, in listing order; bits without an entry show only
    // in the hex value.
    for (const component& c : listing)
        if (value & c.bit) lg.write(0, c.name);
}

} // namespace

void init_log_mask() { std::call_once(read_once, read_mask); }

uint32_t log_mask() { return mask.load(std::memory_order_acquire); }

namespace detail {
uint32_t set_log_mask(uint32_t value) {
    // Marks the one-time read as done, so a later init_log_mask cannot overwrite the value set
    // here; the previous mask is returned.
    std::call_once(read_once, [] {});
    return mask.exchange(value, std::memory_order_acq_rel);
}
} // namespace detail



} // namespace kavu
