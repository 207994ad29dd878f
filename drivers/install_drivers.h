#pragma once
// Hands the codec the drivers of this platform. The codec reaches its
// drivers only through hooks, so that it needs nothing from this folder.

namespace kavu_linux {

// Installs every driver factory and monitor list the codec calls. Call it
// before any encoder or decoder exists; calling it again changes nothing.
void install_drivers();

} // namespace kavu_linux
