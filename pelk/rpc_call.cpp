/*
 * Keeps the table of outstanding calls keyed by id: add_call registers a future and tags the
 * outgoing packet, complete reads the id back from the response and settles that future, and clear
 * fails everything still waiting.
 */
#include "pelk/rpc_call.h"

#include "pelk/packet.h"

namespace pelk {

rpc_call::~rpc_call() {
    try {
        clear("clearing");
    } catch (...) {
    }
}

fut<netbuf> rpc_call::add_call(netbuf& packet) {
    fut<netbuf> call;
    uint64_t id = 0;
    {
        scoped_lock hold(*lock_);
        id = next_id_++;
        pending_.emplace(id, call);
    }
    netbuf_push_uint64(packet, id);
    return call;
}

void rpc_call::complete(netbuf& packet) {
    unsigned long long id = 0;
    netbuf_pop_uint64(packet, id);
    std::optional<fut<netbuf>> call;
    {
        scoped_lock hold(*lock_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // Moved out and erased under the lock, so a second response with the same id finds nothing
        // and is ignored.
        call.emplace(std::move(it->second));
        pending_.erase(it);
    }
    call->set_value(std::move(packet));
}

void rpc_call::clear(const std::string& message) {
    std::map<uint64_t, fut<netbuf>> taken;
    {
        scoped_lock hold(*lock_);
        taken.swap(pending_);
    }
    for (auto& [id, call] : taken) {
        try {
            (void)call.set_exception(exception(message));
        } catch (...) {
        }
    }
}

size_t rpc_call::pending_count() {
    scoped_lock hold(*lock_);
    return pending_.size();
}

} // namespace pelk
