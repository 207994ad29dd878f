#pragma once
// Process-wide deflate split settings changed for one test or benchmark and
// put back after it.

#include "KAVU/zip_stream.h"

namespace test_support {

struct deflate_split_scope {
    kavu::deflate_split saved = kavu::deflate_split_settings();
    explicit deflate_split_scope(const kavu::deflate_split& s) { kavu::set_deflate_split(s); }
    ~deflate_split_scope() { kavu::set_deflate_split(saved); }
    deflate_split_scope(const deflate_split_scope&) = delete;
    deflate_split_scope& operator=(const deflate_split_scope&) = delete;
};

} // namespace test_support
