// Linked into every target of the fuzz build: the code under test logs on
// every input, and writing those lines cost more than the work itself (one
// target wrote 97 MB in 8 minutes). Lines are dropped before they are made
// into text; the corpus replayed as a test still logs.

#include "pelk/logger.h"

namespace {

const bool quiet = [] {
    pelk::log_level = -1;
    return true;
}();

} // namespace
