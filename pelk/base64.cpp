/*
 * Decodes Base64 in place using a 256-entry table built from the caller's alphabet, in which -1
 * marks a non-digit. Output is written behind the read position and never overtakes it, because
 * each four-digit group yields at most three bytes.
 */
#include "pelk/base64.h"

#include "pelk/exception.h"

#include <array>
#include <cstdint>

namespace xstd::base64 {

namespace {
[[noreturn]] void decode_error() { pelk::throw_context_error("/xstd/base64/decode", "Decode error"); }
} // namespace

void decode(std::string& text, const char* alphabet) {
    std::array<int16_t, 256> value;
    value.fill(-1);
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int16_t>(i);
    const char pad = alphabet[64];

    auto digit = [&](char c) {
        const int16_t v = value[static_cast<uint8_t>(c)];
        if (v < 0) decode_error();
        return static_cast<unsigned>(v);
    };

    size_t out = 0;
    // Only whole groups are read: for 10 characters groups_end is 8, and the last two characters
    // are ignored.
    const size_t groups_end = text.size() - text.size() % 4;
    for (size_t i = 0; i < groups_end; i += 4) {
        const unsigned a = digit(text[i]);
        const unsigned b = digit(text[i + 1]);
        const bool last = i + 4 == groups_end && groups_end == text.size();
        // Padding counts only when the pad character is not also one of the 64 digits, and only in
        // the final group when no characters are left over.
        if (text[i + 2] == pad && value[static_cast<uint8_t>(pad)] < 0) {
            if (text[i + 3] != pad || !last) decode_error();
            text[out++] = static_cast<char>(a * 4 + b / 16);
            break;
        }
        const unsigned c = digit(text[i + 2]);
        if (text[i + 3] == pad && value[static_cast<uint8_t>(pad)] < 0) {
            if (!last) decode_error();
            // Example: "TWE=" gives a=19, b=22 and c=4, so the bytes are 19*4+22/16=77 and
            // 6*16+4/4=97, which is "Ma".
            text[out++] = static_cast<char>(a * 4 + b / 16);
            text[out++] = static_cast<char>((b % 16) * 16 + c / 4);
            break;
        }
        const unsigned d = digit(text[i + 3]);
        text[out++] = static_cast<char>(a * 4 + b / 16);
        text[out++] = static_cast<char>((b % 16) * 16 + c / 4);
        text[out++] = static_cast<char>((c % 4) * 64 + d);
    }
    text.resize(out);
}

} // namespace xstd::base64
