#pragma once
// Running other programs: a child with pipes to its standard input and
// output, and running a program to completion or fully detached.

#include "pelk/executor.h"
#include "pelk/mutex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pelk {

// Exit codes: the exit status (0 to 255), minus the signal number that ended
// the child, or the value given to kill (callers give -9). A child that
// cannot change directory or exec ends by SIGKILL: -9.
class child_process {
public:
    // Receives a child's output on a scheduler thread; destroyed when the
    // output has ended and its reader is done.
    class output_sink {
    public:
        virtual ~output_sink() = default;
        virtual void data(const char* bytes, size_t length) = 0;
        virtual void started(int32_t pid) = 0;
    };

    struct options {
        bool chdir_to_program_dir = false;
        const std::string* working_dir = nullptr;
        const std::set<int32_t>* keep_fds = nullptr;
        int32_t parent_death_signal = 0;
        scheduler output_scheduler;
        std::unique_ptr<output_sink> output;  // handed over at start
        scheduler error_scheduler;
        std::unique_ptr<output_sink> error;   // handed over at start
        bool thread_safe = false;
        // The child leads a process group of its own, and kill ends the
        // whole group: what a script started goes with it.
        bool own_group = false;
    };

    using append_fn = void (*)(void* context, const char* data, size_t length);

    // Empty environment, no options.
    child_process(const std::string& program, const std::vector<std::string>& args);
    // Environment entries "NAME=value" override the inherited ones; the first
    // entry of a name wins; entries without "=" are dropped.
    child_process(const std::string& program, const std::vector<std::string>& environment,
                  const std::vector<std::string>& args, options opts);
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    // Closes the pipes, kills and reaps a child that still runs; never throws.
    ~child_process();

    int32_t get_pid() const;
    // Non-blocking: true once the child has ended (and been reaped).
    bool done();
    // Polls every 100 ms up to the time-out; does not kill on time-out.
    bool wait(int64_t seconds, int32_t* exit_code = nullptr);
    // One read of up to 8 KiB. False at end of output. With seconds above 0,
    // a child that writes nothing in time is killed (-9) and error_in("read") thrown.
    bool read(append_fn append, void* context, int64_t seconds);
    void kill(int32_t exit_code);
    void close_stdin();
    void close_stdout();

    int32_t exit_code() const;
    // The write end of the child's standard input; -1 once closed.
    int stdin_descriptor() const { return stdin_fd_; }
    // The read end of the child's standard output (to poll); -1 once closed
    // or handed to an output sink.
    int stdout_descriptor() const { return stdout_fd_; }

private:
    void init_(const std::string& program, const std::vector<std::string>& environment,
               const std::vector<std::string>& args, options& opts);
    void kill_locked(int32_t exit_code);

    std::unique_ptr<rec_mutex> mutex_;  // present with the thread-safe option
    int32_t pid_ = -1;                  // guarded by mutex_ when present
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    char buffer_[8192];
    int32_t exit_code_ = -1;  // guarded by mutex_ when present
    bool own_group_ = false;
};

// Runs the program to completion and returns its exit code; error_in("system")
// when it outlives the time-out (it is killed first). seconds = -1 starts it
// detached in its own session and returns 0 at once.
int32_t system(const std::string& program, const std::vector<std::string>& args, int64_t seconds);

// Polls one descriptor; readable covers end of stream (POLLHUP), error covers
// POLLERR and POLLNVAL. A time-out reports all false. Interrupted polls resume.
void wait_for_event(int fd, bool* readable, bool* writable, bool* error, int64_t seconds);

int get_dtable_size();

// For a child between fork and exec (async-signal-safe): closes every
// descriptor but those in keep (ascending; negative entries ignored).
// dtable, the table's size read before the fork, bounds the one-by-one
// fallback used only where close_range is refused.
void close_descriptors(const int* keep, size_t count, int dtable);

} // namespace pelk
