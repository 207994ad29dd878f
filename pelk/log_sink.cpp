#include "pelk/log_sink.h"

#include "pelk/clock.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/init.h"
#include "pelk/logger.h"
#include "pelk/mutex.h"
#include "pelk/semaphore.h"
#include "pelk/strings.h"
#include "pelk/thread.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pelk {

namespace log_detail {

settings& log_settings() {
    static settings s;
    return s;
}

namespace {
bool escaped_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '`'; }
} // namespace

void escape_line(std::string& out, std::string_view line) {
    out.reserve(out.size() + line.size());
    for (char c : line) {
        if (escaped_byte(c)) {
            out += '`';
            append_hex_byte(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
}

std::string time_stamp(int64_t epoch_ms) {
    // UTC by arithmetic: gmtime would take the C library's time-zone lock,
    // which a concurrent tzset holds while it rewrites the zone.
    int64_t seconds = epoch_ms / 1000;
    if (epoch_ms % 1000 < 0) --seconds;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < INT32_MIN / 2 || year > INT32_MAX / 2) return "N";
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                                static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                                static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    if (n != 20) return "N";
    return std::string(text, 20);
}

collapse::output collapse::feed(std::string_view line, size_t prefix_length) {
    constexpr size_t repeat_tail = 17;  // " - %10u - " and the line feed
    if (have_last_ && line.size() == last_.size() && prefix_length == last_prefix_ &&
        line.size() >= prefix_length + repeat_tail &&
        line.substr(prefix_length) == std::string_view(last_).substr(prefix_length)) {
        ++repeats_;
        char count[32];
        std::snprintf(count, sizeof count, " - %10u - \n", repeats_);
        repeat_line_.assign(line.substr(0, prefix_length));
        repeat_line_ += count;
        // The second repeat on replaces the previous repeat line in place.
        return {repeat_line_, repeats_ == 1 ? 0 : prefix_length + repeat_tail};
    }
    // The base keeps a buffer of at least 64 KiB; an oversized one is dropped
    // when a normal line arrives.
    if (last_.capacity() > 65536 && line.size() <= 65536) std::string().swap(last_);
    if (last_.capacity() < 65536) last_.reserve(65536);
    last_.assign(line);
    last_prefix_ = prefix_length;
    have_last_ = true;
    repeats_ = 0;
    std::string().swap(repeat_line_);
    return {line, 0};
}

void collapse::reset() {
    have_last_ = false;
    last_.clear();
    repeats_ = 0;
    repeat_line_.clear();
}

void apply_size_cap(std::FILE* f, uint64_t position, uint64_t cap, bool at_line_start) {
    if (cap == 0 || position <= cap) return;
    // The tail is read through the open descriptor, the file that passed the
    // open's checks, not through the path, which may name another by now.
    if (std::fflush(f) != 0) return;
    const int fd = fileno(f);
    uint64_t keep = cap / 2;
    uint64_t from = position - keep;  // beyond keep, so reads stay ahead of writes
    std::vector<char> chunk(65536);
    if (at_line_start) {
        // From just past the line feed at or after from - 1; nothing when
        // the kept part holds none.
        uint64_t at = from - 1;
        for (bool found = false; !found && at < position;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), position - at));
            const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
            if (n <= 0) return;
            const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', static_cast<size_t>(n)));
            found = nl != nullptr;
            at += found ? static_cast<uint64_t>(nl - chunk.data()) : static_cast<uint64_t>(n);
        }
        from = std::min(at + 1, position);
        keep = position - from;
    }
    uint64_t copied = 0;
    while (copied < keep) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), keep - copied));
        const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(from + copied));
        if (n <= 0 || ::pwrite(fd, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(copied)) != n) break;
        copied += static_cast<uint64_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(copied)) != 0) {
        // Ignored: the next batch tries again.
    }
}

void rotate_files(const std::string& path, uint32_t count) {
    if (count == 0) return;
    auto name = [&](uint32_t i) { return path + "." + std::to_string(i); };
    uint32_t chain = 0;  // path.0 .. path.(chain-1) exist
    while (chain < count && file_exists(name(chain))) ++chain;
    if (chain == count) {
        // The oldest name and any further existing ones go.
        for (uint32_t i = count - 1; file_exists(name(i)); ++i) {
            try {
                delete_file(name(i));
            } catch (...) {
            }
        }
        --chain;
    }
    for (uint32_t i = chain; i > 0; --i) std::rename(name(i - 1).c_str(), name(i).c_str());
    std::rename(path.c_str(), name(0).c_str());
}

