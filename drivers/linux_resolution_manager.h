#pragma once
// The local displays and their sizes for the session layer's resolution
// matching. On Linux resolutions are listed, never changed.

#include "KAVU/resolution_manager.h"

namespace kavu_linux {

// The process-wide manager, made at the first call and never destroyed.
kavu::resolution::i_resolution_manager* get_resolution_manager();

} // namespace kavu_linux
