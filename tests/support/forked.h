#pragma once
// Runs a function in a forked child, for process-wide once-only state and
// for code that ends its process. The child starts as the product's runtime
// starts a process: SIGPIPE ignored, so that a write to a peer that went
// fails with EPIPE instead of ending the child. A test of a start-up that
// makes that set-up itself puts SIGPIPE back to its default first.

#include "pelk/process_control.h"

#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The raw wait status; the child exits with the function's result (99 when it throws).
inline int run_forked(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        pelk::ignore_sigpipe();
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

// Runs the checks in a child; what they wrote to the stream comes back, with
// a note when the child did not end normally. "" means every check held.
inline std::string failures_in_child(const std::function<void(std::ostringstream& failures)>& checks) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        pelk::ignore_sigpipe();
        ::close(fds[0]);
        std::ostringstream failures;
        try {
            checks(failures);
        } catch (const std::exception& e) {
            failures << "exception: " << e.what();
        } catch (...) {
            failures << "exception";
        }
        const std::string text = failures.str();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " child did not end normally";
    return text;
}

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

} // namespace test_support

// Inside failures_in_child's checks: notes a mismatch on the stream.
#define CHILD_CHECK_EQ(a, b)                                                                  \
    do {                                                                                     \
        const auto& va = (a);                                                                \
        const auto& vb = (b);                                                                \
        if (!(va == vb)) failures << #a << " is " << va << ", want " << vb << "\n";            \
    } while (0)
