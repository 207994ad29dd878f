#pragma once
// Binding of the host runtime table and the base runtime's start-up, once
// per process. Without a table every service uses its local fallback.

#include <cstddef>
#include <cstdint>

namespace pelk {

struct rpt_api;

class init {
public:
    // Binds the table (null allowed) and runs the start-up. Throws
    // "pelk-rpt already initialized" on a second call (even after a failed
    // one) and "pelk-rpt api missing" for a table below version 16.
    explicit init(const rpt_api* table);
};

// Allocates and runs init; false when it threw. The metrics manager is
// chosen by the caller's plug-in start-up.
bool init_runtime(const rpt_api* table);

// The log filter installed for tables of version 16 and up: the line goes to
// the host's log write and nowhere else.
int host_log_filter(const char* line, size_t length, int, void*);
// Stored at 0xfc for versions 16 to 21: drops the logger prefix and line ends,
// hands the rest to the host's log write, then calls the continuation with
// the unchanged line.
using log_continuation = void (*)(const char* line, size_t length);
void host_log_adapter(const char* line, size_t length, size_t prefix_length, log_continuation next);

// Records the host's registry object (field 0x10c); null or the same one
// changes nothing.
void adopt_host_registry(void* registry);
void* host_registry();

namespace detail {
// Per library copy: when on, the binding and the services it backs take
// everything from the host's table and have no local stand-in (no local
// pool, log writer or process lock). Set before the binding; off by default.
void require_host_services(bool on);
bool host_services_required();
} // namespace detail

} // namespace pelk
