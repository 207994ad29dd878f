#pragma once
// Runs a function in a forked child, for process-wide once-only state and
// for code that ends its process.

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The raw wait status; the child exits with the function's result (99 when it throws).
inline int run_forked(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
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

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

} // namespace test_support
