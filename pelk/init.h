#pragma once
// Binding of the host runtime table and the base runtime's start-up, once
// per process. Without a table every service uses its local fallback.

#include <cstdint>

namespace pelk {

struct rpt_api;

class init {
public:
    // Throws "pelk-rpt already initialized" on a second call.
    explicit init(const rpt_api* table);
};

} // namespace pelk
