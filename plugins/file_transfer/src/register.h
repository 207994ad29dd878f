#pragma once
// The plug-in's registration with the host: object counters, the session
// plug-in "file_transfer" with its manifest, and the default destination.

namespace ft {

// Throws when the host gives no root state node.
void register_plugin();

} // namespace ft
