#pragma once
// The local clipboard over X selections: CLIPBOARD is watched through XFIXES
// and read when another program takes it; text from the peer is served from
// PRIMARY and CLIPBOARD. The X work runs on a long task of its own, on its
// own display connection, woken through a pipe.

#include "KAVU/clipboard_driver.h"

namespace kavu_linux {

// An empty reference when the clipboard cannot work here (no display, no
// XFIXES). Releasing it waits, bounded by kavu::display_close_wait, until its
// loop has closed the display: no pool thread uses libX11 after a host that
// let go of every clipboard ends.
kavu::clipboard_driver_ref alloc_clipboard_driver();

// Takes both selections with an empty text and gives them up again, so that
// no text from the peer stays on the local clipboard.
void empty_local_clipboard();

} // namespace kavu_linux
