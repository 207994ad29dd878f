/*
 * Binds the host's runtime table once per process and then starts the base runtime. bind_table
 * copies each field that the table's version allows into the fields array. install_hooks then
 * hands those entries to the clock, timer, lock, socket, crash and log units. The init constructor
 * runs the local start-up steps in a fixed order, choosing the host or local lock from what was
 * bound. init_runtime builds init in raw storage and keeps it for the life of the process.
 */
#include "pelk/init.h"

#include "pelk/clock.h"
#include "pelk/crash_report.h"
#include "pelk/global_lock.h"
#include "pelk/socket.h"
#include "pelk/sys_helpers.h"
#include "pelk/exception.h"
#include "pelk/log_sink.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/netbuf_local.h"
#include "pelk/path_access.h"
#include "pelk/process_control.h"
#include "pelk/abi/rpt_api.h"
#include "pelk/random.h"
#include "pelk/semaphore.h"
#include "pelk/task_mutex.h"
#include "pelk/thread.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace pelk {

namespace {

// Set by the first init constructor and never cleared, so a later attempt fails fast.
std::atomic<bool> bound_flag{false};
std::atomic<bool> host_only{false};
// The bound runtime lives as long as the process; this keeps it reachable.
std::atomic<init*> bound_runtime{nullptr};

// Written only by init, read without locks afterwards.
std::array<void*, (rpt::table_size - 4) / 8> fields{};
std::atomic<void*> registry_object{nullptr};

using host_log_fn = int (*)(const char*, size_t, int, void*);
// Null when the table's version did not provide the log write field.
host_log_fn host_log() { return reinterpret_cast<host_log_fn>(fields[(rpt::log_write.offset - 4) / 8]); }

// The four values are summed as unsigned, so the sum wraps rather than overflowing.
void seed_c_random() {
    const auto seed = static_cast<unsigned>(::gettid()) + static_cast<unsigned>(::getpid()) +
                      static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(std::clock());
    std::srand(seed);
    ::srandom(seed);
}

// A field newer than the table's version is skipped, and its slot keeps whatever it held before. A
// field at offset 12 lands in slot (12 - 4) / 8 = 1.
void copy_field(const rpt_api* table, int32_t version, rpt::field f) {
    if (version >= f.since) fields[(f.offset - 4) / 8] = rpt::read(table, f.offset);
}

// Null when the slot was never filled; callers test for that before installing.
template <typename Fn>
Fn field_as(rpt::field f) {
    return reinterpret_cast<Fn>(rpt::bound(f));
}

// Hands the copied fields to the units that use them.
void install_hooks() {
    // Clock and timer hooks are set even when their entries are null, unlike the guarded hooks
    // further down.
    detail::clock_hooks clocks;
    clocks.tick = field_as<detail::clock_fn>(rpt::tick);
    clocks.clock = field_as<detail::clock_fn>(rpt::clock);
    clocks.realtime = field_as<detail::clock_fn>(rpt::realtime);
    detail::set_clock_hooks(clocks);

    detail::timer_hooks timers;
    timers.add = field_as<decltype(timers.add)>(rpt::add_timer);
    timers.cancel = field_as<decltype(timers.cancel)>(rpt::cancel_timer);
    timers.add_on = field_as<decltype(timers.add_on)>(rpt::add_timer_on);
    timers.add_out = field_as<decltype(timers.add_out)>(rpt::add_timer_out);
    timers.add_on_out = field_as<decltype(timers.add_on_out)>(rpt::add_timer_on_out);
    detail::set_timer_hooks(timers);

    // A lock without its unlock (or the reverse) counts as neither.
    auto lock = field_as<detail::global_lock_fn>(rpt::lock);
    auto unlock = field_as<detail::global_lock_fn>(rpt::unlock);
    if (lock && unlock) detail::set_global_lock_hooks(lock, unlock);
    detail::set_socket_hooks(field_as<detail::socket_hook>(rpt::socket_create_1),
                             field_as<detail::socket_hook>(rpt::socket_create_2),
                             field_as<detail::socket_hook>(rpt::socket_create_3));
    if (auto random = field_as<detail::random_hook>(rpt::random)) detail::set_random_hook(random);
    if (auto crash = field_as<detail::crash_report_hook>(rpt::crash_report)) detail::set_crash_report_hook(crash);
    // This slot holds data rather than a function, hence static_cast instead of a function-pointer
    // cast.
    if (auto* exit_hook = static_cast<detail::crash_exit_fn*>(rpt::bound(rpt::crash_exit)))
        detail::set_crash_exit_hook(exit_hook);
    if (auto fatal = field_as<detail::fatal_error_hook>(rpt::fatal_error)) detail::set_fatal_error_hook(fatal);
    if (auto* counter = static_cast<int32_t*>(rpt::bound(rpt::thread_errors)))
        detail::set_thread_error_counter(counter);
    if (auto pool = field_as<detail::scheduler_pool_hook>(rpt::scheduler_pool)) detail::set_scheduler_pool_hook(pool);
    if (auto flush = field_as<log_detail::log_flush_fn>(rpt::log_flush)) log_detail::set_log_flush_hook(flush);
    // 0x104 points at the host's pointer to its hook.
    if (auto* hook_ptr = static_cast<detail::path_access_hook*>(rpt::bound(rpt::file_access))) {
        if (*hook_ptr) detail::set_path_access_hook(*hook_ptr);
    }
}

// A negative version skips the netbuf table and the first group of fields. The second group still
// passes through copy_field, which checks each field's since.
void bind_table(const rpt_api* table) {
    const int32_t version = rpt::version(table);
    if (version >= 0) {
        if (auto* host_table = static_cast<const void* const*>(rpt::read(table, rpt::netbuf_table.offset)))
            netbuf_bind_api(host_table);
        for (auto f : {rpt::lock, rpt::unlock, rpt::netbuf_table, rpt::tick, rpt::clock, rpt::add_timer,
                       rpt::cancel_timer, rpt::socket_create_1, rpt::kept_4c, rpt::kept_54, rpt::fatal_error,
                       rpt::random, rpt::thread_errors})
            copy_field(table, version, f);
    }
    for (auto f : {rpt::crash_report, rpt::socket_create_2, rpt::kept_8c, rpt::socket_create_3, rpt::crash_exit,
                   rpt::add_timer_on, rpt::add_timer_out, rpt::add_timer_on_out, rpt::kept_bc, rpt::kept_c4,
                   rpt::kept_cc, rpt::realtime, rpt::log_write, rpt::scheduler_pool, rpt::log_flush,
                   rpt::log_write_prefix, rpt::file_access, rpt::registry})
        copy_field(table, version, f);
    // For versions 16 to 21, whatever the table gave for the prefixed log write is replaced by the
    // local adapter.
    if (version >= 16 && version < 22) {
        fields[(rpt::log_write_prefix.offset - 4) / 8] = reinterpret_cast<void*>(&host_log_adapter);
    }
    install_hooks();
    if (version >= 16 && host_log()) set_log_filter(&host_log_filter);
    if (version >= rpt::registry.since) {
        if (auto get_registry = field_as<void* (*)()>(rpt::registry)) adopt_host_registry(get_registry());
    }
    // The version check runs after the hooks are installed, so a rejected table still leaves them
    // set when the exception leaves.
    if (version < rpt::min_version) {
        if (log_switch) {
            PELK_LOG_ARG(logger("pelk::init"), int, "invalid api provided (want=16, got=%1%)", version);
        }
        throw exception("pelk-rpt api missing");
    }
}

} // namespace

