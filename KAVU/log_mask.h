#pragma once
// Per-component switches for the codec's verbose logs, read once per process
// from the environment variable "VESK_KAVU_DEBUG".

#include <cstdint>
#include <string>

namespace kavu {

enum log_bit : uint32_t {
    log_encoder = 0x1,
    log_encoder_user_active = 0x2,
    log_decoder = 0x4,
    log_decoder_cursor = 0x8,
    log_decoder_in_mouse = 0x10,
    log_decoder_in_kbd = 0x20,
    log_encoder_out_kbd = 0x40,
    log_kavu_cb = 0x80,
    log_win8 = 0x100,
    log_winXP = 0x200,
    log_osx = 0x400,
    log_lnx = 0x800,
    log_clipboard = 0x1000,
    log_proxy = 0x2000,
    log_win_mag = 0x4000,
    log_encoder_filters = 0x8000,
    log_encoder_raw_kbd = 0x2000000,
};

// The first call reads the variable (hexadecimal after "0x" or "0X", else
// decimal; low 32 bits) and logs the mask and the switched-on components;
// later calls do nothing.
void init_log_mask();
// 0 until init_log_mask has read a value.
uint32_t log_mask();
inline bool log_on(log_bit bit) { return (log_mask() & bit) != 0; }

namespace detail {
// Tests only: switches on exactly these components whether or not the
// variable was read (a forked child keeps its parent's reading); a later
// init_log_mask does nothing. Returns the switches before.
uint32_t set_log_mask(uint32_t value);
} // namespace detail

} // namespace kavu
