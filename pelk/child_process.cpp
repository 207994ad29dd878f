/*
 * Starts programs with fork and execve. An exec_plan builds argv, the environment, the PATH
 * candidates and the directory change in the parent, so that between fork and exec the child only
 * closes descriptors, moves its pipe ends onto its standard streams and runs the plan.
 * child_process keeps the pid and the parent's pipe ends; done, wait, kill and the destructor reap
 * the child and set exit_code_, behind an optional rec_mutex. Output given to a sink is read by a
 * reader_task on a scheduler. system forks without pipes and either polls waitpid against a
 * deadline or double-forks when detached.
 */
#include "pelk/child_process.h"

#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/fs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace pelk {

namespace {

// Everything the child needs, built before fork: after fork in a threaded
// process the child may only make async-signal-safe calls.
struct exec_plan {
    std::vector<std::string> arg_store;
    // Pointers into arg_store plus a null terminator. They stay valid only while arg_store is not
    // changed again, which is why set_args rebuilds both together.
    std::vector<char*> argv;
    std::vector<std::string> env_store;
    std::vector<char*> envp;  // empty: the inherited environment
    // Files to try in order, as execvp would (PATH searched in the parent).
    std::vector<std::string> candidates;
    // For a file that is not an executable format: /bin/sh <file> args...
    std::vector<char*> sh_argv;
    std::string chdir_target;
    bool do_chdir = false;

    // A first without a slash is searched along PATH, read here in the parent. Example: PATH
    // "/usr/bin::/bin" with first "ls" gives /usr/bin/ls, ./ls and /bin/ls, because an empty entry
    // means the current directory. An empty first gives no candidates at all.
    void set_args(const std::string& first, const std::vector<std::string>& args) {
        arg_store.clear();
        arg_store.push_back(first);
        arg_store.insert(arg_store.end(), args.begin(), args.end());
        argv.clear();
        for (std::string& a : arg_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        sh_argv.clear();
        sh_argv.push_back(const_cast<char*>("/bin/sh"));
        sh_argv.push_back(nullptr);  // the candidate, filled in the child
        for (size_t i = 1; i < arg_store.size(); ++i) sh_argv.push_back(arg_store[i].data());
        sh_argv.push_back(nullptr);

        candidates.clear();
        if (first.find('/') != std::string::npos) {
            candidates.push_back(first);
        } else if (!first.empty()) {
            const char* path = std::getenv("PATH");
            const std::string search = path ? path : "/bin:/usr/bin";
            size_t start = 0;
            while (start <= search.size()) {
                size_t end = search.find(':', start);
                if (end == std::string::npos) end = search.size();
                const std::string dir = search.substr(start, end - start);
                candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + first);
                start = end + 1;
            }
        }
    }

