/*
 * Keeps four process-wide live-object counts as plain integers whose addresses go to the host by
 * name; updates go through std::atomic_ref, so threads counting at once lose no step.
 */
#include "plugins/file_transfer/src/counters.h"

#include <atomic>

namespace ft {

namespace {

// Plain integers: the host reads them through their addresses.
int32_t values[4] = {0, 0, 0, 0};

// The enum's value is the index, matching object_counters' order.
std::atomic_ref<int32_t> cell(counter c) { return std::atomic_ref<int32_t>(values[static_cast<int>(c)]); }

} // namespace

std::array<counter_entry, 4> object_counters() {
    return {{{"file_transfer_socket_count", &values[0]},
             {"file_transfer_options_count", &values[1]},
             {"file_transfer_session_count", &values[2]},
             {"transfer_impl_count", &values[3]}}};
}

int32_t count_of(counter c) { return cell(c).load(); }
void count_up(counter c) { cell(c).fetch_add(1); }
void count_down(counter c) { cell(c).fetch_sub(1); }

} // namespace ft
