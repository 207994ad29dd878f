/*
 * Builds the runtime table a plugin receives: pointer slots at fixed offsets after a 4-byte
 * version, placed in memory that ends at a no-access page. fill_recording_hooks points the slots
 * at hooks that count each call in the process-wide host_calls and return fixed values;
 * serve_timers, serve_pool and share_netbuf_table later replace chosen slots with the library's
 * real services. stand_in_host records translations, callbacks, counters and interface lookups,
 * and delivers sent events on a thread started by the first event. open_plugin and load_plugin
 * load a library and run its entry point against a host.
 */
#include "tests/support/stand_in_host.h"

#include "tests/support/callback_table.h"

#include "pelk/executor.h"
#include "pelk/netbuf_local.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"
#include "plugins/common/host_values.h"

#include <dlfcn.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace test_support {

namespace {

// size_for scans this list to find where a version's table ends, so a field left out here never
// extends any table.
constexpr pelk::rpt::field all_fields[] = {
    pelk::rpt::lock, pelk::rpt::unlock, pelk::rpt::netbuf_table, pelk::rpt::tick, pelk::rpt::clock,
    pelk::rpt::add_timer, pelk::rpt::cancel_timer, pelk::rpt::socket_create_1, pelk::rpt::kept_4c,
    pelk::rpt::kept_54, pelk::rpt::fatal_error, pelk::rpt::random, pelk::rpt::thread_errors,
    pelk::rpt::crash_report, pelk::rpt::socket_create_2, pelk::rpt::kept_8c, pelk::rpt::socket_create_3,
    pelk::rpt::crash_exit, pelk::rpt::add_timer_on, pelk::rpt::add_timer_out, pelk::rpt::add_timer_on_out,
    pelk::rpt::kept_bc, pelk::rpt::kept_c4, pelk::rpt::kept_cc, pelk::rpt::realtime, pelk::rpt::log_write,
    pelk::rpt::scheduler_pool, pelk::rpt::log_flush, pelk::rpt::log_write_prefix, pelk::rpt::file_access,
    pelk::rpt::registry};

// Every add-timer hook draws from this counter, so ids start at 100 and rise by one per add.
int64_t next_timer_id = 100;

void host_lock() { ++calls().lock; }
void host_unlock() { ++calls().unlock; }
int64_t host_tick() {
    ++calls().tick;
    return 424242;
}
int64_t host_clock() {
    ++calls().clock;
    return 1781261106000;
}
int64_t host_realtime() {
    ++calls().realtime;
    return 1781261106000;
}
using task_fn = void (*)(void*);
int64_t host_add_timer(int64_t, int32_t, bool, task_fn, task_fn release, void* argument) {
    ++calls().add_timer;
    // release runs at once and run never does, yet an id is still returned; cancel always answers
    // 1.
    if (release) release(argument);  // never fires: the stand-in drops it
    return next_timer_id++;
}
int host_cancel_timer(int64_t) {
    ++calls().cancel_timer;
    return 1;
}
using post_fn = void (*)(void*, task_fn, task_fn, void*);
int64_t host_add_timer_on(int64_t, int32_t, post_fn, void*, task_fn, task_fn release, void* argument) {
    ++calls().add_timer_on;
    if (release) release(argument);
    return next_timer_id++;
}
void host_add_timer_out(int64_t* out, int64_t, int32_t, bool, task_fn, task_fn release, void* argument) {
    ++calls().add_timer_out;
    if (release) release(argument);
    if (out) *out = next_timer_id++;
}
void host_add_timer_on_out(int64_t* out, int64_t, int32_t, post_fn, void*, task_fn, task_fn release,
                           void* argument) {
    ++calls().add_timer_on_out;
    if (release) release(argument);
    if (out) *out = next_timer_id++;
}
uint32_t host_random() {
    ++calls().random;
    return 4;
}
void host_fatal() { ++calls().fatal; }
// Copy picks which copy_log_lines bucket gets the line, so two plugin copies filled with copy 0
// and 1 can be told apart; log_lines gets every line.
template <int Copy>
int host_log_write(const char* line, size_t length, int, void*) {
    ++calls().log_write;
    std::lock_guard lock(calls().mutex);
    calls().log_lines.emplace_back(line, length);
    if (calls().keep_copy_log_lines) calls().copy_log_lines[Copy].emplace_back(line, length);
    return 0;
}
void host_log_flush() { ++calls().log_flush; }
// Synchronous: the task runs and is released on the poster's thread before post returns.
void host_post(void*, task_fn run, task_fn release, void* argument) {
    // Runs at once on the caller's thread.
    if (run) run(argument);
    if (release) release(argument);
}
// Typed as the library calls it (sanitizers check the function type).
void host_scheduler_pool(pelk::scheduler* out) {
    ++calls().scheduler_pool;
    out->post_function = host_post;
    out->context = nullptr;
}
int host_file_access(const char*, size_t, uint32_t) {
    ++calls().file_access;
    return 0;
}
using file_access_fn = int (*)(const char*, size_t, uint32_t);
// The file_access slot receives this variable's address (below), so it holds a pointer to a
// function pointer, not the function.
file_access_fn file_access_hook = host_file_access;
// Only its address matters: host_registry and recording_registry both return it, so a test can
// compare what the plugin got.
int registry_marker;
void* host_registry() {
    ++calls().registry;
    return &registry_marker;
}
void host_unused() {}

} // namespace