    // An empty given list leaves envp empty, which exec reads as inheriting environ. Otherwise the
    // given entries come first, so they win, and so does the first of any repeated name: given
    // {"A=1","A=2"} with inherited A=0 and B=3 yields A=1 and B=3.
    void set_environment(const std::vector<std::string>& given) {
        env_store.clear();
        envp.clear();
        if (given.empty()) return;
        std::set<std::string> taken;
        auto add = [&](const std::string& entry) {
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) return;
            if (taken.insert(entry.substr(0, eq)).second) env_store.push_back(entry);
        };
        for (const std::string& e : given) add(e);
        for (char** e = environ; e && *e; ++e) add(*e);
        for (std::string& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    // Child side only.
    [[noreturn]] void exec() {
        char** env = envp.empty() ? environ : envp.data();
        // execve returns only on failure. ENOEXEC means the file is not a binary format, so it is
        // run as a /bin/sh script; any other failure moves on to the next candidate. When every
        // candidate fails, the child kills itself and the parent sees -9.
        for (std::string& c : candidates) {
            ::execve(c.c_str(), argv.data(), env);
            if (errno == ENOEXEC) {
                sh_argv[1] = c.data();
                ::execve("/bin/sh", sh_argv.data(), env);
            }
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(127);
    }
};

} // namespace

// One call where the kernel has close_range; the loop, bounded by the
// table's size, only where the call is refused (missing, or denied by a
// filter: nothing of ours may reach the child either way).
void close_descriptors(const int* keep, size_t count, int dtable) {
    unsigned low = 0;
    // close_range(from, to, 0) closes the whole span at once. Only when it fails does the loop
    // close descriptors one by one, up to dtable - 1, or only descriptor 0 when dtable is not
    // positive.
    auto close_span = [dtable](unsigned from, unsigned to) {
        if (from > to) return;
        if (::close_range(from, to, 0) == 0) return;
        const unsigned last = std::min<unsigned>(to, dtable > 0 ? static_cast<unsigned>(dtable - 1) : 0);
        for (unsigned fd = from; fd <= last; ++fd) ::close(static_cast<int>(fd));
    };
    // Closes the gaps between kept descriptors, so keep must be ascending. Example: keep {-1, 1,
    // 5} closes 0, then 2 to 4, then 6 upward; a repeated entry leaves low unchanged.
    for (size_t i = 0; i < count; ++i) {
        if (keep[i] < 0) continue;
        const auto k = static_cast<unsigned>(keep[i]);
        if (k > low) close_span(low, k - 1);
        if (k + 1 > low) low = k + 1;
    }
    close_span(low, ~0u);
}

namespace {

// Child side only: a descriptor at 0 to 2 would be overwritten by dup2.
int move_above_stdio(int fd) {
    // F_DUPFD gives the lowest free descriptor of 3 or more. The low original is not in keep, so
    // close_descriptors closes it.
    if (fd < 0 || fd > 2) return fd;
    return ::fcntl(fd, F_DUPFD, 3);
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int64_t now_seconds() { return tick_ms() / 1000; }

// Polling waits: short first steps so quick programs are seen at once,
// then every 100 ms.
class poll_pause {
public:
    void sleep() {
        // nanosleep writes the unslept remainder back into ts, so an interrupted sleep resumes for
        // only that remainder. The steps run 1, 2, 4, up to 64, then 100 ms.
        timespec ts{0, static_cast<long>(step_ms_) * 1000000};
        while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
        }
        step_ms_ = std::min(step_ms_ * 2, 100);
    }

private:
    int step_ms_ = 1;
};

pid_t wait_blocking(pid_t pid, int* status) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Owns one pipe read end and a sink. run reads until end of file or a read error and swallows sink
// exceptions, so a throwing sink only ends the reading. release closes the descriptor and deletes
// the task, and the sink with it.
struct reader_task {
    int32_t pid;
    int fd;
    std::unique_ptr<child_process::output_sink> sink;

    static void run(void* p) {
        auto* t = static_cast<reader_task*>(p);
        try {
            t->sink->started(t->pid);
            char buffer[8192];
            for (;;) {
                const ssize_t n = ::read(t->fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                t->sink->data(buffer, static_cast<size_t>(n));
            }
        } catch (...) {
        }
    }

    static void release(void* p) {
        auto* t = static_cast<reader_task*>(p);
        ::close(t->fd);
        delete t;
    }

    static void post(const scheduler& s, int32_t pid, int fd, std::unique_ptr<child_process::output_sink> sink) {
        auto* t = new reader_task{pid, fd, std::move(sink)};
        s.post(task_callback{&reader_task::run, &reader_task::release, t});
    }
};

class maybe_lock {
public:
    explicit maybe_lock(rec_mutex* m) : m_(m) {
        if (m_) m_->lock();
    }
    maybe_lock(const maybe_lock&) = delete;
    maybe_lock& operator=(const maybe_lock&) = delete;
    ~maybe_lock() {
        if (m_) m_->unlock();
    }

private:
    rec_mutex* m_;
};

} // namespace

child_process::child_process(const std::string& program, const std::vector<std::string>& args) {
    options opts;
    init_(program, {}, args, opts);
}

child_process::child_process(const std::string& program, const std::vector<std::string>& environment,
                             const std::vector<std::string>& args, options opts) {
    init_(program, environment, args, opts);
}

void child_process::init_(const std::string& program, const std::vector<std::string>& environment,
                          const std::vector<std::string>& args, options& opts) {
    if ((opts.output && !opts.output_scheduler) || (opts.error && !opts.error_scheduler)) throw error_in("init_");
    exit_code_ = -1;
    if (opts.thread_safe) mutex_ = std::make_unique<rec_mutex>();

    exec_plan plan;
    std::string first = program;
    if (opts.working_dir) {
        first = expand_filename(program);
        plan.chdir_target = *opts.working_dir;
        plan.do_chdir = true;
    } else if (opts.chdir_to_program_dir) {
        first = "./" + get_file_name(program);
        plan.chdir_target = get_dir_name(program);
        plan.do_chdir = true;
    }
    plan.set_args(first, args);
    plan.set_environment(environment);
    // Kept descriptors plus room for the three pipe ends the child adds.
    std::vector<int> keep;
    if (opts.keep_fds) keep.assign(opts.keep_fds->begin(), opts.keep_fds->end());
    const size_t keep_given = keep.size();
    // The three extra slots stay -1 until the child fills them, and close_descriptors skips
    // negative entries.
    keep.resize(keep_given + 3, -1);
    const int dtable = get_dtable_size();

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // Close-on-exec, so other threads' children do not inherit them.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        (opts.error && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        // errno is captured into the exception before close_all, whose close calls could change
        // it.
        exception e = errno_error("init_", "pipe");
        close_all();
        mutex_.reset();
        throw e;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        exception e = errno_error("init_", "fork");
        close_all();
        mutex_.reset();
        throw e;
    }

