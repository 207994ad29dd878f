/*
 * Keeps the audit histories, one per session key, which are shared by every session bound to that
 * key. A process-wide table maps each key to one audit_history. bind_history reuses or creates
 * that history, attaches the caller's bridge and trims histories no one else holds. Each history
 * stores records as packed length-prefixed strings in a capped queue and rebuilds them as JSON
 * objects for paged queries. After a short delay it also tells its first attached bridge how many
 * records it holds. describe builds a record's readable text from a fixed type/state table.
 */
#include "plugins/file_transfer/src/audit_history.h"

#include "pelk/clock.h"
#include "pelk/ptask.h"
#include "pelk/timer.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ft_audit {

namespace {

struct table_entry {
    pelk::refc_obj<audit_history> history;
    uint64_t bound = 0;  // sequence number of the last binding
};

struct history_table {
    pelk::rec_mutex lock;
    std::map<std::string, table_entry> entries;  // guarded by lock
    uint64_t bindings = 0;                       // guarded by lock
};

// Lives until the plug-in is unloaded.
history_table& table() {
    // Allocated once and never deleted, so no destructor for the table runs at process exit.
    static history_table* const t = new history_table;
    return *t;
}

// Drops the histories only the table holds, oldest binding first, while
// there are more than the cap. Called under the table's lock; the dropped
// histories are handed out to be released after it.
void trim_idle(history_table& t, std::vector<pelk::refc_obj<audit_history>>& dropped) {
    // A history whose ref_count is 1 is held by the table alone. When every remaining entry is in
    // use, the loop stops while still above the cap rather than drop a live history. Each removal
    // rescans all entries.
    while (t.entries.size() > idle_history_cap) {
        auto oldest = t.entries.end();
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
            if (it->second.history->ref_count() == 1 && (oldest == t.entries.end() || it->second.bound < oldest->second.bound))
                oldest = it;
        if (oldest == t.entries.end()) return;
        // The history is moved out before the erase, so it is released when the caller's vector is
        // destroyed, outside the lock.
        dropped.push_back(std::move(oldest->second.history));
        t.entries.erase(oldest);
    }
}

std::atomic<int32_t> record_id_counter{0};
std::atomic<int32_t> event_group_counter{0};

// Wraps like the signed 32-bit counter it stands for.
std::string counter_text(std::atomic<int32_t>& counter) {
    // fetch_add returns the old value, and adding 1 in unsigned arithmetic cannot overflow before
    // the cast back. The first call gives "id_1". After "id_2147483647" the next is
    // "id_-2147483648".
    const uint32_t next = static_cast<uint32_t>(counter.fetch_add(1, std::memory_order_relaxed)) + 1u;
    return "id_" + std::to_string(static_cast<int32_t>(next));
}

struct description_row {
    std::string_view type, state, text;
};

// Rows are matched on exact type and state. describe fills the {{origin}} and {{target}}
// placeholders and passes the text to the bridge's translate.
constexpr description_row descriptions[] = {
    {"list", "request", "[]The {{origin}} requested to view a directory."},
    {"list", "done", "[]The {{origin}} viewed a directory."},
    {"list", "refresh", "[]The {{origin}} refreshed a directory."},
    {"rm", "request", "[]The {{origin}} requested to delete a file/directory."},
    {"rm", "done", "[]The {{origin}} deleted a file/directory."},
    {"mv", "request", "[]The {{origin}} requested to rename a file/directory."},
    {"mv", "done", "[]The {{origin}} renamed a file/directory."},
    {"mkdir", "request", "[]The {{origin}} requested to create a directory."},
    {"mkdir", "done", "[]The {{origin}} created a directory."},
    {"permission", "request", "[]The {{origin}} requested permission to view files."},
    {"permission", "grant", "[]The {{origin}} granted permission to view files to the {{target}}."},
    {"permission", "deny", "[]The {{origin}} denied the {{target}} permission to view files."},
    {"permission", "revoke", "[]The {{origin}} revoked permission to view files from the {{target}}."},
    {"transfer", "request", "[]The {{origin}} requested a transfer."},
    {"transfer", "start", "[]Transfer has started."},
    {"transfer", "pause", "[]The {{origin}} paused a transfer."},
    {"transfer", "continue", "[]The {{origin}} resumed a transfer."},
    {"transfer", "cancel", "[]The {{origin}} cancelled a transfer."},
    {"transfer", "finish", "[]Transfer has finished."},
    {"transfer", "done", "[]Transfer is complete."},
    {"desktop_directory", "request", "[]{{origin}} requested information about desktop directory."},
    {"desktop_directory", "done", "[]{{origin}} received information about desktop directory."},
    {"drop_location", "request", "[]The {{origin}} requested information about the default transfer location."},
    {"drop_location", "done", "[]The {{origin}} received information about the default transfer location."},
    {"manager", "open", "[]The {{origin}} opened the File Manager."},
};

// The last non-empty value of the key: later pairs replace earlier ones, and
// empty values count as absent.
std::string value_of(const field_list& fields, std::string_view key) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->first == key && !it->second.empty()) return it->second;
    return {};
}

