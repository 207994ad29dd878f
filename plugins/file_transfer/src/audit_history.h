#pragma once
// The records of one session key, kept for the host's user interface: their
// count published as "audit.count" and pages read through the audit object.
// Also the description texts that go with reports that bring none.

#include "pelk/json.h"
#include "pelk/mutex.h"
#include "pelk/refc.h"

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ft_common {
class v4_ifc;
}

namespace ft_audit {

using field_list = std::vector<std::pair<std::string, std::string>>;

// A history keeps at most this many records; the oldest go first, so page
// positions and "total" count the records still kept.
inline constexpr size_t history_record_cap = 10000;
// Histories that no audit object holds any more are dropped, oldest key
// binding first, once the table holds more than this many.
inline constexpr size_t idle_history_cap = 32;
// A burst of records publishes its count once, this long after the first:
// 200 ms unless set otherwise (a harness that runs many inputs a second).
int64_t count_delay_ms();
void set_count_delay_ms(int64_t ms);

// The count goes out through the bridge of the oldest audit object of the
// key that still lives; the history itself holds nothing of the host's, so
// that it may outlive every session of its key.
class audit_history final : public pelk::refc_obj_class {
public:
    audit_history();
    ~audit_history() override;

    // An audit object's bridge, from its creation until its destruction.
    void attach_bridge(ft_common::v4_ifc* bridge);
    void detach_bridge(ft_common::v4_ifc* bridge);

    void add_record(const field_list& fields);
    // {"from", "to"} gives {"data": records from to to - 1, "total": count},
    // or null when the range is not inside the history.
    veskjson::element query(const veskjson::element& request);
    size_t size();
    // Tests: drops every record.
    void clear();

private:
    // A record as reported, made into its object only when a page is asked
    // for: a kept object costs several times the bytes of its texts.
    struct stored_record {
        int64_t timestamp = 0;
        std::string id;
        std::string fields;  // each key and value after its length (4 bytes)
    };
    static veskjson::element to_object(const stored_record& r);
    void publish_count();

    pelk::rec_mutex lock_;  // guards bridges_, records_ and count_pending_
    std::vector<ft_common::v4_ifc*> bridges_;  // oldest first; each held by its audit object
    std::deque<stored_record> records_;  // oldest first
    bool count_pending_ = false;
};

// The history of the bridge's session key, created on first use, with the
// bridge attached. Throws what the bridge's session_key throws.
pelk::refc_obj<audit_history> bind_history(const pelk::refc_obj<ft_common::v4_ifc>& bridge);
// Tests: histories in the table.
size_t history_count();
// Tests and fuzz targets, between runs: drops the histories no audit object
// holds and empties the others, as a long run would otherwise keep every
// run's records.
void clear_histories();

// The translated description for the non-empty fields of a report.
std::string describe(const field_list& fields, ft_common::v4_ifc& bridge);
// "id_" and the next value of the process-wide record counter.
std::string next_record_id();
// "id_" and the next value of the process-wide event group counter.
std::string new_event_group_id();

} // namespace ft_audit
