#pragma once
// A private X server (Xvfb picks a free display itself with -displayfd),
// run as our child and stopped when the object goes, and a client that draws
// onto its root window. Without gtest, for programs other than tests too;
// tests include xvfb.h.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_support {

// An X server run as our child: it picks a free display itself and writes
// its number (-displayfd) once it accepts connections; stopped when the
// object goes.
class x_server_process {
public:
    x_server_process(const x_server_process&) = delete;
    x_server_process& operator=(const x_server_process&) = delete;
    ~x_server_process() { stop(); }

    // Ends the server now, as a crash of the X server would.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Empty when the server did not start (for example, it is not installed).
    const std::string& display() const { return display_; }

    static bool on_path(const std::string& program) {
        const char* path = std::getenv("PATH");
        std::string rest = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= rest.size()) {
            const size_t end = rest.find(':', start);
            const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return false;
    }

protected:
    x_server_process() = default;

    // args follow the program's name; host_display, when not empty, is the
    // child's DISPLAY (the server a nested server shows its screen on).
    void start(const std::string& program, const std::vector<std::string>& server_args,
               const std::string& host_display = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // -noreset: the server keeps its state (a loaded layout) when its last
        // client goes.
        std::vector<std::string> args = {program, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                         "-noreset"};
        args.insert(args.end(), server_args.begin(), server_args.end());
        // Built before fork: no allocation in the child.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (host_display.empty() || std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
        if (!host_display.empty()) env.push_back("DISPLAY=" + host_display);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // A test that dies must not leave its server running (and holding
            // the test's output open).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execvpe(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&p, 1, 20000) == 1) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

class xvfb_server : public x_server_process {
public:
    // screens: one "WxHxD" per screen; extra: further server arguments, for
    // example {"+extension", "RECORD"}.
    explicit xvfb_server(std::vector<std::string> screens = {"320x240x24"}, std::vector<std::string> extra = {}) {
        std::vector<std::string> args;
        for (size_t i = 0; i < screens.size(); ++i) {
            args.push_back("-screen");
            args.push_back(std::to_string(i));
            args.push_back(screens[i]);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        start("Xvfb", args);
    }

    static bool installed() { return on_path("Xvfb"); }
};

// Draws 32-bit pixels (0x00RRGGBB) onto screen 0's root window from a
// connection of its own; nothing covers the root on a bare Xvfb.
class root_painter {
public:
    explicit root_painter(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (d_) gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    }
    root_painter(const root_painter&) = delete;
    root_painter& operator=(const root_painter&) = delete;
    ~root_painter() {
        if (gc_) XFreeGC(d_, gc_);
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return gc_ != nullptr; }

    // w x h pixels from rows of stride_pixels, at (x, y); returns once the
    // server has drawn them.
    void put(int x, int y, int w, int h, const uint32_t* pixels, int stride_pixels) {
        XImage* image = XCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                                     static_cast<unsigned>(w), static_cast<unsigned>(h), 32, stride_pixels * 4);
        if (!image) return;
        XPutImage(d_, DefaultRootWindow(d_), gc_, image, 0, 0, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
        image->data = nullptr;  // ours, not Xlib's
        XDestroyImage(image);
        XSync(d_, False);
    }
    void fill(int x, int y, int w, int h, uint32_t colour) {
        std::vector<uint32_t> block(static_cast<size_t>(w) * static_cast<size_t>(h), colour);
        put(x, y, w, h, block.data(), w);
    }
    Display* display() const { return d_; }

private:
    Display* d_ = nullptr;
    GC gc_ = nullptr;
};

} // namespace test_support