void replace_all(std::string& text, const std::string& placeholder, const std::string& by) {
    // Searching resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + by.size()))
        text.replace(at, placeholder.size(), by);
}

// Any side other than "desk", a missing one included, reads as "client".
const char* role_name(const std::string& side) { return side == "desk" ? "operator" : "client"; }

// A member read as an integer; fallback when missing or of another kind.
int64_t int_member(const veskjson::element& request, const char* key, int64_t fallback) {
    const auto* members = request.object_ptr();
    if (!members) return fallback;
    auto it = members->find(key);
    int64_t value = 0;
    return it != members->end() && it->second.get_int(value) ? value : fallback;
}

// Delay in milliseconds before a history publishes its record count. Records added in that time
// share one publication.
std::atomic<int64_t> count_delay{200};

} // namespace

int64_t count_delay_ms() { return count_delay.load(std::memory_order_relaxed); }
void set_count_delay_ms(int64_t ms) { count_delay.store(ms, std::memory_order_relaxed); }

std::string next_record_id() { return counter_text(record_id_counter); }
std::string new_event_group_id() { return counter_text(event_group_counter); }

audit_history::audit_history() = default;

audit_history::~audit_history() = default;

// Several sessions with the same session key attach their bridges to one history. detach_bridge
// removes a single occurrence.
void audit_history::attach_bridge(ft_common::v4_ifc* bridge) {
    pelk::scoped_lock hold(lock_);
    bridges_.push_back(bridge);
}

void audit_history::detach_bridge(ft_common::v4_ifc* bridge) {
    pelk::scoped_lock hold(lock_);
    auto it = std::find(bridges_.begin(), bridges_.end(), bridge);
    if (it != bridges_.end()) bridges_.erase(it);
}

// The fields are packed outside the lock. Each key and each value becomes a 4-byte native-order
// length followed by its bytes. Example: the pair {"type","rm"} packs to 4+4+4+2 = 14 bytes. The
// timestamp is in whole seconds.
void audit_history::add_record(const field_list& fields) {
    stored_record record;
    record.timestamp = pelk::realtime_ms() / 1000;
    record.id = next_record_id();
    size_t bytes = 0;
    for (const auto& [key, value] : fields) bytes += 8 + key.size() + value.size();
    record.fields.reserve(bytes);
    for (const auto& [key, value] : fields)
        for (const std::string* text : {&key, &value}) {
            const uint32_t length = static_cast<uint32_t>(text->size());
            record.fields.append(reinterpret_cast<const char*>(&length), sizeof length);
            record.fields.append(*text);
        }

    pelk::scoped_lock hold(lock_);
    // Only the first record after a publication arms the timer. The callback holds a counted self,
    // so the history lives until the timer fires.
    if (!count_pending_) {
        count_pending_ = true;
        try {
            pelk::fut<int> due;
            pelk::make_timer_fut(&due, pelk::relative_time() + count_delay_ms(), nullptr);
            pelk::refc_obj<audit_history> self(this);
            pelk::when_settled<int>(due, [self](const pelk::fut_arg<int>&) { self->publish_count(); });
        } catch (...) {
            // No timer: the next record tries again.
            count_pending_ = false;
        }
    }
    records_.push_back(std::move(record));
    // Beyond history_record_cap the oldest record is dropped, and every query position shifts down
    // by one.
    if (records_.size() > history_record_cap) records_.pop_front();
}

// The count and the first bridge are read under the lock, but set_audit_count is called outside
// it. With no bridge attached the count is not sent.
void audit_history::publish_count() {
    size_t count = 0;
    pelk::refc_obj<ft_common::v4_ifc> bridge;
    {
        pelk::scoped_lock hold(lock_);
        count = records_.size();
        if (!bridges_.empty()) bridge = pelk::refc_obj<ft_common::v4_ifc>(bridges_.front());
        // Cleared on every path, so that one failed publication does not stop later ones.
        count_pending_ = false;
    }
    try {
        if (bridge) bridge->set_audit_count(count);
    } catch (...) {
    }
}

