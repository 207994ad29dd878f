#pragma once
// The pending calls of a request/response channel: each call gets the next
// id (from 1, never reused) and a future the response completes. The owner's
// mutex guards the table; futures are settled after it is released.

#include "pelk/fut.h"
#include "pelk/mutex.h"
#include "pelk/netbuf.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace pelk {

class rpc_call {
public:
    explicit rpc_call(rec_mutex& lock) : lock_(&lock) {}
    rpc_call(const rpc_call&) = delete;
    rpc_call& operator=(const rpc_call&) = delete;
    // Fails every pending call with "clearing".
    virtual ~rpc_call();

    // Registers a call and pushes its id onto the packet.
    fut<netbuf> add_call(netbuf& packet);
    // Pops the id and completes that call with the rest of the packet; an id
    // that is not pending is ignored. Throws the codec's failure for a
    // packet without an id.
    void complete(netbuf& packet);
    // Fails every pending call with the message; ids go on growing.
    void clear(const std::string& message);
    size_t pending_count();

private:
    rec_mutex* lock_;
    uint64_t next_id_ = 1;                 // guarded by *lock_
    std::map<uint64_t, fut<netbuf>> pending_;  // guarded by *lock_
};

} // namespace pelk