namespace {
std::atomic<log_flush_fn> flush_hook{nullptr};
}

void set_log_flush_hook(log_flush_fn hook) { flush_hook.store(hook, std::memory_order_release); }

} // namespace log_detail

namespace {

std::atomic<log_filter_fn> filter{nullptr};

// The log files' paths; written by the setters, read by the flusher. Never
// destroyed: the flusher's thread still runs while statics go at exit.
struct path_slot {
    std::mutex mutex;
    std::string path;   // guarded by mutex
    std::string users;  // guarded by mutex; the users' log
};
path_slot& log_path_slot() {
    static path_slot* const slot = new path_slot;
    return *slot;
}

std::string current_path(bool users) {
    path_slot& s = log_path_slot();
    std::lock_guard lock(s.mutex);
    return users ? s.users : s.path;
}

// The folder resolved, the name kept: a link planted at the file's own name
// must reach the writer, which refuses it, not be followed here. Throws when
// the folder cannot be expanded.
std::string resolved_log_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? get_current_dir() : (slash == 0 ? std::string("/") : path.substr(0, slash));
    std::string expanded = expand_filename(folder);
    if (expanded.empty() || expanded.back() != '/') expanded += '/';
    expanded += path.substr(slash == std::string::npos ? 0 : slash + 1);
    return expanded;
}

thread_local log_redirect* current_redirect = nullptr;

// The local writer: callers queue lines; its thread escapes, stamps,
// collapses and writes them, a batch per wake-up.
class log_dumper {
public:
    // The writer, created with its thread on first use; null while it is being
    // created on this thread or when its thread cannot start.
    static log_dumper* start();
    static log_dumper* existing() { return instance.load(std::memory_order_acquire); }

    void append(const char* line, size_t length, bool users);
    void flush();

private:
    class flusher final : public thread {
    public:
        explicit flusher(log_dumper& owner) : thread(true, "", 0), owner_(owner) {}

    protected:
        void run() override {
            for (;;) owner_.write_batch();
        }

    private:
        log_dumper& owner_;
    };

    struct entry {
        std::string line;
        bool users;  // for the users' log
    };
    // One log file of a batch: opened for the batch, capped after it.
    struct target {
        std::unique_ptr<file> out;
        log_detail::collapse* collapse;
    };

    void write_batch();
    void write_lines(const std::deque<entry>& lines);
    static std::unique_ptr<file> open_log(const std::string& path, unsigned options);

    static inline std::atomic<log_dumper*> instance{nullptr};

    rec_mutex mutex_;
    std::deque<entry> queue_;               // guarded by mutex_
    std::vector<semaphore*> waiters_;       // guarded by mutex_; told in order
    semaphore wake_{2147483647, 0};
    log_detail::collapse collapse_;         // flusher thread only
    log_detail::collapse users_collapse_;   // flusher thread only
};

log_dumper* log_dumper::start() {
    if (log_dumper* writer = instance.load(std::memory_order_acquire)) return writer;
    // A line logged while the writer is being made (the thread start's own
    // failure report) must not wait for it.
    static thread_local bool creating = false;
    if (creating) return nullptr;
    static std::mutex create_mutex;
    std::lock_guard lock(create_mutex);
    if (log_dumper* writer = instance.load(std::memory_order_acquire)) return writer;
    creating = true;
    auto writer = std::make_unique<log_dumper>();
    try {
        auto thread = std::make_unique<flusher>(*writer);
        thread->start();
        (void)thread.release();  // deletes itself when done (never)
    } catch (...) {
        creating = false;
        return nullptr;  // the next line tries again
    }
    creating = false;
    log_dumper* started = writer.release();  // lives until the process ends
    instance.store(started, std::memory_order_release);
    // The flusher has made its first pass before the first line is queued.
    started->flush();
    return started;
}

