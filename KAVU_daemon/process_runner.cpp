/*
 * Runs child programs for the daemon. run_process packs its inputs into a heap job and posts it to
 * the scheduler pool. There, run_body spawns the child, streams its output to the callback and
 * waits for its exit, while the returned runner_ctrl lets any thread terminate it. The control
 * holds the child only between attach and detach, and its terminated flag covers the time before
 * the child exists. simple_proc does the same work synchronously on the caller's thread, through
 * subclass hooks.
 */
#include "KAVU_daemon/process_runner.h"

#include "KAVU_daemon/os_fs.h"
#include "pelk/child_process.h"
#include "pelk/exception.h"
#include "pelk/mutex.h"
#include "pelk/thread_pool.h"

#include <csignal>
#include <functional>
#include <memory>
#include <utility>

namespace daemon_impl {

namespace {

void append_text(void* context, const char* data, size_t length) {
    static_cast<std::string*>(context)->append(data, length);
}

template <typename F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

class runner_ctrl final : public runner::proc_ctrl {
public:
    // The child is taken out under the lock and killed after it is released, so the kill never
    // runs while the lock is held. A second call finds no child.
    void terminate() override {
        std::shared_ptr<pelk::child_process> child;
        {
            pelk::scoped_lock lock(mutex_);
            terminated_ = true;
            child = std::move(child_);
        }
        if (child) child->kill(0);
    }

    bool terminated() {
        pelk::scoped_lock lock(mutex_);
        return terminated_;
    }

    // False when terminated meanwhile: the caller kills the child.
    bool attach(const std::shared_ptr<pelk::child_process>& child) {
        pelk::scoped_lock lock(mutex_);
        if (terminated_) return false;
        child_ = child;
        return true;
    }

    void detach() {
        pelk::scoped_lock lock(mutex_);
        child_.reset();
    }

private:
    pelk::rec_mutex mutex_;
    std::shared_ptr<pelk::child_process> child_;  // guarded by mutex_
    bool terminated_ = false;                     // guarded by mutex_
};

// The exit code as reported: a kill of our own (-9) counts as 0.
int32_t reported(int32_t code) { return code == -9 ? 0 : code; }

void run_body(const pelk::refc_obj<os_proc_cb>& cb, const pelk::refc_obj<runner_ctrl>& ctrl,
              const std::string& program, const std::vector<std::string>& args, const std::string& session_id) {
    if (!is_executable_file(program)) throw pelk::exception("executable not found");
    // A callback that cannot pass the start on refuses it: the run ends with its failure.
    cb->starting();
    // A terminate before this check keeps the child from being spawned at all.
    if (ctrl->terminated()) throw pelk::exception("process already stopped");
    pelk::child_process::options opts;
    opts.parent_death_signal = SIGKILL;  // the child dies with the daemon
    opts.thread_safe = true;
    auto child = std::make_shared<pelk::child_process>(program, std::vector<std::string>{}, args, std::move(opts));
    if (!session_id.empty()) guarded([&] { cb->session(session_id); });
    const int32_t pid = child->get_pid();
    guarded([&] { cb->started(static_cast<uint64_t>(pid)); });
    child->close_stdin();
    // A terminate that lands after the check above but before attach finds no child to kill, so
    // the kill happens here instead.
    if (!ctrl->attach(child)) child->kill(0);
    // On any way out the control lets go, and the last handle reaps the child.
    struct detach_at_exit {
        runner_ctrl& c;
        ~detach_at_exit() { c.detach(); }
    } detach_guard{*ctrl};
    std::string chunk;
    while (child->read(&append_text, &chunk, 0)) {
        if (!chunk.empty()) guarded([&] { cb->output(chunk); });
        // Each chunk is cleared after it is handed over, so the callback sees only new output.
        chunk.clear();
    }
    // The end of output is not the end of the program: wait for its exit,
    // still open to terminate.
    int32_t code = 0;
    // Each wait covers up to 3600 s and repeats until the child has exited, so code always ends up
    // with its real status.
    while (!child->wait(3600, &code)) {
    }
    code = reported(code);
    guarded([&] { cb->stopped(code); });
}

} // namespace

pelk::refc_obj<runner::proc_ctrl> run_process(pelk::refc_obj<os_proc_cb> cb, const std::string& program,
                                              const std::vector<std::string>& args, const std::string& session_id) {
    pelk::refc_obj<runner_ctrl> ctrl(new runner_ctrl);
    // The job owns copies of everything the pool thread needs; release frees it once the pool is
    // done with the task.
    struct job {
        pelk::refc_obj<os_proc_cb> cb;
        pelk::refc_obj<runner_ctrl> ctrl;
        std::string program;
        std::vector<std::string> args;
        std::string session_id;
    };
    auto* j = new job{std::move(cb), ctrl, program, args, session_id};
    pelk::task_callback task;
    task.argument = j;
    task.run = [](void* argument) {
        auto* jb = static_cast<job*>(argument);
        std::string failure;
        try {
            run_body(jb->cb, jb->ctrl, jb->program, jb->args, jb->session_id);
        } catch (const pelk::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "error running";
        }
        // failure stays empty when run_body returned normally, so this one call is both the final
        // event and the error report.
        guarded([&] { jb->cb->error(failure.c_str()); });
    };
    task.release = [](void* argument) { delete static_cast<job*>(argument); };
    pelk::scheduler_pool().post(task);
    return ctrl;
}

int simple_proc::run(const std::string& program, const std::vector<std::string>& args, int timeout_s) {
    // Unlike run_process there is no control and no parent-death signal. The child gets default
    // options, and the caller's thread blocks until output ends and the wait returns.
    pelk::child_process child(program, std::vector<std::string>{}, args, pelk::child_process::options{});
    started(child.get_pid());
    child.close_stdin();
    std::string chunk;
    while (child.read(&append_text, &chunk, timeout_s)) {
        if (!chunk.empty()) output(chunk);
        chunk.clear();
    }
    int32_t code = -1;
    // code starts at -1 and is set back to -1 when the wait does not see an exit, so only a real
    // exit status is returned.
    if (!child.wait(timeout_s > 0 ? timeout_s : 0, &code)) code = -1;
    exited(code);
    return code;
}

} // namespace daemon_impl
