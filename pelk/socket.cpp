/*
 * Creates sockets either through a host hook or by calling make until the descriptor number is not
 * reserved. The registry is made lazily and shared by create_socket, reserve_fd and
 * release_reserved_fd under its recursive mutex. Hooks are read on each call, so set_socket_hooks
 * applies from the next create.
 */
#include "pelk/socket.h"

#include "pelk/mutex.h"

#include <atomic>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pelk {

namespace {

struct reserved_registry {
    rec_mutex mutex;
    std::set<int> fds;  // guarded by mutex
};

// Never destroyed: sockets may be created until the process ends.
std::atomic<reserved_registry*> registry{nullptr};

std::atomic<detail::socket_hook> hooks[3] = {nullptr, nullptr, nullptr};

int system_socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int system_close(int fd) { return ::close(fd); }

// Two threads may race to create it: the loser's compare_exchange loads the winner into r, and the
// loser's own registry is deleted.
reserved_registry& make_registry() {
    reserved_registry* r = registry.load(std::memory_order_acquire);
    if (r) return *r;
    auto* fresh = new reserved_registry;
    if (registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *r;
}

} // namespace

int create_socket(int family, int type, int protocol, socket_fn make, close_fn close) {
    // The third hook gets both defaults filled in, the second only make, the first both arguments
    // as given.
    if (auto third = hooks[2].load(std::memory_order_acquire))
        return third(family, type, protocol, make ? make : &system_socket, close ? close : &system_close);
    if (auto second = hooks[1].load(std::memory_order_acquire))
        return second(family, type, protocol, make ? make : &system_socket, close);
    if (auto first = hooks[0].load(std::memory_order_acquire)) return first(family, type, protocol, make, close);

    if (!make) make = &system_socket;
    if (!close) close = &system_close;
    reserved_registry* r = registry.load(std::memory_order_acquire);
    // No registry means nothing is reserved.
    if (!r) return make(family, type, protocol);

    scoped_lock lock(r->mutex);
    std::vector<int> aside;
    int fd;
    // Reserved numbers stay open while retrying, so make cannot hand back the same lowest free
    // number; e.g. reserved {5}: make gives 5, set aside, then 6, returned, and 5 is closed. A -1
    // stops the loop.
    for (;;) {
        fd = make(family, type, protocol);
        if (fd == -1 || !r->fds.count(fd)) break;
        aside.push_back(fd);
    }
    for (int a : aside) close(a);
    return fd;
}

void init_reserved_fds() { make_registry(); }

namespace detail {
void set_socket_hooks(socket_hook first, socket_hook second, socket_hook third) {
    hooks[0].store(first, std::memory_order_release);
    hooks[1].store(second, std::memory_order_release);
    hooks[2].store(third, std::memory_order_release);
}

void reserve_fd(int fd) {
    reserved_registry& r = make_registry();
    scoped_lock lock(r.mutex);
    r.fds.insert(fd);
}

void release_reserved_fd(int fd) {
    reserved_registry& r = make_registry();
    scoped_lock lock(r.mutex);
    r.fds.erase(fd);
}
} // namespace detail

} // namespace pelk
