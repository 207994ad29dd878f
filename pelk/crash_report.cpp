/*
 * Prepares crash reporting while the process is healthy and writes a plain-text record from a
 * signal handler. setup_crash_handler maps one block holding guard pages, a crash_state with
 * pre-built report text and an alternate signal stack, then registers install_crash_signals as the
 * crash report hook. That call rebuilds the text with the agent and installs on_crash_signal for
 * the fatal signals. The handler restores the previous actions, then either aborts for a core dump
 * or appends a record to the report file and exits with status 1.
 */
#include "pelk/crash_report.h"

#include "pelk/fs.h"
#include "pelk/os_info.h"
#include "pelk/process_control.h"
#include "pelk/sys_helpers.h"
#include "pelk/user_agent.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

namespace pelk {

// Text filled in ahead of a crash so the handler only copies it out; the arrays start zeroed in
// the mapped block.
struct crash_state {
    char id[64];
    char path[1024];
    char exe_path[1024];
    char exe_name[128];
    char header[4096];
    uint64_t spare[2];
};

namespace {

constexpr size_t guard_size = 4096;
constexpr size_t stack_size = 262144;
// The state rounded up to whole pages: its fields total 6352 bytes, so state_room is 8192 and
// block_size is 4096 + 8192 + 262144 + 4096 = 278528.
constexpr size_t state_room = (sizeof(crash_state) + guard_size - 1) / guard_size * guard_size;
// guard page, state, alternate stack, guard page; each piece page-aligned so
// both guards can be protected.
constexpr size_t block_size = guard_size + state_room + stack_size + guard_size;
// A report file already larger than this is truncated before the next record is written.
constexpr size_t max_report_size = 262144;
constexpr int max_frames = 256;

constexpr int handled_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE,  SIGBUS,
                                   SIGSEGV, SIGQUIT, SIGSYS, SIGXCPU, SIGXFSZ};
constexpr int signal_count = sizeof handled_signals / sizeof handled_signals[0];

// Null until setup_crash_handler has mapped and filled the block; it is published with release
// order, so a reader that sees the pointer also sees the prepared text.
std::atomic<crash_state*> state_ptr{nullptr};
char* block_stack = nullptr;
// When set, the handler aborts for a core dump instead of writing a report.
std::atomic<bool> core_mode{false};
std::atomic<bool> installed{false};
std::atomic<bool> set_up{false};
// Cleared by exchange in run_crash_exit_hook, so the exit hook runs at most once.
std::atomic<detail::crash_exit_fn*> exit_hook{nullptr};

// Previous actions of the signals installed here; touched by install and by
// the handler, which restores and forgets them.
struct saved_action {
    int signal;
    struct sigaction action;
};
// Only signals whose sigaction call succeeded are recorded, in order; saved_count is published
// after the array is filled.
saved_action saved[signal_count];
std::atomic<int> saved_count{0};

// Copies only when the text and its terminator fit: with room 128, a 127-character name is stored
// and a 128-character one is not.
void store_text(char* target, size_t room, const std::string& text) {
    if (text.size() >= room) return;
    std::memcpy(target, text.c_str(), text.size() + 1);
}

// Fixed-buffer line formatting for the handler (no stdio, no allocation).
class line {
public:
    // Output that goes past the 1024-byte buffer is dropped silently. The buffer is never
    // NUL-terminated, because write_to sends exactly n_ bytes.
    line& text(const char* s) {
        while (s && *s && n_ < sizeof b_) b_[n_++] = *s++;
        return *this;
    }
    line& number(long long v) {
        char digits[24];
        int k = 0;
        // Negating through unsigned keeps the most negative value correct. Digits are collected in
        // reverse: -42 yields '2', '4', '-' and is emitted as "-42".
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) digits[k++] = '-';
        while (k > 0 && n_ < sizeof b_) b_[n_++] = digits[--k];
        return *this;
    }
    // As printf's "%p".
    line& pointer(uintptr_t v) {
        if (v == 0) return text("(nil)");
        char digits[20];
        int k = 0;
        while (v) {
            digits[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        }
        text("0x");
        while (k > 0 && n_ < sizeof b_) b_[n_++] = digits[--k];
        return *this;
    }
    void write_to(int fd) const {
        size_t done = 0;
        while (done < n_) {
            // A partial write continues from where it stopped, EINTR retries, and any other error
            // or a zero-byte write abandons the rest of the line.
            const ssize_t w = ::write(fd, b_ + done, n_ - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

private:
    char b_[1024];
    size_t n_ = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the origin to 0000-03-01 so leap days fall at the end of each year, then splits time
    // into 400-year eras of 146097 days. Example: z = 0 gives era 4, doe 135080, yoe 369, doy 306
    // and mp 10, so d = 1, m = 1 and y becomes 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

struct module_query {
    uintptr_t address;
    const char* name;
    uintptr_t base;
    bool found;
};

// dl_iterate_phdr callback that checks each loadable segment and returns 1 to stop at the module
// holding the address. base is the module's load bias, so address - base is the offset within that
// module.
int find_module(dl_phdr_info* info, size_t, void* data) {
    auto* q = static_cast<module_query*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->address >= start && q->address < start + ph.p_memsz) {
            q->name = info->dlpi_name;
            q->base = info->dlpi_addr;
            q->found = true;
            return 1;
        }
    }
    return 0;
}

struct unwind_walk {
    void** frames;
    int count;
    int skipped;
};

// The first callback is skipped, and the walk stops once max_frames addresses are stored.
_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* data) {
    auto* w = static_cast<unwind_walk*>(data);
    if (w->skipped == 0) {
        w->skipped = 1;
        return _URC_NO_REASON;
    }
    if (w->count >= max_frames) return _URC_END_OF_STACK;
    w->frames[w->count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Terminate handler: an uncaught exception takes the SIGSEGV crash path. SIGSEGV is unblocked
// first because a blocked raised signal would only stay pending. abort follows in case raise
// returns.
[[noreturn]] void terminate_through_segv() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGSEGV);
    std::abort();
}

void abort_hook() { std::abort(); }

// Returns TMPDIR when it names an existing path, else /tmp, else an empty string when neither
// exists.
std::string report_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && file_exists(tmpdir)) return std::string(tmpdir) + "/";
    if (file_exists("/tmp")) return "/tmp/";
    return {};
}

} // namespace