void log_dumper::append(const char* line, size_t length, bool users) {
    std::string copy;
    const int mode = log_detail::log_settings().pid_prefix_mode.load(std::memory_order_relaxed);
    char prefix[64];
    if (mode == 1) {
        copy.append(prefix, static_cast<size_t>(std::snprintf(prefix, sizeof prefix, "[%llu] ",
                                                               static_cast<unsigned long long>(::getpid()))));
    } else if (mode == 2) {
        copy.append(prefix, static_cast<size_t>(std::snprintf(
                                prefix, sizeof prefix, "[%llu:%llu] ", static_cast<unsigned long long>(::getpid()),
                                static_cast<unsigned long long>(::syscall(SYS_gettid)))));
    }
    copy.append(line, length);
    bool was_idle;
    {
        scoped_lock lock(mutex_);
        was_idle = queue_.empty() && waiters_.empty();
        queue_.push_back({std::move(copy), users});
    }
    if (was_idle) wake_.post();
}

void log_dumper::flush() {
    semaphore done(2147483647, 0);
    bool was_idle;
    {
        scoped_lock lock(mutex_);
        was_idle = queue_.empty() && waiters_.empty();
        waiters_.push_back(&done);
    }
    if (was_idle) wake_.post();
    done.wait();
    scoped_lock lock(mutex_);
}

std::unique_ptr<file> log_dumper::open_log(const std::string& path, unsigned options) {
    if (path.empty()) return nullptr;
    try {
        // The daemon logs as root at a fixed path in a shared folder.
        auto out = std::make_unique<file>(path, file::update_own, false, options);
        if (out->is_open()) return out;
    } catch (...) {
    }
    return nullptr;
}

void log_dumper::write_batch() {
    wake_.wait();
    size_t told;
    {
        std::deque<entry> lines;
        {
            scoped_lock lock(mutex_);
            lines.swap(queue_);
            told = waiters_.size();
        }
        write_lines(lines);
    }
    // Told once the batch's memory is given back: whoever flushed finds
    // nothing of its lines still held here.
    scoped_lock lock(mutex_);
    for (size_t i = 0; i < told; ++i) waiters_[i]->post();
    waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(told));
    // While they were listed, lines and flushes that came did not wake us.
    if (told != 0 && (!queue_.empty() || !waiters_.empty())) wake_.post();
}

void log_dumper::write_lines(const std::deque<entry>& lines) {
    auto& s = log_detail::log_settings();
    const std::string path = current_path(false);
    target main{open_log(path, 0), &collapse_};
    // The users' log is opened only for a batch that has lines for it;
    // without a path of its own they go to the main log.
    target users{nullptr, &users_collapse_};
    const std::string users_path = current_path(true);
    const bool users_apart = !users_path.empty();
    if (users_apart) {
        for (const auto& e : lines) {
            if (!e.users) continue;
            // Users must not read each other's lines.
            users.out = open_log(users_path, file::option_owner_only);
            break;
        }
    }
    std::string escaped;
    std::string composed;
    for (const auto& e : lines) {
        escaped.clear();
        log_detail::escape_line(escaped, e.line);
        target& to = e.users && users_apart ? users : main;
        std::string stamp;
        if (to.out || s.stderr_timestamps.load(std::memory_order_relaxed)) {
            try {
                stamp = log_detail::time_stamp(clock_ms());
            } catch (...) {
                stamp = "N";
            }
        }
        if (to.out) {
            composed.clear();
            composed += stamp;
            composed += ' ';
            composed += escaped;
            composed += '\n';
            const auto result = to.collapse->feed(composed, stamp.size());
            std::FILE* f = to.out->stream();
            if (std::fseek(f, -static_cast<long>(result.back_off), SEEK_END) == 0)
                (void)std::fwrite(result.bytes.data(), 1, result.bytes.size(), f);
        }
        if (s.stderr_echo.load(std::memory_order_relaxed)) {
            if (s.stderr_timestamps.load(std::memory_order_relaxed))
                std::fprintf(stderr, "%s %s\n", stamp.c_str(), escaped.c_str());
            else
                std::fprintf(stderr, "%s\n", escaped.c_str());
        }
    }
    if (main.out) {
        std::FILE* f = main.out->stream();
        std::fflush(f);
        const long position = std::ftell(f);
        const uint64_t cap = s.max_size.load(std::memory_order_relaxed);
        const uint64_t threshold = s.rotate_threshold.load(std::memory_order_relaxed);
        const uint32_t count = s.rotate_count.load(std::memory_order_relaxed);
        if (cap != 0) {
            if (position > 0) log_detail::apply_size_cap(f, static_cast<uint64_t>(position), cap);
        } else if (threshold != 0 && count != 0 && position >= 0 &&
                   static_cast<uint64_t>(position) >= threshold) {
            main.out.reset();
            log_detail::rotate_files(path, count);
            collapse_.reset();
        }
    }
    if (users.out) {
        std::FILE* f = users.out->stream();
        std::fflush(f);
        const long position = std::ftell(f);
        if (position > 0)
            log_detail::apply_size_cap(f, static_cast<uint64_t>(position),
                                       s.users_max_size.load(std::memory_order_relaxed), true);
    }
    for (target* t : {&main, &users}) {
        if (!t->out) continue;
        try {
            t->out->close();
        } catch (...) {
        }
    }
}

} // namespace