// timestamp and id are written first, so a field named "id" or "timestamp" overrides them.
// Decoding follows the layout add_record writes: a length, then the bytes, first for the key and
// then for the value.
veskjson::element audit_history::to_object(const stored_record& r) {
    veskjson::element record;
    auto& members = record.set_object();
    members["timestamp"].set_int() = r.timestamp;
    members["id"].set_string() = r.id;
    // A later field replaces an earlier member of its name.
    const std::string_view all(r.fields);
    for (size_t at = 0; at < all.size();) {
        std::string_view texts[2];
        for (auto& text : texts) {
            uint32_t length = 0;
            std::memcpy(&length, all.data() + at, sizeof length);
            text = all.substr(at + sizeof length, length);
            at += sizeof length + length;
        }
        members[std::string(texts[0])].set_string() = std::string(texts[1]);
    }
    return record;
}

// Positions count from the oldest stored record, and to defaults to the record count. Example:
// with 5 records, {"from": 2} answers records 2 to 4 and total 5. A negative to becomes a huge
// unsigned value and is rejected like any empty or out-of-range page. A rejected page returns the
// element as default-constructed.
veskjson::element audit_history::query(const veskjson::element& request) {
    const int64_t from = int_member(request, "from", 0);
    veskjson::element answer;
    pelk::scoped_lock hold(lock_);
    const size_t count = records_.size();
    const int64_t to = int_member(request, "to", static_cast<int64_t>(count));
    if (from < 0 || static_cast<uint64_t>(to) > count || from >= to) return answer;
    auto& members = answer.set_object();
    auto& data = members["data"].set_array();
    data.reserve(static_cast<size_t>(to - from));
    for (auto it = records_.begin() + from; it != records_.begin() + to; ++it) data.push_back(to_object(*it));
    members["total"].set_int() = static_cast<int64_t>(count);
    return answer;
}

size_t audit_history::size() {
    pelk::scoped_lock hold(lock_);
    return records_.size();
}

// A key's entry is created on its first bind and reused after that, so a later session with the
// same key sees the earlier records. bound takes this bind's sequence number, so trim_idle drops
// the least recently bound idle history first.
pelk::refc_obj<audit_history> bind_history(const pelk::refc_obj<ft_common::v4_ifc>& bridge) {
    auto& t = table();
    // dropped is declared before the lock guard, so its histories are released after the guard
    // unlocks.
    std::vector<pelk::refc_obj<audit_history>> dropped;  // released after the lock
    pelk::scoped_lock hold(t.lock);
    const std::string key = bridge->session_key();
    auto& entry = t.entries[key];
    if (!entry.history) entry.history = pelk::refc_obj<audit_history>(new audit_history);
    entry.history->attach_bridge(bridge.get());
    entry.bound = ++t.bindings;
    // This copy is taken before trim_idle and raises the count above 1, so the history just bound
    // is never trimmed.
    pelk::refc_obj<audit_history> found = entry.history;
    trim_idle(t, dropped);
    return found;
}

void audit_history::clear() {
    pelk::scoped_lock hold(lock_);
    records_.clear();
    records_.shrink_to_fit();
}

// Histories held only by the table are removed. Histories still bound to a session stay, emptied,
// so their holders keep a valid object.
void clear_histories() {
    auto& t = table();
    std::vector<pelk::refc_obj<audit_history>> dropped;  // released after the lock
    pelk::scoped_lock hold(t.lock);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (it->second.history->ref_count() == 1) {
            dropped.push_back(std::move(it->second.history));
            it = t.entries.erase(it);
        } else {
            it->second.history->clear();
            ++it;
        }
    }
}

size_t history_count() {
    auto& t = table();
    pelk::scoped_lock hold(t.lock);
    return t.entries.size();
}

// The last non-empty type and state pick the row. With no matching row the text stays empty and is
// still passed to translate. Example: type "rm", state "done" and origin "desk" give "[]The
// operator deleted a file/directory." before translation.
std::string describe(const field_list& fields, ft_common::v4_ifc& bridge) {
    const std::string type = value_of(fields, "type"), state = value_of(fields, "state");
    std::string text;
    for (const auto& row : descriptions)
        if (row.type == type && row.state == state) {
            text = row.text;
            break;
        }
    replace_all(text, "{{origin}}", role_name(value_of(fields, "origin")));
    replace_all(text, "{{target}}", role_name(value_of(fields, "target")));
    return bridge.translate(text);
}

} // namespace ft_audit
