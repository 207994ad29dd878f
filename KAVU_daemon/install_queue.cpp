/*
 * Handles the install command. install_package opens the manifest, with the caller's rights unless
 * it is root, then writes the package in one of two ways. Either it writes directly under one
 * global mutex, or, under setup_timeout, it goes through a queue: install_queue_find joins an item
 * already queued for the same path, and install_queue_add creates one keyed by path and package
 * id. Queued items are written one at a time on a serial executor, and each waiter gives up after
 * item_wait_ms with #wait_queued while the item stays queued. A settled item is dropped from both
 * maps install_removal_ms later.
 */
#include "KAVU_daemon/install_queue.h"

#include "KAVU_daemon/caller_rights.h"
#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/package.h"
#include "KAVU_daemon/regular_file.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/clock.h"
#include "pelk/config.h"
#include "pelk/escape.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "pelk/ptask.h"
#include "pelk/serial_executor.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace daemon_impl {

namespace {

const pelk::logger lg("daemon_service");

constexpr int32_t install_delay_max_s = 180;

std::atomic<int64_t> item_wait_ms{20000};
std::atomic<int64_t> second_ms{1000};

// One queued installation.
class queued_item final : public pelk::refc_obj_class {
public:
    queued_item(std::string p, pelk::refc_obj<package_installer> i, uid_t by)
        : path(std::move(p)), queued_by(by), installer(std::move(i)) {}

    const std::string path;
    const uid_t queued_by;  // its lines are charged to this uid
    pelk::fut<bool> completion;  // true once written, or the installation's error
    const pelk::refc_obj<package_installer> installer;
};

struct install_queue {
    std::mutex mutex;
    std::map<std::string, pelk::refc_obj<queued_item>> by_key;   // guarded by mutex
    std::map<std::string, pelk::refc_obj<queued_item>> by_path;  // guarded by mutex
    pelk::serial_executor executor{pelk::scheduler_pool()};
};

install_queue& queue() {
    // Allocated once and never deleted, so the queue is not destroyed at exit while executor tasks
    // may still use it.
    static install_queue* const q = new install_queue;
    return *q;
}

// Releases the queue lock, then waits for the item; a wait that runs out
// leaves the item queued and answers "#wait_queued".
void wait_item(const pelk::refc_obj<queued_item>& item, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
        if (item->completion.has_value()) return;
        // An item that already failed rethrows its stored exception to every later waiter.
        if (auto failure = item->completion.failed_exception()) throw *failure;
        (void)item->completion.wait(item_wait_ms.load(), false);
    } catch (const pelk::exception& e) {
        // Only the wait's own timeout becomes #wait_queued; installation errors pass through
        // unchanged.
        if (e.message() == "/timeout") throw pelk::exception("#wait_queued");
        throw;
    }
}

// The manifest, opened once and read from that descriptor. A caller other
// than root (rights set) opens it with its own rights: a path it could not
// open itself gets the reader's error whatever is there, so no answer tells
// it what a root-only path holds or whether it exists.
fd_holder open_manifest(const std::string& path, const fs_rights* rights) {
    if (path.empty()) throw daemon_client::make_error("package path is invalid", 487);
    struct stat st {};
    open_failure why = open_failure::none;
    fd_holder fd = rights ? open_regular_as(*rights, path, daemon_client::package_manifest_limit, st, why)
                          : open_regular(AT_FDCWD, path, true, daemon_client::package_manifest_limit, st, why);
    if (fd) return fd;
    // A missing path is reported as invalid only to root; for any other caller it gets the same
    // error 90 as an unreadable or oversized file.
    if (why == open_failure::not_regular || (why == open_failure::missing && !rights))
        throw daemon_client::make_error("package path is invalid", 487);
    throw daemon_client::make_error("daemon file missing or too big", 90);
}

// Without the queue, packages are written one at a time.
std::mutex direct_writes;

} // namespace

std::string install_package(const std::string& path, bool& was_missing, const pipe_info* caller) {
    was_missing = false;
    // The package's files with a hash are opened with the same rights.
    std::optional<fs_rights> rights;
    if (caller && !is_root_caller(*caller)) rights = fs_rights{caller->uid, caller->gid, caller->groups};
    const fs_rights* as_caller = rights ? &*rights : nullptr;
    const fd_holder manifest = open_manifest(path, as_caller);
    if (!daemon_flags::setup_timeout.get()) {
        pelk::refc_obj<package_installer> package = load_package(path, manifest.get(), as_caller);
        std::lock_guard<std::mutex> writing(direct_writes);
        // was_missing is decided inside the lock, so of two requests for one package only the
        // first writes it and the second sees it installed.
        was_missing = !package->is_installed();
        if (was_missing) {
            install_delay();
            package->write();
        }
        return package->id();
    }
    // A path already queued is answered from that item, without loading the package again.
    std::string id = install_queue_find(path, was_missing);
    if (!id.empty()) return id;
    return install_queue_add(path, load_package(path, manifest.get(), as_caller), was_missing,
                             caller ? caller->uid : 0);
}