void* rpt::bound(field f) { return fields[(f.offset - 4) / 8]; }

// Returns 0 whether or not the host's log write exists.
int host_log_filter(const char* line, size_t length, int a, void* b) {
    if (auto write = host_log()) write(line, length, a, b);
    return 0;
}

void host_log_adapter(const char* line, size_t length, size_t prefix_length, log_continuation next) {
    const char* text = line;
    size_t size = length;
    // Example: "P: hello\n" has length 9 and prefix_length 2. Skipping 3 bytes gives "hello\n" of
    // size 6, which the loop below trims to 5. A line no longer than its prefix plus one is passed
    // on whole.
    if (prefix_length + 1 < size) {
        text += prefix_length + 1;
        size -= prefix_length + 1;
    }
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n')) --size;
    if (auto write = host_log()) write(text, size, 0, nullptr);
    if (next) next(line, length);
}

// A null registry leaves any earlier one in place.
void adopt_host_registry(void* registry) {
    // Nothing is recorded before the binding in this system, so there are no
    // entries to move over.
    if (registry) registry_object.store(registry, std::memory_order_release);
}

void* host_registry() { return registry_object.load(std::memory_order_acquire); }

namespace detail {
void require_host_services(bool on) { host_only.store(on, std::memory_order_release); }
bool host_services_required() { return host_only.load(std::memory_order_acquire); }
} // namespace detail

// The order matters: binding comes first so that clock, sync and netbuf start-up see the host's
// hooks. The local lock is made only when the host did not give both lock functions.
init::init(const rpt_api* table) {
    // The flag stays set even when the binding fails: no retry.
    if (bound_flag.exchange(true)) throw exception("pelk-rpt already initialized");
    if (table) {
        bind_table(table);
    } else if (detail::host_services_required()) {
        // A copy that needs the host cannot run on local services instead.
        if (log_switch) {
            PELK_LOG_ARG(logger("pelk::init"), int, "invalid api provided (want=16, got=%1%)", -1);
        }
        throw exception("pelk-rpt api missing");
    }
    // Either of the host's lock entries will do; with neither there is no
    // process lock to share with the host.
    if (detail::host_services_required() && !rpt::bound(rpt::lock) && !rpt::bound(rpt::unlock))
        throw error_in("init_pelklock");

    init_clock();
    seed_c_random();
    // A host that gives only one of lock and unlock is treated as giving neither.
    const bool host_lock = rpt::bound(rpt::lock) && rpt::bound(rpt::unlock);
    // With true the local recursive lock is created; with false it is not, since the host lock
    // serves.
    init_sync(!host_lock);
    // Local netbuf start-up runs only when the local table is actually bound.
    if (netbuf_bind_api(reinterpret_cast<const void* const*>(&netbuf_imp::local_table)))
        netbuf::init_local({0, 1});
    (void)task_mutex();
    seed_random();
    init_time_source();
    init_thread();
    // SIGPIPE and SIGCHLD handling is set up only when no host table is present.
    if (!table) {
        ignore_sigpipe();
        catch_sigchld();
    }
    log_set_stderr_echo(false);
    setup_crash_handler();
}

// Raw storage plus placement new lets a throwing constructor's memory be freed with operator
// delete. A built object is never destroyed.
bool init_runtime(const rpt_api* table) {
    auto* object = static_cast<init*>(::operator new(sizeof(init)));
    try {
        bound_runtime.store(new (object) init(table), std::memory_order_release);
        return true;
    } catch (const std::exception& e) {
        ::operator delete(object);
        if (log_switch) {
            PELK_LOG_ARG(logger("pelk::init"), cstr, "runtime binding failed: %1%", e.what());
        }
        return false;
    } catch (...) {
        ::operator delete(object);
        return false;
    }
}

} // namespace pelk
