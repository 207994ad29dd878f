/*
 * Tracks places in one map keyed by a rising id, so key order is taking order, with counts per uid
 * and for uids other than root kept beside it; place handles call back into settle and release by
 * id, and take may shut down and erase another uid's newest waiting entry to make room.
 */
#include "KAVU_daemon/uid_places.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <utility>

namespace daemon_impl {

uid_places::place::place(place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

uid_places::place& uid_places::place::operator=(place&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

bool uid_places::place::settle() { return owner_ && owner_->settle(id_); }

void uid_places::place::release() {
    if (uid_places* owner = std::exchange(owner_, nullptr)) owner->release(id_);
}

uid_places::place uid_places::take(uid_t uid, int socket) {
    // The copy is made before locking; when the duplicate fails, no place is given.
    fd_holder copy;
    if (socket >= 0) {
        copy.reset(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
        if (!copy) return {};
    }
    std::lock_guard lock(mutex_);
    const auto mine = per_uid_.find(uid);
    if (mine != per_uid_.end() && mine->second >= limits_.per_uid) return {};
    const bool full = static_cast<int>(entries_.size()) >= limits_.total;
    // Root needs only a free slot in the total; other uids must also stay below total minus
    // kept_for_root, or else free a place from another user.
    if (uid == 0 ? full : (full || others_ >= limits_.total - limits_.kept_for_root) && !take_back_for(uid))
        return {};
    const uint64_t id = next_id_++;
    entries_.emplace(id, entry{uid, std::move(copy)});
    ++per_uid_[uid];
    if (uid != 0) ++others_;
    place p;
    p.owner_ = this;
    p.id_ = id;
    return p;
}

bool uid_places::take_back_for(uid_t uid) {
    const auto mine = per_uid_.find(uid);
    const int held = mine == per_uid_.end() ? 0 : mine->second;
    // The uid with the most places that still has one waiting, if it has
    // two more than the newcomer: taking one leaves it no fewer.
    uid_t victim = 0;
    // Starting at held + 1 means a victim needs at least held + 2 places: a newcomer holding 1
    // takes only from a uid with 3 or more, which keeps 2, as many as the newcomer then has.
    int most = held + 1;
    for (const auto& [id, e] : entries_) {
        if (e.uid == 0 || e.uid == uid || e.settled || !e.socket) continue;
        const int count = per_uid_[e.uid];
        if (count > most) {
            most = count;
            victim = e.uid;
        }
    }
    if (victim == 0) return false;
    // Walks back from the highest id so the newest waiting place goes; the shutdown ends the
    // holder's read, and erase drops the copy, so the holder's later settle returns false.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (it->second.uid != victim || it->second.settled || !it->second.socket) continue;
        ::shutdown(it->second.socket.get(), SHUT_RDWR);
        erase(it);
        return true;
    }
    return false;
}

void uid_places::erase(std::map<uint64_t, entry>::iterator it) {
    const uid_t uid = it->second.uid;
    const auto count = per_uid_.find(uid);
    if (count != per_uid_.end() && --count->second == 0) per_uid_.erase(count);
    if (uid != 0) --others_;
    entries_.erase(it);
}

bool uid_places::settle(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.settled = true;
    // Without its copy the entry is skipped by take_back_for from now on.
    it->second.socket.reset(-1);
    return true;
}

void uid_places::release(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it != entries_.end()) erase(it);
}

void uid_places::set_limits(limits l) {
    std::lock_guard lock(mutex_);
    limits_ = l;
}

int uid_places::held(uid_t uid) {
    std::lock_guard lock(mutex_);
    const auto it = per_uid_.find(uid);
    return it == per_uid_.end() ? 0 : it->second;
}

} // namespace daemon_impl