    if (pid == 0) {
        int in_r = move_above_stdio(in_pipe[0]);
        int out_w = move_above_stdio(out_pipe[1]);
        // Without an error sink there is no err_pipe, and 2 stands for the inherited standard
        // error, which is left as it is.
        int err_w = opts.error ? move_above_stdio(err_pipe[1]) : 2;
        keep[keep_given] = in_r;
        keep[keep_given + 1] = out_w;
        keep[keep_given + 2] = err_w;
        // Insertion sort in place, because the child must not allocate and close_descriptors needs
        // keep ascending. The kept set is already sorted, but the three pipe ends are not.
        for (size_t i = 1; i < keep.size(); ++i)
            for (size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
        close_descriptors(keep.data(), keep.size(), dtable);
        // Kept descriptors are inherited even when they were close-on-exec.
        if (opts.keep_fds)
            for (int fd : *opts.keep_fds) ::fcntl(fd, F_SETFD, 0);
        // dup2 leaves the new descriptor without close-on-exec, so the pipe ends survive exec as
        // 0, 1 and 2 despite O_CLOEXEC on the originals.
        if (in_r != 0) {
            ::dup2(in_r, 0);
            ::close(in_r);
        }
        if (out_w != 1) {
            ::dup2(out_w, 1);
            ::close(out_w);
        }
        if (err_w != 2) {
            ::dup2(err_w, 2);
            ::close(err_w);
        }
        // A failed chdir ends the child by SIGKILL, which the parent reports as exit code -9.
        if (plan.do_chdir && ::chdir(plan.chdir_target.c_str()) != 0) {
            ::kill(::getpid(), SIGKILL);
            ::_exit(127);
        }
        if (opts.parent_death_signal != 0) ::prctl(PR_SET_PDEATHSIG, opts.parent_death_signal, 0, 0, 0);
        if (opts.own_group) (void)::setpgid(0, 0);
        plan.exec();
    }

    // Set on both sides: kill may come before the child has run.
    if (opts.own_group) (void)::setpgid(pid, pid);
    own_group_ = opts.own_group;
    pid_ = pid;
    // exchange moves each parent-side end into the object and leaves -1 behind, so close_all below
    // does not close it.
    stdin_fd_ = std::exchange(in_pipe[1], -1);
    stdout_fd_ = std::exchange(out_pipe[0], -1);
    // The sink's reader takes over the stdout end, so stdout_fd_ is -1 afterwards and read()
    // throws.
    if (opts.output) {
        reader_task::post(opts.output_scheduler, pid, std::exchange(stdout_fd_, -1), std::move(opts.output));
    }
    if (opts.error) {
        reader_task::post(opts.error_scheduler, pid, std::exchange(err_pipe[0], -1), std::move(opts.error));
    }
    // Closes the child's ends in the parent. Otherwise the parent would still hold a write end of
    // each output pipe, and its readers would never see end of file.
    close_all();
}

child_process::~child_process() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    try {
        kill(-9);
    } catch (...) {
    }
}

int32_t child_process::get_pid() const {
    maybe_lock lock(mutex_.get());
    return pid_;
}

int32_t child_process::exit_code() const {
    maybe_lock lock(mutex_.get());
    return exit_code_;
}

bool child_process::done() {
    maybe_lock lock(mutex_.get());
    if (pid_ == -1) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r == -1 && errno == EINTR);
    if (r < 0) throw error_in("done");
    if (r == 0) return false;
    // Example: exit(3) stores 3, and a child ended by SIGTERM stores -15. Any other status leaves
    // the child counted as running.
    if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_code_ = -WTERMSIG(status);
    } else {
        return false;
    }
    pid_ = -1;
    return true;
}

