#include "KAVU_daemon/version_probe.h"

#include "KAVU_daemon/agent_channel.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/pid_fd.h"
#include "KAVU_daemon/process_runner.h"
#include "pelk/clock.h"
#include "pelk/file.h"
#include "pelk/logger.h"
#include "pelk/process_control.h"
#include "pelk/thread_pool.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace daemon_impl {

namespace {

using std::chrono::steady_clock;

// How long a caller waits for the run under way, and how long a run may go
// on while callers wait for it: the 5 s read limit and as long again for the
// exit, with room to spare.
constexpr auto wait_limit = std::chrono::seconds(15);
constexpr auto wait_step = std::chrono::milliseconds(100);
// A run that failed is not tried again sooner for the same executable.
constexpr int64_t retry_failed_ms = 10000;

std::vector<std::string> own_arguments() {
    std::string all;
    try {
        all = pelk::read_file("/proc/self/cmdline");
    } catch (...) {
        return {};
    }
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// What tells one installed file from its replacement.
struct binary_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const binary_identity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

std::optional<binary_identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return binary_identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Ends the process when the answer names another version.
void act_on_answer(int code, const std::string& out) {
    if (code != 1 || out.find("version=") == std::string::npos) return;
    if (out.find("version=" + std::to_string(proxy_version)) != std::string::npos) return;
    static const pelk::logger lg("check");
    log_args(lg, "daemon changed on disk, version: %1% got: %2%", std::to_string(proxy_version), out);
    pelk::log_flush();
    pelk::kill_self(false);
}

// The one probe of the process: at most one run at a time, its outcome kept
// for the executable it ran.
class shared_probe {
public:
    static shared_probe& get() {
        static shared_probe* const probe = new shared_probe;
        return *probe;
    }

    // The outcome for the executable as it is now: empty when it passed, the
    // failure's text otherwise; nullopt when wanted said false first.
    std::optional<std::string> outcome(const std::vector<std::string>& command, const std::function<bool()>& wanted) {
        const auto give_up = steady_clock::now() + wait_limit;
        for (;;) {
            const std::optional<binary_identity> id = identity_of(command.front());
            // Nothing installed answers no other version (a start would only
            // fail).
            if (!id) return std::string();
            bool start = false;
            {
                const std::lock_guard lock(mutex_);
                if (known_ && known_->id == *id &&
                    (known_->failure.empty() || pelk::tick_ms() - known_->at_ms < retry_failed_ms))
                    return known_->failure;
                if (!running_) {
                    start = running_ = true;
                    killed_ = false;
                    run_until_ = steady_clock::now() + wait_limit;
                }
            }
            if (start) post_run(command, *id);
            {
                std::unique_lock lock(mutex_);
                done_.wait_for(lock, wait_step, [this] { return !running_; });
                if (running_ && steady_clock::now() > run_until_) stop_run(lock);
            }
            if (wanted && !wanted()) return std::nullopt;
            if (steady_clock::now() > give_up) throw pelk::exception("version probe timed out");
        }
    }

private:
    struct known_outcome {
        binary_identity id;
        std::string failure;
        int64_t at_ms;
    };

    // Collects one run; its process can be killed from any thread.
    class run_record final : public simple_proc {
    public:
        explicit run_record(shared_probe& owner) : owner_(owner) {}
        void started(int pid) override { owner_.attach(open_pidfd(pid)); }
        void output(const std::string& text) override { out += text; }
        void exited(int c) override { code = c; }

        std::string out;
        int code = -1;

    private:
        shared_probe& owner_;
    };

    struct job {
        shared_probe* owner;
        std::vector<std::string> command;
        binary_identity id;
        bool ran = false;
    };

    // The run marked as under way goes to a pool thread.
    void post_run(const std::vector<std::string>& command, const binary_identity& id) {
        auto* j = new job{this, command, id};
        try {
            pelk::scheduler_pool().post({[](void* a) {
                                             auto* jb = static_cast<job*>(a);
                                             jb->ran = true;
                                             jb->owner->run(*jb);
                                         },
                                         // A task dropped unrun leaves the way free for the next.
                                         [](void* a) {
                                             const std::unique_ptr<job> jb(static_cast<job*>(a));
                                             if (!jb->ran) jb->owner->finish(nullptr, {});
                                         },
                                         j});
        } catch (...) {
            delete j;
            finish(nullptr, {});
            throw;
        }
    }

    void stop_run(std::unique_lock<std::mutex>&) {
        killed_ = true;
        if (child_) signal_pidfd(child_->get(), SIGKILL);
    }

    void attach(int fd) {
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        child_ = std::make_shared<pid_fd>(fd);
        if (killed_) signal_pidfd(fd, SIGKILL);
    }

    void run(const job& j) {
        run_record record(*this);
        std::string failure;
        try {
            record.run(j.command.front(), std::vector<std::string>(j.command.begin() + 1, j.command.end()), 5);
        } catch (const pelk::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "error running";
        }
        bool killed = false;
        {
            std::lock_guard lock(mutex_);
            killed = killed_;
            child_.reset();
        }
        if (killed) failure = "version probe timed out";
        if (failure.empty()) act_on_answer(record.code, record.out);
        // The answer holds for the file that ran only when nothing replaced
        // it meanwhile.
        const std::optional<binary_identity> after = identity_of(j.command.front());
        finish(after && *after == j.id ? &j.id : nullptr, failure);
    }

    // The run is over; its outcome holds for id when given.
    void finish(const binary_identity* id, const std::string& failure) {
        std::lock_guard lock(mutex_);
        if (id) known_ = known_outcome{*id, failure, pelk::tick_ms()};
        running_ = false;
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<known_outcome> known_;     // guarded by mutex_
    bool running_ = false;                   // guarded by mutex_
    bool killed_ = false;                    // guarded by mutex_
    steady_clock::time_point run_until_;     // guarded by mutex_
    std::shared_ptr<pid_fd> child_;          // guarded by mutex_
};

} // namespace

bool print_proxy_version(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "--service-agent" || args[1] != "--proxy-version") return false;
    std::printf("version=%s\n", std::to_string(proxy_version).c_str());
    std::fflush(stdout);
    return true;
}

bool print_proxy_version() { return print_proxy_version(own_arguments()); }

bool check_proxy_version(const std::function<bool()>& wanted) {
    const std::vector<std::string> command =
        daemon_service::installation::get().daemon_command({"--service-agent", "--proxy-version"}, true);
    const std::optional<std::string> failure = shared_probe::get().outcome(command, wanted);
    if (!failure) return false;
    if (!failure->empty()) throw pelk::exception(*failure);
    return true;
}

void check_proxy_version() { (void)check_proxy_version({}); }

} // namespace daemon_impl
