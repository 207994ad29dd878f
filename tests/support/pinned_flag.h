#pragma once
// Pins a flag for one scope and returns it to its default afterwards.

#include "flag/item.h"

namespace test_support {

class pinned_flag {
public:
    pinned_flag(const char* text, bool on) : text_(text) { flag::testing::pin(text, on); }
    ~pinned_flag() { flag::testing::unpin(text_); }
    pinned_flag(const pinned_flag&) = delete;
    pinned_flag& operator=(const pinned_flag&) = delete;

private:
    const char* text_;
};

} // namespace test_support
