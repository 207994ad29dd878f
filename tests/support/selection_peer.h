/*
 * Opens an X connection of its own per object and makes a 1x1 window that is never mapped; that
 * window is both the CLIPBOARD owner and the requestor for conversions the peer asks of others.
 * Nothing arrives on its own: pump_until and pump_for drain the event queue, serving each
 * SelectionRequest from the text_ and how_ that copy last set, and raising got_notify_, the flag
 * that ask waits on. paste_reader is a second, plain client whose focused window turns each Ctrl+V
 * keypress into a UTF8_STRING conversion of CLIPBOARD and reads the reply back.
 */
#pragma once
// Another program's side of the X clipboard, on a connection of its own: it
// owns CLIPBOARD and answers conversion requests, and it asks for the
// selections of others.

// Before Xlib: its macros (None, Bool) clash with names in gtest.
#include <gtest/gtest.h>

#include "KAVU/x_error_trap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class selection_peer {
public:
    // utf8 lists TARGETS, STRING and UTF8_STRING and writes the text; string_only only drops
    // UTF8_STRING from the TARGETS list; incremental answers every other target with an INCR
    // header and writes nothing after it; silent records the request and sends no SelectionNotify
    // at all.
    enum class answer { utf8, string_only, incremental, silent };

    // Registered as one of ours: a request of the driver's that arrives after
    // its window went fails, and must not end the test.
    explicit selection_peer(const std::string& display) : d_(kavu::open_own_display(display.c_str())) {
        // On a failed open the object stays empty; operator bool reports this, and a test checks
        // it before calling anything else.
        if (!d_) return;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        incr_ = XInternAtom(d_, "INCR", False);
        // The sync makes the window and atoms exist on the server before the first copy or ask
        // uses them.
        XSync(d_, False);
    }
    selection_peer(const selection_peer&) = delete;
    selection_peer& operator=(const selection_peer&) = delete;
    ~selection_peer() { kavu::close_own_display(d_); }
    explicit operator bool() const { return d_ != nullptr; }

    // Takes CLIPBOARD with text, answered as how says.
    void copy(const std::string& text, answer how) {
        text_ = text;
        how_ = how;
        // text_ and how_ are set before ownership is taken, so a request served on the next pump
        // already sees the new text.
        XSetSelectionOwner(d_, clipboard, window_, CurrentTime);
        // Syncing makes the new ownership take effect on the server before copy returns, so the
        // test's next step sees this peer as owner.
        XSync(d_, False);
    }

    // Serves requests until done says so or the time is up.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Each pass serves first and checks done afterwards, so a condition that depends on a
            // request being answered is seen in the same pass; passes are 5 ms apart.
            pump_once();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void pump_for(std::chrono::milliseconds time) {
        // done is never true, so this serves requests for the whole time and the false result
        // carries nothing.
        pump_until([] { return false; }, time);
    }

    struct reply {
        bool answered = false;
        std::string type;
        int format = 0;
        std::string bytes;
    };
    // Asks the selection's owner for target into a property of ours.
    reply ask(Atom selection, const char* target) {
        // The owner writes its answer into PEER_REPLY on our own window, which is read and deleted
        // below.
        const Atom property = XInternAtom(d_, "PEER_REPLY", False);
        XConvertSelection(d_, selection, XInternAtom(d_, target, False), property, window_, CurrentTime);
        XSync(d_, False);
        reply r;
        // Waiting also serves requests, so the peer can ask for a selection it owns itself and
        // answer its own request in the same loop.
        pump_until([&] { return got_notify_; });
        if (!got_notify_) return r;
        // Any SelectionNotify raises the flag; clearing it here makes the next ask wait for a
        // notify of its own.
        got_notify_ = false;
        r.answered = true;
        Atom type = None;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units (1 << 20 of them, 4 MiB), and delete is True, so a
        // later ask never reads a stale answer.
        if (XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &r.format, &count,
                               &after, &data) == Success) {
            // type is None when the owner wrote no property, as for a refusal; r.type then stays
            // empty.
            if (type != None) {
                char* name = XGetAtomName(d_, type);
                r.type = name;
                XFree(name);
            }
            // Xlib hands format-32 items back as longs, so three atoms take 3 * 8 = 24 bytes on a
            // 64-bit system; format 8 takes one byte per item.
            const size_t unit = r.format == 32 ? sizeof(long) : static_cast<size_t>(r.format / 8);
            if (data) r.bytes.assign(reinterpret_cast<char*>(data), count * unit);
        }
        if (data) XFree(data);
        return r;
    }

    // Decodes a format-32 ATOM reply from ask in steps of sizeof(long), drops a trailing partial
    // item and names unknown atoms "?".
    std::vector<std::string> atom_names(const std::string& list_bytes) {
        std::vector<std::string> names;
        for (size_t i = 0; i + sizeof(long) <= list_bytes.size(); i += sizeof(long)) {
            long atom = 0;
            list_bytes.copy(reinterpret_cast<char*>(&atom), sizeof atom, i);
            char* name = XGetAtomName(d_, static_cast<Atom>(atom));
            names.emplace_back(name ? name : "?");
            if (name) XFree(name);
        }
        return names;
    }

    Window owner(Atom selection) { return XGetSelectionOwner(d_, selection); }

    // Counts every top-level window on the display, this peer's own window included.
    unsigned int top_level_windows() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count);
        if (children) XFree(children);
        return count;
    }

    // A conversion request that names a window which does not exist.
    void send_request_from_nowhere(Window owner_window) {
        // The event is built by hand and sent straight to the owner window, as the server would
        // relay a request; the requestor id is the fixed value the comment above describes.
        XEvent e{};
        e.xselectionrequest.type = SelectionRequest;
        e.xselectionrequest.owner = owner_window;
        e.xselectionrequest.requestor = 0x1FFFFFF0;
        e.xselectionrequest.selection = clipboard;
        e.xselectionrequest.target = utf8_;
        e.xselectionrequest.property = XInternAtom(d_, "PEER_REPLY", False);
        e.xselectionrequest.time = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created
        // owner_window.
        XSendEvent(d_, owner_window, False, NoEventMask, &e);
        XSync(d_, False);
    }

    Atom clipboard = None;
    std::vector<std::string> requests;  // the targets asked of us, in order

