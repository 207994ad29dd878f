#pragma once
// The local metrics store: a manager over a shared memory block that other
// processes can map and read (or count into) while this one runs.

#include "metric/block.h"
#include "metric/manager_ifc.h"
#include "pelk/mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelk::metric {

class handle_base;

class manager_implementation final : public stats_ifc_manager_2 {
public:
    // Without a block: every metric lives in private memory.
    manager_implementation() = default;
    manager_implementation(const manager_implementation&) = delete;
    manager_implementation& operator=(const manager_implementation&) = delete;
    // The process's manager is never destroyed; one made for a reader or a
    // test releases its handles, its mapping and its descriptors.
    ~manager_implementation();

    int32_t version() const override { return 2; }
    uint64_t descriptor_key(const pelk::metric::descriptor* d) const override;
    stats_ifc* create(const pelk::metric::descriptor& d, bool copy_strings) override;
    stats_ifc* get_or_create(const char* name, metric_factory factory) override;
    stats_ifc* metric_at(uint32_t index) override;
    bool share_block(int32_t* descriptor, uint32_t* size) override;
    void refresh() override;

    // The handle for a descriptor over a data area, or null (the inert handle
    // for a linear or enum count off its range). Counts refusals of an
    // unknown type (2) and of a count that does not fit the type (3) in
    // "metric.errors".
    stats_ifc* make_metric(const pelk::metric::descriptor& d, void* data);

    const block::view& block() const { return block_; }

private:
    friend manager_implementation* create_local_manager();
    friend manager_implementation* open_shared_manager(int fd, uint32_t size);

    // Takes the mapping and the descriptor.
    void adopt_block(void* address, size_t length, int fd);
    // The data area of the descriptor's metric record (made when missing),
    // with the copy's texts pointed at the block's; null on any failure.
    void* place_in_block(pelk::metric::descriptor& c);
    handle_base* make_owned(const pelk::metric::descriptor& d, void* data, stats_ifc** result);
    void count_error(int32_t value);
    template <typename Factory>
    stats_ifc* find_or_make(const char* name, Factory&& factory);

    // Recursive: a factory runs under it and may come back for "metric.errors".
    pelk::rec_mutex mutex_;
    std::vector<stats_ifc*> list_;               // guarded by mutex_
    std::map<std::string, stats_ifc*> by_name_;  // guarded by mutex_

    block::view block_;
    void* map_address_ = nullptr;
    size_t map_length_ = 0;
    int fd_ = -1;
    int shared_fd_ = 0;  // guarded by mutex_

    std::atomic<handle_base*> owned_{nullptr};  // every handle made, for release
    std::atomic<stats_ifc*> errors_{nullptr};   // "metric.errors", once found
};

// Makes the manager and, when it can, a fresh 2 MiB block in an anonymous
// memory file. Never fails for want of a block.
manager_implementation* create_local_manager();

// A manager over a block another process made, from the descriptor and size
// its share_block gave; null when the memory is not a valid block of that
// size. The descriptor is duplicated, the caller keeps its own.
manager_implementation* open_shared_manager(int fd, uint32_t size);

} // namespace pelk::metric
