#pragma once
// One codec-wide callback without arguments, stored for whoever owns the codec.

namespace kavu {

using global_callback_fn = void (*)();

// Replaces the stored callback (null clears it).
void set_global_callback(global_callback_fn fn);
global_callback_fn global_callback();

} // namespace kavu
