// Linked into test programs written against the code's own flag defaults.

#include "tests/support/flag_profile.h"

namespace {
const bool installed = test_support::install_flag_profile(false);
} // namespace
