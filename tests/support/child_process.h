#pragma once
// A program run as our child with its output in a file; killed and reaped
// when the object goes if it is still running.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_support {

class child_process {
public:
    // stdout goes to out_path; stderr stays ours. Each of pass_fds becomes
    // the child's descriptor 3, 4, ... (pass close-on-exec descriptors above
    // those numbers, so the child gets only these).
    child_process(const std::vector<std::string>& args, const std::string& out_path,
                  const std::vector<int>& pass_fds = {}) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (size_t i = 0; i < pass_fds.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, pass_fds[i], 3 + static_cast<int>(i));
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code; -1 when it did not exit normally. usage, when given,
    // gets the resources the child and the children it waited for used.
    int wait(struct rusage* usage = nullptr) {
        if (pid_ <= 0) return status_;
        int status = 0;
        while (::wait4(pid_, &status, 0, usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace test_support