namespace {

void output_to(const char* line, size_t length, bool users) {
    if (auto f = filter.load(std::memory_order_acquire)) {
        if (f(line, length, 0, nullptr) == 0) return;
    }
    // A copy that logs through the host only keeps no writer and no file.
    log_dumper* writer = detail::host_services_required() ? nullptr : log_dumper::start();
    if (writer) {
        writer->append(line, length, users);
        return;
    }
    // Without a writer thread the line goes to standard error at once.
    if (log_detail::log_settings().stderr_echo.load(std::memory_order_relaxed)) {
        std::string escaped;
        log_detail::escape_line(escaped, std::string_view(line, length));
        std::fprintf(stderr, "%s\n", escaped.c_str());
    }
}

} // namespace

void log_output(const char* line, size_t length) {
    if (log_redirect* r = current_redirect) {
        // The function's own lines go on as usual, whatever it throws.
        struct restore {
            log_redirect* r;
            ~restore() { current_redirect = r; }
        } back{r};
        current_redirect = nullptr;
        try {
            r->function_(r->context_, std::string_view(line, length));
        } catch (...) {
        }
        return;
    }
    output_to(line, length, false);
}

void log_output_to(log_file file, const char* line, size_t length) {
    output_to(line, length, file == log_file::users);
}

log_redirect::log_redirect(function f, void* context) noexcept
    : function_(f), context_(context), outer_(current_redirect) {
    current_redirect = this;
}

log_redirect::~log_redirect() { current_redirect = outer_; }

size_t log_escaped_size(std::string_view text) {
    size_t n = text.size();
    for (char c : text) n += log_detail::escaped_byte(c) ? 2 : 0;
    return n;
}

size_t log_written_size(std::string_view line) {
    // Stamp and blank before the line, the line feed after it.
    return log_detail::stamp_length + 1 + log_escaped_size(line) + 1;
}

void set_log_filter(log_filter_fn f) { filter.store(f, std::memory_order_release); }

void log_flush() {
    if (auto hook = log_detail::flush_hook.load(std::memory_order_acquire)) {
        hook();
        return;
    }
    if (log_dumper* writer = log_dumper::existing()) writer->flush();
}

void log_set_path(const std::string& path) {
    try {
        std::string expanded = resolved_log_path(path);
        path_slot& slot = log_path_slot();
        std::lock_guard lock(slot.mutex);
        slot.path = std::move(expanded);
    } catch (...) {
        // The previous path stays.
    }
}

void log_set_users_path(const std::string& path) {
    try {
        std::string expanded = path.empty() ? std::string() : resolved_log_path(path);
        path_slot& slot = log_path_slot();
        std::lock_guard lock(slot.mutex);
        slot.users = std::move(expanded);
    } catch (...) {
        // The previous path stays.
    }
}

void log_set_max_size(uint64_t bytes) { log_detail::log_settings().max_size = bytes; }
void log_set_users_max_size(uint64_t bytes) { log_detail::log_settings().users_max_size = bytes; }
void log_set_stderr_echo(bool on) { log_detail::log_settings().stderr_echo = on; }
void log_set_stderr_timestamps(bool on) { log_detail::log_settings().stderr_timestamps = on; }

} // namespace pelk
