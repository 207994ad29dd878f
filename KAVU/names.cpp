/*
 * Maps protocol numbers and setting strings to and from names by linear scans over fixed tables.
 * An index into capture_methods or window_match_kinds is the setting's number, so reordering a
 * table changes what each stored number means.
 */
#include "KAVU/names.h"

#include "pelk/format.h"

#include <iterator>

namespace kavu {

namespace {

struct named_encoding {
    int32_t number;
    const char* name;
};
constexpr named_encoding encodings[] = {
    {0, "Raw"},
    {1, "CopyRect"},
    {5, "Hextile"},
    {16, "ZRLE"},
    {19, "JPG"},
    {123, "BackBuffer"},
    {-240, "XCursor"},
    {-239, "Cursor"},
    {-238, "CursorPos"},
    {-223, "DesktopSize"},
    {-207, "FocusRect"},
    {-175, "PixelFormat"},
    {-159, "UnicodeKeys"},
    {-143, "UpdateOptions"},
    {-142, "UnicodeClipboard"},
    {-140, "AcceptEncodings"},
    {-139, "ZipClipboard"},
};

constexpr const char* capture_methods[] = {
    "auto", "poll", "hook", "driver", "injection", "duplication", "stream", "snapshot", "magnification",
};
constexpr int32_t capture_method_count = static_cast<int32_t>(std::size(capture_methods));

constexpr const char* window_match_kinds[] = {
    "invalid", "desktop", "path", "class", "title", "style", "ex_style",
};

} // namespace

std::string hex_string(uint32_t value) { return pelk::number_to_text(value, 16, 0, 0); }

std::string encoding_name(int32_t encoding) {
    for (const named_encoding& e : encodings)
        if (e.number == encoding) return e.name;
    // An unknown number prints its 32-bit pattern, so -1 comes out as eight f digits.
    return hex_string(static_cast<uint32_t>(encoding));
}

std::string capture_method_to_string(int32_t index) {
    if (index < 0 || index >= capture_method_count) return {};
    return capture_methods[index];
}

int32_t capture_method_from_string(const std::string& text) {
    const int32_t n = pelk::string_to_int(text);
    // Any nonzero parse, or the literal "0", counts as a number: "3" gives 3, and "12" gives 0
    // with no name lookup. Only text that parses to 0 is matched by name; for example, "hook"
    // gives 2.
    if (n != 0 || text == "0") return n >= 0 && n < capture_method_count ? n : 0;
    for (int32_t i = 0; i < capture_method_count; ++i)
        if (text == capture_methods[i]) return i;
    return 0;
}

int32_t window_match_kind_from_string(const std::string& text) {
    for (size_t i = 0; i < std::size(window_match_kinds); ++i)
        if (text == window_match_kinds[i]) return static_cast<int32_t>(i);
    return 0;
}

} // namespace kavu