// Builds "YYYY-MM-DDTHH:MM:SSZ" in UTC without stdio or allocation, so the handler can call it.
// Returns false, with buffer unwritten, when the clock fails, size is 0, the year is outside
// 0..9999, or the prefix, stamp, suffix and terminator don't fit.
bool format_utc_stamp(char* buffer, size_t size, const char* prefix, const char* suffix) {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || size == 0) return false;
    const int64_t secs = ts.tv_sec;
    int64_t days = secs / 86400;
    int64_t rest = secs % 86400;
    // Floors negative times: secs = -1 gives days 0 and rest -1, which becomes day -1 and rest
    // 86399, i.e. 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char stamp[32];
    size_t k = 0;
    auto put = [&](int64_t v, int width) {
        char d[20];
        int n = 0;
        uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        while (n < width) d[n++] = '0';
        while (n > 0) stamp[k++] = d[--n];
    };
    if (year < 0 || year > 9999) return false;
    // The year is written with width 1, so years below 1000 get no leading zeros; the other fields
    // are padded to two digits.
    put(year, 1);
    stamp[k++] = '-';
    put(month, 2);
    stamp[k++] = '-';
    put(day, 2);
    stamp[k++] = 'T';
    put(rest / 3600, 2);
    stamp[k++] = ':';
    put(rest / 60 % 60, 2);
    stamp[k++] = ':';
    put(rest % 60, 2);
    stamp[k++] = 'Z';
    const size_t lp = prefix ? std::strlen(prefix) : 0;
    const size_t ls = suffix ? std::strlen(suffix) : 0;
    if (lp + k + ls + 1 > size) return false;
    if (lp) std::memcpy(buffer, prefix, lp);
    std::memcpy(buffer + lp, stamp, k);
    if (ls) std::memcpy(buffer + lp + k, suffix, ls);
    buffer[lp + k + ls] = '\0';
    return true;
}

