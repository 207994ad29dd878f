// The X11 clipboard against a private X server. The test plays the other
// program on a connection of its own: it owns CLIPBOARD and answers
// conversion requests, and it asks for the driver's selections.
#include "drivers/x11_clipboard.h"

#include "KAVU/x_error_trap.h"

#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

class selection_peer {
public:
    enum class answer { utf8, string_only, incremental, silent };

    // Registered as one of ours: a request of the driver's that arrives after
    // its window went fails, and must not end the test.
    explicit selection_peer(const std::string& display) : d_(kavu::open_own_display(display.c_str())) {
        if (!d_) return;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        incr_ = XInternAtom(d_, "INCR", False);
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
        XSetSelectionOwner(d_, clipboard, window_, CurrentTime);
        XSync(d_, False);
    }

    // Serves requests until done says so or the time is up.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            pump_once();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    void pump_for(std::chrono::milliseconds time) {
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
        const Atom property = XInternAtom(d_, "PEER_REPLY", False);
        XConvertSelection(d_, selection, XInternAtom(d_, target, False), property, window_, CurrentTime);
        XSync(d_, False);
        reply r;
        pump_until([&] { return got_notify_; });
        if (!got_notify_) return r;
        got_notify_ = false;
        r.answered = true;
        Atom type = None;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &r.format, &count,
                               &after, &data) == Success) {
            if (type != None) {
                char* name = XGetAtomName(d_, type);
                r.type = name;
                XFree(name);
            }
            const size_t unit = r.format == 32 ? sizeof(long) : static_cast<size_t>(r.format / 8);
            if (data) r.bytes.assign(reinterpret_cast<char*>(data), count * unit);
        }
        if (data) XFree(data);
        return r;
    }

    strings atom_names(const std::string& list_bytes) {
        strings names;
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
        XEvent e{};
        e.xselectionrequest.type = SelectionRequest;
        e.xselectionrequest.owner = owner_window;
        e.xselectionrequest.requestor = 0x1FFFFFF0;
        e.xselectionrequest.selection = clipboard;
        e.xselectionrequest.target = utf8_;
        e.xselectionrequest.property = XInternAtom(d_, "PEER_REPLY", False);
        e.xselectionrequest.time = CurrentTime;
        XSendEvent(d_, owner_window, False, NoEventMask, &e);
        XSync(d_, False);
    }

    Atom clipboard = None;
    strings requests;  // the targets asked of us, in order

private:
    void pump_once() {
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
        if (how_ == answer::silent) return;
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = req.requestor;
        notify.xselection.selection = req.selection;
        notify.xselection.target = req.target;
        notify.xselection.time = req.time;
        notify.xselection.property = req.property;
        if (req.target == targets_) {
            std::vector<Atom> list = {targets_, XA_STRING};
            if (how_ != answer::string_only) list.push_back(utf8_);
            XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        } else if (how_ == answer::incremental) {
            const long size = 1 << 20;
            XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
        } else if (req.target == utf8_ || req.target == XA_STRING) {
            XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        } else {
            notify.xselection.property = None;
        }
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

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = std::make_unique<test_support::xvfb>();
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        env_ = std::make_unique<test_support::display_env>(server_->display());
        peer_ = std::make_unique<selection_peer>(server_->display());
        ASSERT_TRUE(*peer_);
        windows_without_driver_ = peer_->top_level_windows();
        driver_ = kavu_linux::alloc_clipboard_driver();
        ASSERT_TRUE(driver_);
    }

    // The server stays until the driver's loop has ended and destroyed its
    // window: a server that goes first is the lost-server case.
    void TearDown() override {
        if (!driver_ || !peer_) return;
        driver_.reset();
        EXPECT_TRUE(peer_->pump_until([&] { return peer_->top_level_windows() == windows_without_driver_; }));
    }

    // Serves the driver's fetch until get_text reports a change.
    std::string next_change() {
        std::string out;
        EXPECT_TRUE(peer_->pump_until([&] { return driver_->get_text(out); })) << "no change reported";
        return out;
    }

    // get_text after the peer has answered count requests in all.
    std::pair<std::string, bool> text_after_requests(size_t count) {
        EXPECT_TRUE(peer_->pump_until([&] { return peer_->requests.size() >= count; }));
        peer_->pump_for(150ms);
        std::string out;
        const bool changed = driver_->get_text(out);
        return {out, changed};
    }

    std::unique_ptr<test_support::xvfb> server_;
    std::unique_ptr<test_support::display_env> env_;
    std::unique_ptr<selection_peer> peer_;
    kavu::clipboard_driver_ref driver_;
    unsigned int windows_without_driver_ = 0;
};

TEST_F(X11Clipboard, CopiedTextIsFetchedAndReportedOnce) {
    // The first text counts as a change even when it equals the initial "".
    peer_->copy("", selection_peer::answer::utf8);
    EXPECT_EQ(next_change(), "");

    peer_->copy("abc", selection_peer::answer::utf8);
    EXPECT_EQ(next_change(), "abc");
    EXPECT_EQ(peer_->requests, (strings{"TARGETS", "UTF8_STRING", "TARGETS", "UTF8_STRING"}));
    EXPECT_EQ(text_after_requests(4), std::make_pair(std::string("abc"), false));

    // The same text again is fetched but is no change.
    peer_->copy("abc", selection_peer::answer::utf8);
    EXPECT_EQ(text_after_requests(6), std::make_pair(std::string("abc"), false));
}

