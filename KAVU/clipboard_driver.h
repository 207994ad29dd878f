#pragma once
// The local clipboard as the codec sees it. The platform driver lives in a
// higher folder and installs its factory here.

#include "pelk/refc.h"

#include <chrono>
#include <stop_token>
#include <string>

namespace kavu {

class clipboard_driver : public pelk::refc_obj_class {
public:
    // Puts text on the local clipboard; an empty text empties it.
    virtual void set_text(const std::string& text) = 0;
    // The clipboard's current text; true when it changed since the previous call.
    virtual bool get_text(std::string& out) = 0;
    virtual void clear() { set_text(""); }

    enum class handover { taken, failed, pending };
    // Waits until the text set last is the local clipboard's (taken), cannot
    // be (failed), or the deadline passed or cancel was asked (pending).
    virtual handover await_text(std::chrono::steady_clock::time_point /*deadline*/, std::stop_token /*cancel*/) {
        return handover::taken;
    }
};

using clipboard_driver_ref = pelk::refc_obj<clipboard_driver>;

// The installed platform driver, or an empty reference when none is
// installed or the clipboard cannot work here.
clipboard_driver_ref alloc_clipboard_driver();

namespace detail {
using clipboard_factory = clipboard_driver_ref (*)();
// Returns the previous factory.
clipboard_factory set_clipboard_driver_factory(clipboard_factory factory);
} // namespace detail

} // namespace kavu