void prepare_crash_report(crash_state* s, const char* agent) {
    if (!s) return;
    // The id and the report path are made once; later calls only refresh the executable names and
    // the header.
    if (s->id[0] == '\0') {
        const auto now = static_cast<unsigned>(std::time(nullptr));
        const auto ticks = static_cast<unsigned>(std::clock());
        std::srand(now + ticks);
        const unsigned a = static_cast<unsigned>(std::rand());
        const unsigned b = static_cast<unsigned>(std::rand());
        std::srand(static_cast<unsigned>(::getpid()) + static_cast<unsigned>(::gettid()) + now + ticks);
        const unsigned c = static_cast<unsigned>(std::rand());
        const unsigned d = static_cast<unsigned>(std::rand());
        std::snprintf(s->id, sizeof s->id, "%u-%u-%u-%u", a, b, c, d);
        const std::string dir = report_dir();
        std::string path = dir.empty() ? std::string() : dir + "crasherror-" + s->id + ".txt";
        // With no temp directory, or a path longer than the 1023 characters the field holds, the
        // report goes to a relative name in the current directory.
        if (path.empty() || path.size() > 1023) path = "crasherror.txt";
        store_text(s->path, sizeof s->path, path);
    }
    try {
        const std::string exe = get_exe_path();
        store_text(s->exe_path, sizeof s->exe_path, exe);
        store_text(s->exe_name, sizeof s->exe_name, get_file_name(exe));
    } catch (...) {
    }

    // A getter that throws just leaves its own line out; the agent falls back to user_agent() and
    // then to "-".
    std::string header = "fn:" + std::string(s->exe_path) + "\n";
    try {
        header += "gwi:" + os_version_code() + "\n";
    } catch (...) {
    }
    header += "ex:\nea:\n";
    std::string agent_text = agent ? agent : "";
    if (agent_text.empty()) {
        try {
            agent_text = user_agent();
        } catch (...) {
        }
    }
    header += "agent:" + (agent_text.empty() ? std::string("-") : agent_text) + "\n";
    try {
        header += "gw:" + os_description(false) + "\n";
    } catch (...) {
    }
    header += "id:" + std::string(s->id) + "\n";
    char stamp[64];
    if (format_utc_stamp(stamp, sizeof stamp, "ts:", "\n")) header += stamp;
    // A header of 4096 characters or more is not stored, so the earlier header stays.
    store_text(s->header, sizeof s->header, header);

    // backtrace may load the unwinder and allocate on first use: not in the handler.
    void* frames[4];
    (void)::backtrace(frames, 4);
}

void setup_crash_handler() {
    // Runs once per process. When a crash-report hook is already set, only the terminate handler
    // is installed here.
    if (set_up.exchange(true)) return;
    std::set_terminate(&terminate_through_segv);
    if (detail::get_crash_report_hook()) return;  // the host reports crashes
    detail::set_fatal_error_hook(&abort_hook);

    void* block = ::mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    auto* base = static_cast<char*>(block);
    std::memset(base, 0, block_size);
    // The trailing guard is protected only when the leading one was; a failure leaves the block in
    // use without guards.
    if (::mprotect(base, guard_size, PROT_NONE) == 0)
        ::mprotect(base + block_size - guard_size, guard_size, PROT_NONE);
    auto* s = reinterpret_cast<crash_state*>(base + guard_size);
    block_stack = base + guard_size + state_room;
    prepare_crash_report(s, nullptr);
    state_ptr.store(s, std::memory_order_release);
    // Signals are installed only when this hook is invoked, which runs install_crash_signals.
    detail::set_crash_report_hook(&install_crash_signals);
    const char* mode = std::getenv("KAVU_DEBUG_CRASH");
    // Only the exact value "full" turns core mode on.
    core_mode.store(mode && std::strcmp(mode, "full") == 0);
}

