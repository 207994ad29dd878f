// The process-wide X error handlers against a private X server, in a forked
// child each: they are installed once per process.
#include "KAVU/x_error_trap.h"

#include "tests/support/forked.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

int host_errors = 0;
int host_handler(Display*, XErrorEvent*) {
    ++host_errors;
    return 0;
}

constexpr Window no_such_window = 0x1FFFFFF0;

// The host's handler must be in place before ours is installed, which only a
// fresh process guarantees: the test runs itself again through exec.
constexpr const char* inner_display = "X_ERROR_TRAP_TEST_DISPLAY";

int own_errors_recorded_hosts_chained(const char* display) {
    XSetErrorHandler(&host_handler);
    const kavu::own_display own(kavu::open_own_display(display));
    Display* host = XOpenDisplay(display);
    if (!own || !host) return 1;

    XMapWindow(own.get(), no_such_window);
    const auto error = kavu::sync_x_error(own.get());
    if (!error || error->error_code != BadWindow || error->request_code != 8 /* MapWindow */) return 2;
    if (error->resource != no_such_window) return 3;
    if (kavu::sync_x_error(own.get())) return 4;  // taken once
    if (host_errors != 0) return 5;

    XMapWindow(host, no_such_window);
    XSync(host, False);
    if (host_errors != 1) return 6;
    XCloseDisplay(host);
    return 0;
}

TEST(XErrorTrap, OwnErrorsAreRecordedAndTheHostsGoToItsHandler) {
    if (const char* display = std::getenv(inner_display)) ::_exit(own_errors_recorded_hosts_chained(display));
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server;
    ASSERT_FALSE(server.display().empty());
    const int status = test_support::run_forked([&] {
        ::setenv(inner_display, server.display().c_str(), 1);
        ::execl("/proc/self/exe", "KAVU_tests", "--gtest_filter=XErrorTrap.OwnErrorsAreRecordedAndTheHostsGoToItsHandler",
                static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

TEST(XErrorTrap, LostOwnConnectionDoesNotEndTheProcess) {
    if (!test_support::xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    test_support::xvfb server;
    ASSERT_FALSE(server.display().empty());
    Display* own = nullptr;
    const int status = test_support::run_forked([&] {
        own = kavu::open_own_display(server.display().c_str());
        if (!own) return 1;
        // The server goes away under the connection: the child kills it.
        server.stop();
        for (int i = 0; i < 100 && !kavu::x_display_lost(own); ++i) {
            XNoOp(own);
            XSync(own, False);
            ::usleep(20000);
        }
        if (!kavu::x_display_lost(own)) return 2;
        // Xlib writes to the socket too when it found it writable just
        // before the server closed it: that write fails, the process stays.
        if (::write(ConnectionNumber(own), "x", 1) != -1 || errno != EPIPE) return 3;
        kavu::close_own_display(own);
        return 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

} // namespace
