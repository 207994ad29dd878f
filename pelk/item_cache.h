#pragma once
// A pool of fixed-size items carved from blocks that are never freed, with a
// first-in first-out free list so freed items are reused oldest first.

#include "pelk/mutex.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace pelk {

// Item must start with `Item* next` (the free-list link); its data area
// follows at Item::header_size.
template <typename Item>
class simple_item_cache {
public:
    simple_item_cache(int32_t item_size, int32_t items_per_block, int32_t max_blocks)
        : stride_(round_up(Item::header_size + static_cast<size_t>(item_size))),
          per_block_(items_per_block > 0 ? items_per_block : 64),
          blocks_left_(max_blocks) {}
    simple_item_cache(const simple_item_cache&) = delete;
    simple_item_cache& operator=(const simple_item_cache&) = delete;
    // Items may still be out when a cache goes away, so blocks stay.
    virtual ~simple_item_cache() = default;

    // An item, or null when the free list is empty and no block is allowed.
    Item* take() {
        scoped_lock lock(mutex_);
        if (!head_ && blocks_left_ > 0) add_block();
        Item* item = head_;
        if (item) {
            head_ = item->next;
            if (!head_) tail_ = nullptr;
        }
        return item;
    }

    void give(Item* item) noexcept {
        item->next = nullptr;
        scoped_lock lock(mutex_);
        if (tail_)
            tail_->next = item;
        else
            head_ = item;
        tail_ = item;
    }

private:
    static size_t round_up(size_t n) { return (n + 15) & ~size_t{15}; }

    // Caller holds mutex_.
    void add_block() {
        char* block = static_cast<char*>(::operator new(stride_ * per_block_, std::align_val_t{16}));
        --blocks_left_;
        for (int32_t i = 0; i < per_block_; ++i) {
            Item* item = new (block + stride_ * static_cast<size_t>(i)) Item{};
            if (tail_)
                tail_->next = item;
            else
                head_ = item;
            tail_ = item;
        }
    }

    const size_t stride_;
    const int32_t per_block_;
    int32_t blocks_left_;  // guarded by mutex_
    rec_mutex mutex_;
    Item* head_ = nullptr;  // guarded by mutex_
    Item* tail_ = nullptr;  // guarded by mutex_
};

} // namespace pelk