bool install_crash_signals(const char* agent) {
    crash_state* s = state_ptr.load(std::memory_order_acquire);
    // Returns false until the block is mapped; a second call returns true without reinstalling.
    if (!s) return false;
    if (installed.exchange(true)) return true;
    prepare_crash_report(s, agent);

    bool on_alt_stack = false;
    stack_t current{};
    // Reuses the current alternate stack when the thread is already on it or when it is at least
    // stack_size; otherwise installs the block's stack. If the query or the install fails,
    // SA_ONSTACK is not set.
    if (::sigaltstack(nullptr, &current) == 0) {
        if (current.ss_flags & SS_ONSTACK) {
            on_alt_stack = true;
        } else if ((current.ss_flags & SS_DISABLE) || current.ss_size < stack_size) {
            stack_t ours{};
            ours.ss_sp = block_stack;
            ours.ss_size = stack_size;
            on_alt_stack = ::sigaltstack(&ours, nullptr) == 0;
        } else {
            on_alt_stack = true;
        }
    }

    int count = 0;
    for (int sig : handled_signals) {
        struct sigaction sa {};
        sa.sa_sigaction = &on_crash_signal;
        sa.sa_flags = SA_SIGINFO | (on_alt_stack ? SA_ONSTACK : 0);
        sigemptyset(&sa.sa_mask);
        // The previous action is saved next to each signal that took the handler, so
        // on_crash_signal can put it back.
        if (::sigaction(sig, &sa, &saved[count].action) == 0) saved[count++].signal = sig;
    }
    saved_count.store(count, std::memory_order_release);
    return true;
}

void on_crash_signal(int signal, siginfo_t* info, void*) {
    // Exchanging the count to 0 restores the earlier actions only once, even if a second signal
    // arrives; a later fault then goes to the earlier action.
    const int count = saved_count.exchange(0);
    for (int i = 0; i < count; ++i) ::sigaction(saved[i].signal, &saved[i].action, nullptr);
    if (core_mode.load()) {
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        std::abort();
    }
    write_crash_record(signal, info ? info->si_code : 0);
    run_crash_exit_hook();
    ::_exit(1);
}

void write_crash_record(int signal, int code) {
    crash_state* s = state_ptr.load(std::memory_order_acquire);
    // Writes no record without state or without an executable name; the name stays empty when
    // get_exe_path threw or the name didn't fit.
    if (!s || s->exe_name[0] == '\0') return;

    void* frames[max_frames];
    int count = ::backtrace(frames, max_frames);
    int first = 1;  // frame 0 is this function
    // When backtrace returns nothing, _Unwind_Backtrace collects the frames; that walk has already
    // skipped one frame, so printing starts at index 0.
    if (count <= 0) {
        unwind_walk walk{frames, 0, 0};
        _Unwind_Backtrace(&unwind_step, &walk);
        count = walk.count;
        first = 0;  // the walk skipped its own frame
    }

    // The report path is predictable and the writer may be root: never
    // follow a planted link, and only append to our own regular file.
    const int fd = ::open(s->path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // Because the file is opened with O_APPEND, writes after the truncation start at offset 0.
    if (st.st_size > static_cast<off_t>(max_report_size)) (void)::ftruncate(fd, 0);

    line().text(s->header).write_to(fd);
    char stamp[64];
    if (format_utc_stamp(stamp, sizeof stamp, "t:", "\n")) line().text(stamp).write_to(fd);
    line().text("sig:").number(signal).text("\nco:").number(code).text("\n").write_to(fd);
    // Each frame line reads like "bt:0x7f0000001234 (libx.so 0x1234)": the address, the module's
    // file name and the offset from its load base. A module with an empty name is shown as
    // exe_name, and an address in no module gets no parentheses.
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(frames[i]);
        line l;
        l.text("bt:").pointer(address);
        module_query q{address, nullptr, 0, false};
        ::dl_iterate_phdr(&find_module, &q);
        if (q.found) {
            const char* name = q.name && *q.name ? q.name : nullptr;
            if (name) {
                const char* slash = std::strrchr(name, '/');
                if (slash) name = slash + 1;
            } else {
                name = s->exe_name;
            }
            l.text(" (").text(name).text(" ").pointer(address - q.base).text(")");
        }
        l.text("\n").write_to(fd);
    }
    ::close(fd);
}

void run_crash_exit_hook() {
    // The hook runs at most once, and only when both the pointer and what it points to are set.
    detail::crash_exit_fn* hook = exit_hook.exchange(nullptr);
    if (hook && *hook) (*hook)();
}

namespace detail {
void set_crash_exit_hook(crash_exit_fn* hook) { exit_hook.store(hook); }
bool crash_block_mapped() { return state_ptr.load() != nullptr; }
// Returns an empty string before the block is mapped.
const char* crash_report_path() {
    crash_state* s = state_ptr.load();
    return s ? s->path : "";
}
const char* crash_report_header() {
    crash_state* s = state_ptr.load();
    return s ? s->header : "";
}
} // namespace detail

} // namespace pelk