private:
    void pump_once() {
        // Drains without blocking; events other than the two selection types are dropped.
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == SelectionNotify) got_notify_ = true;
            if (e.type == SelectionRequest) serve(e.xselectionrequest);
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        char* name = XGetAtomName(d_, req.target);
        requests.emplace_back(name ? name : "?");
        if (name) XFree(name);
        // With no notify the requestor hears nothing and must rely on its own timeout.
        if (how_ == answer::silent) return;
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = req.requestor;
        notify.xselection.selection = req.selection;
        notify.xselection.target = req.target;
        notify.xselection.time = req.time;
        notify.xselection.property = req.property;
        // TARGETS goes out as format-32 ATOM data; Atom is an unsigned long, matching how Xlib
        // takes format-32 arrays.
        if (req.target == targets_) {
            std::vector<Atom> list = {targets_, XA_STRING};
            if (how_ != answer::string_only) list.push_back(utf8_);
            XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        } else if (how_ == answer::incremental) {
            // A long, because format-32 data is passed to Xlib as longs.
            const long size = 1 << 20;
            XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
        } else if (req.target == utf8_ || req.target == XA_STRING) {
            // Text goes out with the requested target as its type, one byte per item; an empty
            // text gives a property of length zero.
            XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        } else {
            // Any other target is refused by naming no property in the notify.
            notify.xselection.property = None;
        }
        // Sent to the requestor's creator; XFlush rather than XSync, so serving never waits on the
        // server's reply.
        XSendEvent(d_, req.requestor, False, NoEventMask, &notify);
        XFlush(d_);
    }

    Display* d_;
    Window window_ = 0;
    Atom targets_ = None, utf8_ = None, incr_ = None;
    std::string text_;
    answer how_ = answer::utf8;
    bool got_notify_ = false;
};

// An application on the shared desktop: its window has the keyboard focus,
// and at each Ctrl+V it reads CLIPBOARD as UTF8_STRING, as an editor pastes.
class paste_reader {
public:
    // This client is opened with plain XOpenDisplay, not the own-display helpers the peer uses.
    explicit paste_reader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
        // Only key presses are selected; SelectionNotify is delivered whatever the mask.
        XSelectInput(d_, window_, KeyPressMask);
        XMapWindow(d_, window_);
        XSync(d_, False);
        // The window is mapped and synced first, so focus is set on a window the server already
        // has as viewable.
        XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        property_ = XInternAtom(d_, "PASTED", False);
        XSync(d_, False);
    }
    paste_reader(const paste_reader&) = delete;
    paste_reader& operator=(const paste_reader&) = delete;
    ~paste_reader() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }

    // What the next Ctrl+V pasted ("(refused)" when the owner refused or
    // there was none); nothing when no Ctrl+V came within limit.
    std::optional<std::string> next_paste(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        bool asked = false;
        while (true) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                // Keysym index 0 is the unshifted one, and Latin-1 keysyms equal their character,
                // so 'v' matches the v key; the key's own time becomes the conversion time.
                if (e.type == KeyPress && (e.xkey.state & ControlMask) && XLookupKeysym(&e.xkey, 0) == 'v') {
                    XConvertSelection(d_, clipboard_, utf8_, property_, window_, e.xkey.time);
                    XFlush(d_);
                    asked = true;
                } else if (e.type == SelectionNotify && asked) {
                    return read(e.xselection.property);
                }
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            // Waits up to 10 ms for the connection to become readable instead of spinning.
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

private:
    std::string read(Atom property) {
        // The server sends None when CLIPBOARD has no owner, and owners send it to refuse.
        if (property == None) return "(refused)";
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        // Reads up to 1 << 22 32-bit units and deletes the property; only format-8 data counts, so
        // an INCR header yields an empty string.
        if (XGetWindowProperty(d_, window_, property, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return text;
    }

    Display* d_;
    Window window_ = 0;
    Atom clipboard_ = None, utf8_ = None, property_ = None;
};

} // namespace test_support