// One instance, built on first use and shared by every table and both log copies.
host_calls& calls() {
    static host_calls c;
    return c;
}

void* recording_registry() { return &registry_marker; }

// Each field is an 8-byte slot at its offset; the end is just past the furthest slot present at
// this version, never below the 4-byte version word; with slots at 0x08 and 0x10 present, end is
// 0x18.
size_t runtime_table::size_for(int32_t version) {
    size_t end = 4;
    for (auto f : all_fields)
        if (version >= f.since && f.offset + 8 > end) end = f.offset + 8;
    return end;
}

runtime_table::runtime_table(int32_t version) : version_(version) {
    // Two pages with the second made inaccessible, and the table placed so its last slot ends at
    // that page: a read past the version's fields faults at once.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mapping_size_ = 2 * page;
    void* m = ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    mapping_ = static_cast<unsigned char*>(m);
    if (::mprotect(mapping_ + page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    start_ = mapping_ + page - size_for(version);
    std::memcpy(start_, &version, sizeof version);
}

runtime_table::~runtime_table() { ::munmap(mapping_, mapping_size_); }

void runtime_table::set(pelk::rpt::field f, const void* value) {
    // Unlike put in fill_recording_hooks, set throws for a field the version lacks; it stores the
    // pointer value itself in the slot.
    if (version_ < f.since) throw std::logic_error("field beyond the table's version");
    std::memcpy(start_ + f.offset, &value, sizeof value);
}

void fill_recording_hooks(runtime_table& t, int copy) {
    namespace r = pelk::rpt;
    // put quietly skips fields the table's version predates.
    auto put = [&t](r::field f, auto fn) {
        if (t.version() >= f.since) t.set(f, reinterpret_cast<const void*>(fn));
    };
    put(r::lock, host_lock);
    put(r::unlock, host_unlock);
    put(r::tick, host_tick);
    put(r::clock, host_clock);
    put(r::add_timer, host_add_timer);
    put(r::cancel_timer, host_cancel_timer);
    put(r::fatal_error, host_fatal);
    put(r::random, host_random);
    // This slot receives the address of data in host_calls, not of a function.
    if (t.version() >= r::thread_errors.since) t.set(r::thread_errors, &calls().thread_errors);
    put(r::add_timer_on, host_add_timer_on);
    put(r::add_timer_out, host_add_timer_out);
    put(r::add_timer_on_out, host_add_timer_on_out);
    put(r::realtime, host_realtime);
    if (copy == 0)
        put(r::log_write, host_log_write<0>);
    else
        put(r::log_write, host_log_write<1>);
    put(r::scheduler_pool, host_scheduler_pool);
    put(r::log_flush, host_log_flush);
    put(r::log_write_prefix, host_unused);
    if (t.version() >= r::file_access.since) t.set(r::file_access, &file_access_hook);
    put(r::registry, host_registry);
}

namespace {
void served_add_on_out(int64_t* out, int64_t time, int32_t kind, post_fn post, void* context, task_fn run,
                       task_fn release, void* argument) {
    pelk::schedule_task_on(out, time, kind, pelk::scheduler{post, context}, {run, release, argument});
}
void served_add_out(int64_t* out, int64_t time, int32_t kind, bool use_pool, task_fn run, task_fn release,
                    void* argument) {
    pelk::schedule_task(out, time, kind, use_pool, {run, release, argument});
}
int served_cancel(int64_t id) { return pelk::cancel_task(id); }
} // namespace

// Uses set, so a table older than any of these fields throws; the two non-out add slots are
// nulled, leaving only the out variants, now backed by the library's scheduler and the caller's
// tick.
void serve_timers(runtime_table& t, int64_t (*tick)()) {
    namespace r = pelk::rpt;
    t.set(r::tick, reinterpret_cast<const void*>(tick));
    t.set(r::add_timer, nullptr);
    t.set(r::add_timer_on, nullptr);
    t.set(r::add_timer_out, reinterpret_cast<const void*>(&served_add_out));
    t.set(r::add_timer_on_out, reinterpret_cast<const void*>(&served_add_on_out));
    t.set(r::cancel_timer, reinterpret_cast<const void*>(&served_cancel));
}

namespace {
void served_pool(pelk::scheduler* out) { *out = pelk::scheduler_pool(); }
} // namespace

void serve_pool(runtime_table& t) { t.set(pelk::rpt::scheduler_pool, reinterpret_cast<const void*>(&served_pool)); }

// The plugin then works on netbufs through this process's local table.
void share_netbuf_table(runtime_table& t) { t.set(pelk::rpt::netbuf_table, &netbuf_imp::local_table); }

// Every scope asked is recorded, unknown ones included, and those get nullptr.
flag::init_item_api* flag_module::scoped_api(const char* scope) {
    asked.emplace_back(scope);
    auto it = scopes.find(scope);
    return it == scopes.end() ? nullptr : it->second;
}

// The text is built before the lock; each call returns the configurable answer.
int32_t stand_in_uma::send(const pelk_abi::string_reader* json_table, const void* json) {
    std::string text = plugin::string_from_host(json_table, json);
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
    return answer;
}

std::vector<std::string> stand_in_uma::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

plugin_abi::uma_ifc* uma_module::uma_for(plugin_abi::state_node* node) {
    auto it = objects.find(node);
    return it == objects.end() ? nullptr : it->second;
}

// The event thread drains what is queued before it exits; after the join, each registered callback
// is released once.
stand_in_host::~stand_in_host() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (event_thread_.joinable()) event_thread_.join();
    for (auto& [name, cb] : callbacks_) cb->release();
}

// Looks up "context|text" and falls back to the text itself; the write runs outside the lock.
void stand_in_host::translate(const char* context, const char* text, int32_t, plugin_abi::translate_write_fn write,
                              void* out) {
    std::string result = text;
    {
        std::lock_guard lock(mutex_);
        if (keep_translated) translated.emplace_back(context, text);
        auto it = translations.find(std::string(context) + "|" + text);
        if (it != translations.end()) result = it->second;
    }
    netbuf bytes(result);
    write(out, bytes.handle());
}

void stand_in_host::clear_records() {
    {
        std::lock_guard lock(mutex_);
        translated.clear();
    }
    std::lock_guard lock(queried_mutex_);
    queried.clear();
}

int32_t stand_in_host::register_session_plugin(const char* name, plugin_abi::session_factory_fn factory,
                                               plugin_abi::manifest_fn manifest) {
    // No lock; registering a name again replaces its entry.
    session_plugins[name] = {factory, manifest};
    return 0;
}

int32_t stand_in_host::register_callback(const pelk_abi::string_reader* name_table, const void* name,
                                         plugin_abi::callback_ifc* callback, uint8_t on) {
    const std::string n = plugin::string_from_host(name_table, name);
    std::lock_guard lock(mutex_);
    // Under mutex_, since event_loop reads callbacks_ from its own thread.
    return update_callbacks(callbacks_, n, callback, on != 0);
}

int32_t stand_in_host::send_event(const pelk_abi::string_reader* name_table, const void* name, void* netbuf_handle) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(plugin::string_from_host(name_table, name), netbuf(netbuf_handle, true));
    ++events_sent_;
    if (!event_thread_.joinable()) event_thread_ = std::thread([this] { event_loop(); });
    wake_.notify_all();
    return 0;
}

