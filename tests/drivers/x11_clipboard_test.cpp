// The X11 clipboard against a private X server. The test plays the other
// program on a connection of its own: it owns CLIPBOARD and answers
// conversion requests, and it asks for the driver's selections.
#include "drivers/x11_clipboard.h"

#include "KAVU/x_error_trap.h"

#include "tests/support/selection_peer.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;
using test_support::selection_peer;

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

// Once the wait reports the text taken, the server names the driver as the
// owner of both selections and serves the text, with no further step.
TEST_F(X11Clipboard, TextIsOwnedWhenTheWaitReportsItTaken) {
    using handover = kavu::clipboard_driver::handover;
    for (const std::string text : {"first", "", "zweite \xC3\xA9"}) {
        driver_->set_text(text);
        ASSERT_EQ(driver_->await_text(std::chrono::steady_clock::now() + 5s, {}), handover::taken);
        const Window owner = peer_->owner(peer_->clipboard);
        EXPECT_NE(owner, None);
        EXPECT_EQ(peer_->owner(XA_PRIMARY), owner);
        EXPECT_EQ(peer_->ask(peer_->clipboard, "UTF8_STRING").bytes, text);
    }
}

// The loop cannot take the text while another client holds the server: the
// wait ends at its deadline or when cancelled, and reports the text taken
// once the server is let go.
TEST_F(X11Clipboard, WaitEndsAtItsDeadlineOrCancelWhileTheServerIsHeld) {
    using handover = kavu::clipboard_driver::handover;
    using clock = std::chrono::steady_clock;
    Display* holder = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(holder);
    XGrabServer(holder);
    XSync(holder, False);
    driver_->set_text("held");

    auto start = clock::now();
    EXPECT_EQ(driver_->await_text(start + 200ms, {}), handover::pending);
    EXPECT_GE(clock::now() - start, 200ms);
    EXPECT_LT(clock::now() - start, 1s);

    std::stop_source cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    start = clock::now();
    EXPECT_EQ(driver_->await_text(start + 10s, cancel.get_token()), handover::pending);
    EXPECT_LT(clock::now() - start, 1s);
    canceller.join();

    XUngrabServer(holder);
    XCloseDisplay(holder);
    EXPECT_EQ(driver_->await_text(clock::now() + 5s, {}), handover::taken);
    EXPECT_EQ(peer_->ask(peer_->clipboard, "UTF8_STRING").bytes, "held");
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
    // Nothing will take it: the wait says so at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver_->await_text(start + 10s, {}), kavu::clipboard_driver::handover::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    driver_.reset();
}

// Checked as soon as it returns: the loop has closed its display by then.
TEST_F(X11Clipboard, EmptyingTheLocalClipboardLeavesNoOwner) {
    peer_->copy("secret", selection_peer::answer::utf8);
    driver_.reset();
    kavu_linux::empty_local_clipboard();
    EXPECT_EQ(peer_->owner(peer_->clipboard), static_cast<Window>(None));
    EXPECT_EQ(peer_->owner(XA_PRIMARY), static_cast<Window>(None));
    EXPECT_EQ(peer_->top_level_windows(), windows_without_driver_);
}

// Letting go of the driver returns once its loop has closed the display, so
// a host may end right after: each release is checked at once, also when
// the loop still had a text to take.
TEST_F(X11Clipboard, ReleaseReturnsOnceTheLoopClosedItsDisplay) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        if (i % 2) driver_->set_text("text " + std::to_string(i));
        driver_.reset();
        EXPECT_EQ(peer_->top_level_windows(), windows_without_driver_);
        EXPECT_EQ(peer_->owner(peer_->clipboard), static_cast<Window>(None));
        driver_ = kavu_linux::alloc_clipboard_driver();
        ASSERT_TRUE(driver_);
    }
}

// While another client holds the server the loop cannot close: the release
// waits its bound, not for the server (the grab ends only after it
// returns), and the loop closes on its own once the server is let go.
TEST_F(X11Clipboard, ReleaseWaitsForAHeldServerOnlyItsBound) {
    Display* holder = XOpenDisplay(server_->display().c_str());
    ASSERT_TRUE(holder);
    XGrabServer(holder);
    XSync(holder, False);
    driver_->set_text("held");
    const auto start = std::chrono::steady_clock::now();
    driver_.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kavu::display_close_wait);
    XUngrabServer(holder);
    XCloseDisplay(holder);
    EXPECT_TRUE(peer_->pump_until([&] { return peer_->top_level_windows() == windows_without_driver_; }, 20s));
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