void install_delay() {
    const std::string text = pelk::get_config_string_ex(pelk::config_system, "launch\\daemon_install_delay");
    if (text.empty()) return;
    std::istringstream in(text);
    uint32_t read = 0;
    in >> read;
    // Text that does not parse as a number counts as no delay; a value of 500 is cut to 180, and
    // each second lasts second_ms.
    if (in.fail()) read = 0;
    int32_t seconds = static_cast<int32_t>(read);
    if (seconds <= 0) return;
    if (seconds > install_delay_max_s) seconds = install_delay_max_s;
    log_args(lg, "install sleep: %1%s", std::to_string(seconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * second_ms.load()));
}

std::string install_queue_find(const std::string& path, bool& was_missing) {
    install_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    const auto it = q.by_path.find(path);
    if (it == q.by_path.end()) return "";
    // An item still in the map was queued because its package was not installed at the time.
    was_missing = true;
    const pelk::refc_obj<queued_item> item = it->second;
    wait_item(item, lock);
    return item->installer->id();
}

std::string install_queue_add(const std::string& path, pelk::refc_obj<package_installer> installer,
                              bool& was_missing, uid_t queued_by) {
    const std::string id = installer->id();
    was_missing = !installer->is_installed();
    if (!was_missing) return id;
    // The key joins path and id, so a path whose manifest now names another package gets its own
    // item, while by_path keeps only the latest item for the path.
    const std::string key = pelk::html_escape(path) + "#" + pelk::html_escape(id);
    install_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    // A duplicate request waits on the existing item instead of writing again.
    if (const auto it = q.by_key.find(key); it != q.by_key.end()) {
        const pelk::refc_obj<queued_item> item = it->second;
        wait_item(item, lock);
        return id;
    }
    log_args(lg, "queued install: %1%", path);
    const pelk::refc_obj<queued_item> item(new queued_item(path, std::move(installer), queued_by));
    q.by_key[key] = item;
    q.by_path[path] = item;
    // Requests arriving within 100 ms of the end still find the item; later
    // ones start afresh.
    pelk::when_settled<bool>(item->completion, [key, item](const pelk::fut_arg<bool>&) {
        // The timer fires install_removal_ms after the item settles, and the inline scheduler runs
        // the removal as soon as it does.
        pelk::fut<int> due;
        pelk::make_timer_fut(&due, pelk::tick_ms() + install_removal_ms, nullptr);
        pelk::pcall(pelk::inline_scheduler(), [key, item](int) {
            install_queue& maps = queue();
            std::lock_guard<std::mutex> guard(maps.mutex);
            const auto it = maps.by_key.find(key);
            // A newer item may have replaced this one under the same key; only this item's own
            // entries are erased.
            if (it == maps.by_key.end() || it->second.get() != item.get()) return;
            const charged_to_uid charged(item->queued_by);
            log_args(lg, "queued install done: %1%", item->path);
            maps.by_key.erase(it);
            const auto p = maps.by_path.find(item->path);
            if (p != maps.by_path.end() && p->second.get() == item.get()) maps.by_path.erase(p);
        }, due);
    });
    // The serial executor runs one write at a time; every outcome settles completion, with
    // exceptions not derived from pelk::exception turned into NA.
    pelk::pcall(q.executor.get_scheduler(), [item] {
        const charged_to_uid charged(item->queued_by);
        try {
            install_delay();
            item->installer->write();
            item->completion.set_value(true);
        } catch (const pelk::exception& e) {
            item->completion.set_exception(e);
        } catch (...) {
            item->completion.set_exception(pelk::exception("NA"));
        }
    });
    // The adding request waits as well, and may itself get #wait_queued while the write goes on.
    wait_item(item, lock);
    return id;
}

void copy_daemon_files(const std::string& source, const std::string& target, const std::set<std::string>& names,
                       bool delete_before_copy) {
    if (source == target || names.empty()) return;
    log_args(lg, "install to %1%", target);
    if (!exists(target)) {
        PELK_LOG(lg, "create folder...");
        create_directory_tree(target);
    }
    for (const std::string& name : names) {
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        log_args(lg, "copy file: %1%=>%2% ...", from, to);
        // Under delete_before_copy an existing target file is removed before copy_file runs.
        if (delete_before_copy && exists(to)) delete_file(to);
        copy_file(from, to);
    }
}

namespace detail {
void set_install_wait_ms(int64_t ms) { item_wait_ms.store(ms); }
void set_install_second_ms(int64_t ms) { second_ms.store(ms); }
} // namespace detail

} // namespace daemon_impl

namespace daemon_service {

void installation::install_files() {
    // Copies the daemon's files from the folder of the running library into install_root.
    daemon_impl::copy_daemon_files(pelk::get_dir_name(pelk::get_this_dll_path()), install_root(), daemon_files(),
                                   delete_before_copy());
}

} // namespace daemon_service
