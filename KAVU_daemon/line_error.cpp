/*
 * Builds daemon errors as the message followed by " (line:N)", and formats numbers as lower-case
 * hex for log lines.
 */
#include "KAVU_daemon/line_error.h"

namespace daemon_impl {

void line_error(pelk::exception& e, const char* text, int line) {
    e = daemon_client::make_error(text ? text : "", line);
}

std::string hex_text(uint64_t v) {
    // Digits are prepended lowest nibble first: 255 gives "ff", and the do-while makes 0 give "0".
    static const char* digits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return out;
}

} // namespace daemon_impl

namespace daemon_client {

pelk::exception make_error(const std::string& message, int line) {
    return pelk::exception(message + " (line:" + std::to_string(line) + ")");
}

} // namespace daemon_client
