#pragma once
// Clipboard text between the local UTF-8 form and the wire: Latin-1 for
// peers without Unicode clipboard, then zlib framing when zipped.

#include "KAVU/protocol.h"

#include <cstddef>
#include <string>

namespace kavu {

void clipboard_text_to_wire(std::string& text, bool unicode, bool zip);
// The reverse. Inflating more than max_inflated bytes, or a broken stream,
// fails (error_in "push"), so a small compressed text cannot grow without
// bound.
void clipboard_text_from_wire(std::string& text, bool unicode, bool zip,
                              size_t max_inflated = max_cut_text_inflated);

// UTF-8 to the Latin-1 bytes a peer without Unicode clipboard (or an X
// STRING) carries; characters outside it are dropped.
std::string utf8_to_latin1(const std::string& text);
std::string latin1_to_utf8(const std::string& text);

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, size_t max);

} // namespace kavu