void stand_in_host::event_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !events_.empty(); });
        // It exits only on an empty queue, so a stop still delivers every queued event first.
        if (events_.empty()) return;
        auto event = std::move(events_.front());
        events_.pop_front();
        std::vector<plugin_abi::callback_ifc*> targets;
        // Each target gets add_ref under the lock, so unregistering during delivery cannot free
        // it; calls run unlocked, so a callback may send events or register.
        auto [first, last] = callbacks_.equal_range(event.first);
        for (auto it = first; it != last; ++it) {
            it->second->add_ref();
            targets.push_back(it->second);
        }
        lock.unlock();
        for (auto* cb : targets) {
            // Each callback gets its own netbuf object built from the event's.
            netbuf payload(event.second);
            cb->call(&plugin::string_reader_table, &event.first, payload.handle());
            cb->release();
        }
        lock.lock();
        // Counted after all targets return, which is what drain_events waits for.
        ++events_done_;
        wake_.notify_all();
    }
}

// Returns at once when nothing was sent.
void stand_in_host::drain_events() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return events_done_ == events_sent_; });
}

int32_t stand_in_host::register_counter(const char* name, int32_t* counter_value) {
    counters.emplace_back(name, counter_value);
    return 0;
}

int32_t stand_in_host::counter(const std::string& name) const {
    for (const auto& [n, value] : counters)
        if (n == name) return std::atomic_ref<int32_t>(*value).load();
    return -1;
}

std::vector<std::string> stand_in_host::callback_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [n, cb] : callbacks_) names.push_back(n);
    return names;
}

void* stand_in_host::query_interface(const char* name) {
    {
        std::lock_guard lock(queried_mutex_);
        queried.emplace_back(name);
    }
    // interfaces is read without a lock; only the queried list is guarded.
    auto it = interfaces.find(name);
    return it == interfaces.end() ? nullptr : it->second;
}

void* open_plugin(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text;
    // RTLD_LOCAL keeps one plugin's symbols from others.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(::dlerror());
    return library;
}

int load_plugin(void* library, plugin_abi::host* host) {
    using entry_fn = int (*)(plugin_abi::host*);
    // The entry point's result is returned unchanged.
    auto entry = reinterpret_cast<entry_fn>(::dlsym(library, "load_plugin_v4"));
    if (!entry) throw std::runtime_error("load_plugin_v4 missing");
    return entry(host);
}

} // namespace test_support