TEST_F(X11Clipboard, LatinOneOwnerIsReadAsUtf8) {
    peer_->copy("caf\xE9", selection_peer::answer::string_only);
    EXPECT_EQ(next_change(), "caf\xC3\xA9");
    EXPECT_EQ(peer_->requests, (strings{"TARGETS", "STRING"}));
}

TEST_F(X11Clipboard, IncrementalAnswerKeepsTheTextAndTheNextCopyIsFetched) {
    peer_->copy("abc", selection_peer::answer::utf8);
    EXPECT_EQ(next_change(), "abc");
    peer_->copy("a large text", selection_peer::answer::incremental);
    EXPECT_EQ(text_after_requests(4), std::make_pair(std::string("abc"), false));
    peer_->copy("def", selection_peer::answer::utf8);
    EXPECT_EQ(next_change(), "def");
}

TEST_F(X11Clipboard, CopyWhileTargetsArePendingIsNotFetchedWithinTheGrace) {
    peer_->copy("abc", selection_peer::answer::silent);
    ASSERT_TRUE(peer_->pump_until([&] { return peer_->requests.size() == 1; }));
    const auto first = std::chrono::steady_clock::now();
    peer_->copy("abc", selection_peer::answer::silent);
    peer_->pump_for(500ms);
    EXPECT_EQ(peer_->requests, strings{"TARGETS"});

    // Past 4000 ms the unanswered request no longer holds copies back.
    std::this_thread::sleep_until(first + 4100ms);
    peer_->copy("abc", selection_peer::answer::silent);
    EXPECT_TRUE(peer_->pump_until([&] { return peer_->requests.size() == 2; }));
}

TEST_F(X11Clipboard, SetTextIsServedFromBothSelections) {
    driver_->set_text("h\xC3\xA9llo");
    ASSERT_TRUE(peer_->pump_until(
        [&] { return peer_->owner(XA_PRIMARY) != None && peer_->owner(peer_->clipboard) != None; }));
    EXPECT_EQ(peer_->owner(XA_PRIMARY), peer_->owner(peer_->clipboard));

    const auto targets = peer_->ask(peer_->clipboard, "TARGETS");
    EXPECT_EQ(targets.type, "ATOM");
    EXPECT_EQ(targets.format, 32);
    EXPECT_EQ(peer_->atom_names(targets.bytes), (strings{"TIMESTAMP", "UTF8_STRING", "STRING"}));
    const auto stamp = peer_->ask(peer_->clipboard, "TIMESTAMP");
    EXPECT_EQ(stamp.type, "INTEGER");
    EXPECT_EQ(stamp.bytes, std::string(sizeof(long), '\0'));

    const auto utf8 = peer_->ask(XA_PRIMARY, "UTF8_STRING");
    EXPECT_EQ(utf8.type, "UTF8_STRING");
    EXPECT_EQ(utf8.format, 8);
    EXPECT_EQ(utf8.bytes, "h\xC3\xA9llo");
    const auto latin1 = peer_->ask(peer_->clipboard, "STRING");
    EXPECT_EQ(latin1.type, "STRING");
    EXPECT_EQ(latin1.bytes, "h\xE9llo");

    // Its own ownership is no text from another program.
    std::string out = "unchanged";
    EXPECT_FALSE(driver_->get_text(out));
    EXPECT_EQ(out, "");

    // Cleared: ownership stays, no text is served.
    const Window owner = peer_->owner(peer_->clipboard);
    driver_->clear();
    EXPECT_TRUE(peer_->pump_until([&] { return peer_->ask(peer_->clipboard, "UTF8_STRING").type.empty(); }));
    EXPECT_TRUE(peer_->ask(XA_PRIMARY, "STRING").answered);
    EXPECT_EQ(peer_->owner(peer_->clipboard), owner);
}

TEST_F(X11Clipboard, ProtocolErrorOnItsConnectionIsSurvived) {
    driver_->set_text("x");
    ASSERT_TRUE(peer_->pump_until([&] { return peer_->owner(peer_->clipboard) != None; }));
    // Writing the answer to a window that does not exist fails on the
    // driver's connection; Xlib's default handler would end the process.
    peer_->send_request_from_nowhere(peer_->owner(peer_->clipboard));
    peer_->pump_for(200ms);
    EXPECT_EQ(peer_->ask(peer_->clipboard, "UTF8_STRING").bytes, "x");
}

TEST_F(X11Clipboard, LostServerLeavesTheProcessRunning) {
    peer_.reset();
    server_->stop();
    std::this_thread::sleep_for(300ms);
    driver_->set_text("after");
    std::string out;
    EXPECT_FALSE(driver_->get_text(out));
    driver_.reset();
}

TEST_F(X11Clipboard, EmptyingTheLocalClipboardLeavesNoOwner) {
    peer_->copy("secret", selection_peer::answer::utf8);
    driver_.reset();
    kavu_linux::empty_local_clipboard();
    EXPECT_TRUE(peer_->pump_until(
        [&] { return peer_->owner(peer_->clipboard) == None && peer_->owner(XA_PRIMARY) == None; }));
}

TEST(X11ClipboardNoDisplay, EmptyReferenceAndDescriptorZeroUntouched) {
    const test_support::display_env env(std::nullopt);
    const int saved = ::dup(0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    struct stat before {};
    ASSERT_EQ(::fstat(0, &before), 0);

    EXPECT_FALSE(kavu_linux::alloc_clipboard_driver());
    kavu_linux::empty_local_clipboard();

    struct stat after {};
    EXPECT_EQ(::fstat(0, &after), 0) << "descriptor 0 was closed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
