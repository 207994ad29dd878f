#pragma once
// Places that local users share, such as connections the service holds open
// for them: at most a total at once and a number per uid, and some of the
// total only for root. When the places other users may take are all taken,
// a newcomer gets one from the uid that holds the most, as long as that uid
// keeps at least as many as the newcomer then has: the newest of its places
// still waiting is taken back (its socket shut down, so the holder's read or
// wait ends at once). So no user holds others out by holding more than they
// do, and root never loses a place.

#include "KAVU_daemon/fd_holder.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <sys/types.h>

namespace daemon_impl {

class uid_places {
public:
    struct limits {
        int total;
        int per_uid;
        int kept_for_root;
    };

    // One place, given back when it goes.
    class place {
    public:
        place() = default;
        place(place&& other) noexcept;
        place& operator=(place&& other) noexcept;
        place(const place&) = delete;
        place& operator=(const place&) = delete;
        ~place() { release(); }

        explicit operator bool() const { return owner_ != nullptr; }
        // The holder starts the work it waited for: from now on the place is
        // not taken back. False when it was taken back already.
        bool settle();
        void release();

    private:
        friend class uid_places;
        uid_places* owner_ = nullptr;
        uint64_t id_ = 0;
    };

    explicit uid_places(limits l) : limits_(l) {}
    uid_places(const uid_places&) = delete;
    uid_places& operator=(const uid_places&) = delete;

    // A place for uid; empty when uid holds its share already or none can be
    // freed for it. socket is shut down (through a copy of the descriptor
    // this keeps) when the place is taken back; -1: it never is.
    place take(uid_t uid, int socket);
    void set_limits(limits l);
    // The places uid holds.
    int held(uid_t uid);

private:
    struct entry {
        uid_t uid;
        fd_holder socket;  // a copy, or empty
        bool settled = false;
    };

    // mutex_ held: frees a place of another user for a newcomer of uid; false when none may go.
    bool take_back_for(uid_t uid);
    // mutex_ held.
    void erase(std::map<uint64_t, entry>::iterator it);
    bool settle(uint64_t id);
    void release(uint64_t id);

    std::mutex mutex_;
    limits limits_;                         // guarded by mutex_
    std::map<uint64_t, entry> entries_;     // guarded by mutex_; by order of taking
    std::map<uid_t, int> per_uid_;          // guarded by mutex_
    int others_ = 0;                        // guarded by mutex_; places of uids other than root
    uint64_t next_id_ = 1;                  // guarded by mutex_
};

} // namespace daemon_impl