bool child_process::wait(int64_t seconds, int32_t* exit_code) {
    // The deadline is in whole seconds: wait(0) started at tick 1500 ms has deadline 1 and keeps
    // polling until tick 2000. A negative seconds skips the loop, so only an already reaped child
    // gives true.
    const int64_t deadline = now_seconds() + seconds;
    poll_pause pause;
    while (now_seconds() <= deadline && !done()) pause.sleep();
    maybe_lock lock(mutex_.get());
    if (pid_ != -1) return false;
    if (exit_code) *exit_code = exit_code_;
    return true;
}

bool child_process::read(append_fn append, void* context, int64_t seconds) {
    if (stdout_fd_ < 0) throw error_in("read");
    // readable includes POLLHUP, so a child that closes its output in time is not killed. With
    // seconds of 0 or less the read blocks.
    if (seconds > 0) {
        bool readable = false;
        bool error = false;
        wait_for_event(stdout_fd_, &readable, nullptr, &error, seconds);
        if (!readable && !error) {
            kill(-9);
            throw error_in("read");
        }
    }
    ssize_t n;
    do {
        n = ::read(stdout_fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw error_in("read");
    if (n == 0) return false;
    if (append) append(context, buffer_, static_cast<size_t>(n));
    return true;
}

void child_process::kill(int32_t exit_code) {
    maybe_lock lock(mutex_.get());
    kill_locked(exit_code);
}

void child_process::kill_locked(int32_t exit_code) {
    // The child is killed and reaped at once, and exit_code_ takes the given value rather than the
    // signal number: kill(-9) stores -9.
    if (pid_ == -1) return;
    // The group outlives its leader once reaped: ended first.
    if (own_group_) (void)::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait_blocking(pid_, &status);
    pid_ = -1;
    exit_code_ = exit_code;
}

void child_process::close_stdin() { close_fd(stdin_fd_); }
void child_process::close_stdout() { close_fd(stdout_fd_); }

int32_t system(const std::string& program, const std::vector<std::string>& args, int64_t seconds) {
    const bool detached = seconds == -1;
    // Example: seconds 0 started at tick 4200 ms gives deadline 4, so the program runs until tick
    // 5000 before it is killed.
    const int64_t deadline = now_seconds() + (detached ? 0 : seconds);
    exec_plan plan;
    plan.set_args(program, args);
    const int dtable = get_dtable_size();

    const pid_t pid = ::fork();
    if (pid < 0) throw error_in("system");
    if (pid == 0) {
        const int stdio[3] = {0, 1, 2};
        close_descriptors(stdio, 3, dtable);
        if (detached) {
            ::setsid();
            const pid_t grandchild = ::fork();
            // The middle process ends at once, so the program is nobody's child.
            if (grandchild != 0) {
                ::kill(::getpid(), SIGKILL);
                ::_exit(127);
            }
        }
        plan.exec();
    }

    int status = 0;
    poll_pause pause;
    if (detached) {
        // Reaps only the middle process, which ends at once; the result is 0 whatever the program
        // does.
        wait_blocking(pid, &status);
        return 0;
    }
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw error_in("system");
        }
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return -WTERMSIG(status);
        } else if (now_seconds() > deadline) {
            ::kill(pid, SIGKILL);
            wait_blocking(pid, &status);
            throw error_in("system");
        }
        pause.sleep();
    }
}

void wait_for_event(int fd, bool* readable, bool* writable, bool* error, int64_t seconds) {
    pollfd p{fd, 0, 0};
    if (readable) p.events |= POLLIN;
    if (writable) p.events |= POLLOUT;
    const bool forever = seconds < 0;
    const int64_t deadline = tick_ms() + seconds * 1000;
    int r;
    for (;;) {
        // The remaining time is recomputed after each interrupted poll, so a signal does not
        // restart the full wait: seconds 3 interrupted at 1 s resumes with about 2000 ms.
        const int64_t left = forever ? -1 : std::max<int64_t>(0, deadline - tick_ms());
        r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 2147483647)));
        if (r >= 0) break;
        if (errno != EINTR) throw errno_error("wait_for_event", "poll");
    }
    if (readable) *readable = r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
    if (writable) *writable = r > 0 && (p.revents & POLLOUT) != 0;
    if (error) *error = r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0;
}

// The size of the descriptor table, which bounds the one-by-one fallback in close_descriptors.
int get_dtable_size() { return ::getdtablesize(); }

} // namespace pelk
