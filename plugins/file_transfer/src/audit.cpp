/*
 * Turns file-manager requests and host audit calls into audit reports for one session. audit_impl
 * stands between the plug-in and the host's sink: a report goes to the sink while one is attached,
 * gets a generated description when none was given, and a record also enters the history bound to
 * the bridge's session key. create_request builds an audit_request_impl that reports its start at
 * once and its end on its first finish. Until then the request holds a counted reference to its
 * audit_impl.
 */
#include "plugins/file_transfer/src/audit.h"

#include "pelk/mutex.h"
#include "plugins/common/host_values.h"
#include "plugins/common/state.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <optional>
#include <utility>

namespace ft_audit {

namespace {

// Host-boundary callbacks over a const field_list*. Each pair hands out pointers into the list's
// own strings, so the list must outlive the call that reads it.
pelk_abi::string_pair field_pair(const void* handle, size_t index) {
    const auto& [key, value] = (*static_cast<const field_list*>(handle))[index];
    return {&plugin::string_reader_table, &key, &plugin::string_reader_table, &value};
}
size_t field_count(const void* handle) { return static_cast<const field_list*>(handle)->size(); }

// describe in audit_history turns "desk" into "operator" and any other side into "client".
const char* side(bool client) { return client ? "client" : "desk"; }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A member read as a string ("" when missing or of another kind).
std::string string_member(const veskjson::element& args, const char* key) {
    const auto* members = args.object_ptr();
    if (!members) return {};
    auto it = members->find(key);
    std::string text;
    return it != members->end() && it->second.get_string(text) ? text : std::string();
}

// The string items of an array member, in order.
std::vector<std::string> string_items(const veskjson::element& args, const char* key) {
    std::vector<std::string> items;
    const auto* members = args.object_ptr();
    if (!members) return items;
    auto it = members->find(key);
    if (it == members->end() || !it->second.array_ptr()) return items;
    for (const auto& item : *it->second.array_ptr()) {
        std::string text;
        if (item.get_string(text)) items.push_back(std::move(text));
    }
    return items;
}

// "status" read as an integer; 200 when absent or of another kind.
int64_t status_of(const veskjson::element& result) {
    const auto* members = result.object_ptr();
    if (!members) return 200;
    auto it = members->find("status");
    int64_t status = 200;
    return it != members->end() && it->second.get_int(status) ? status : 200;
}

class audit_impl;

// finish can be reached from any thread and from the destructor. lock_ makes exactly one call take
// owner_, and so report the end.
class audit_request_impl final : public audit_request {
public:
    audit_request_impl(pelk::refc_obj<audit_impl> owner, const std::string& name, const veskjson::element& args,
                       bool remote_origin);
    ~audit_request_impl() override;

    veskjson::element finish(const outcome& result) override;
    void set_quiet() override {
        pelk::scoped_lock hold(lock_);
        quiet_ = true;
    }
    std::string event_group_id() override { return event_group_id_; }

    // Reported at creation, unless the request is a bare "permission".
    field_list start_fields() const {
        return {{"event_group_id", event_group_id_}, {"type", type_},           {"state", state_},
                {"source", source_},                 {"destination", destination_}, {"target", target_},
                {"origin", origin_}};
    }

private:
    pelk::rec_mutex lock_;  // guards owner_, result_, quiet_ and origin_
    pelk::refc_obj<audit_impl> owner_;  // taken out by the first finish
    veskjson::element result_;
    bool is_client_;
    bool remote_;
    bool quiet_ = false;
    std::string event_group_id_, type_, state_, source_, destination_, target_, origin_;
};

class audit_impl final : public audit_ifc {
public:
    // history_ is built from bridge_, which is declared before it and so is initialised first.
    // bind_history attaches the bridge to the shared history, and the destructor detaches it
    // again.
    audit_impl(plugin_abi::audit_ifc* owner, pelk::refc_obj<ft_common::v4_ifc> bridge)
        : owner_(owner), bridge_(std::move(bridge)), history_(bind_history(bridge_)),
          is_client_(bridge_->is_client()) {}
    ~audit_impl() override { history_->detach_bridge(bridge_.get()); }

    void report(int32_t kind, const sr* category_table, const void* category_text, const sr* description_table,
                const void* description, const pelk_abi::string_pair_list* fields_table, const void* fields,
                const pelk_abi::string_writer* result_table, void* result) override {
        // Copied once: the description and the history read the same list.
        std::optional<field_list> copied;
        // The host's fields are copied at most once, and only when a description must be made or
        // the report is a record.
        auto copy = [&]() -> const field_list& {
            if (!copied) copied = copy_fields(fields_table, fields);
            return *copied;
        };
        // With no sink attached, only the history sees the report. A description from the host is
        // kept; an empty one is replaced by the table text for the fields' type and state.
        if (auto owner = current_owner()) {
            std::string text = plugin::string_from_host(description_table, description);
            if (text.empty()) text = describe(copy(), *bridge_);
            owner->report(kind, category_table, category_text, &plugin::string_reader_table, &text, fields_table,
                          fields, result_table, result);
        }
        // Records enter the history even after detach_owner. Events (kind 1) are only forwarded.
        if (kind == kind_record) history_->add_record(copy());
    }

    // The sink is swapped out under the lock and released outside it, so the host's detach_owner
    // never runs while lock_ is held. Anything it throws is dropped.
    void detach_owner() override {
        plugin::host_ref<plugin_abi::audit_ifc> taken;
        {
            pelk::scoped_lock hold(lock_);
            std::swap(taken, owner_);
        }
        try {
            if (taken) taken->detach_owner();
        } catch (...) {
        }
    }

    uint32_t owner_query() override {
        auto owner = current_owner();
        return owner ? owner->owner_query() : 0;
    }

    veskjson::element query_history(const veskjson::element& request) override { return history_->query(request); }

    pelk::refc_obj<audit_request> create_request(const std::string& name, const veskjson::element& args,
                                                 bool remote_origin) override {
        // The new request is owned by held before the start report. Only the exact name
        // "permission" skips that report; "permission.remote" is still reported.
        auto* request = new audit_request_impl(pelk::refc_obj<audit_impl>(this), name, args, remote_origin);
        pelk::refc_obj<audit_request> held(request);
        if (name != "permission") ft_audit::report(*this, kind_record, request->start_fields());
        return held;
    }

    bool is_client() const { return is_client_; }

private:
    plugin::host_ref<plugin_abi::audit_ifc> current_owner() {
        pelk::scoped_lock hold(lock_);
        return owner_;
    }

    static field_list copy_fields(const pelk_abi::string_pair_list* table, const void* fields) {
        field_list out;
        if (!table || !fields) return out;
        const size_t count = table->count(fields);
        out.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const pelk_abi::string_pair p = table->pair(fields, i);
            out.emplace_back(plugin::string_from_host(p.key_table, p.key),
                             plugin::string_from_host(p.value_table, p.value));
        }
        return out;
    }

    pelk::rec_mutex lock_;
    plugin::host_ref<plugin_abi::audit_ifc> owner_;  // guarded by lock_; empty after detach_owner
    pelk::refc_obj<ft_common::v4_ifc> bridge_;
    pelk::refc_obj<audit_history> history_;
    bool is_client_;
};

// Every field is derived from the name and the arguments. Example: on the desk side, "mv.remote"
// with files ["a","b"] gives remote_ true, type "mv", state "request", source "a", destination "b"
// and target "client". A name without ".remote" keeps its whole text as base, because substr with
// npos takes everything.
audit_request_impl::audit_request_impl(pelk::refc_obj<audit_impl> owner, const std::string& name,
                                       const veskjson::element& args, bool remote_origin)
    : owner_(std::move(owner)), is_client_(owner_->is_client()),
      remote_(name.size() >= 7 && name.compare(name.size() - 7, 7, ".remote") == 0),
      event_group_id_(new_event_group_id()) {
    const std::string base = name.substr(0, name.find(".remote"));
    type_ = base == "send_dest" ? "transfer" : base;
    const bool list = starts_with(name, "list"), permission = starts_with(name, "permission");
    if (list && string_member(args, "refresh") == "refresh") {
        state_ = "refresh";
    } else if (permission) {
        state_ = string_member(args, "action");
    } else {
        state_ = "request";
    }
    if (list || permission) {
        source_ = string_member(args, "n");
    } else {
        const auto files = string_items(args, "files");
        if (!files.empty()) source_ = files[0];
    }
    const auto files = string_items(args, "files");
    destination_ = starts_with(name, "mv") && files.size() >= 2 ? files[1] : string_member(args, "destination");
    // The target is the local side unless the name ends in ".remote". The origin is the local side
    // unless the peer sent the request.
    target_ = side(is_client_ != remote_);
    origin_ = side(is_client_ != remote_origin);
}

// Dropped unfinished, a request ends as a status 500 failure. After a real finish this call only
// returns the stored result. Exceptions are swallowed because a destructor must not throw.
audit_request_impl::~audit_request_impl() {
    try {
        (void)finish(pelk::exception("audit finish not called"));
    } catch (...) {
    }
}

// The first call swaps owner_ out and builds result_ under the lock. Later calls find owner_ empty
// and return that result unchanged, so the end is reported once, and outside the lock.
veskjson::element audit_request_impl::finish(const outcome& result) {
    pelk::refc_obj<audit_impl> owner;
    std::string error;
    bool quiet = false;
    veskjson::element answer;
    {
        pelk::scoped_lock hold(lock_);
        std::swap(owner, owner_);
        if (!owner) return result_;
        if (const auto* value = std::get_if<veskjson::element>(&result)) {
            result_ = *value;
            auto& status = result_.get_or_create("status");
            if (status.is_null()) status.set_int() = 200;
        } else {
            error = std::get<pelk::exception>(result).what();
            result_.get_or_create("status").set_int() = 500;
            result_.get_or_create("description").set_string() = error;
        }
        quiet = quiet_;
        answer = result_;
    }
    // status_of counts a non-integer status as 200, so such an answer is treated as success here.
    const int64_t status = status_of(answer);
    if (quiet && status == 200) return answer;
    std::string state = "done";
    std::string origin = origin_;
    // A failed transfer is reported as a cancel by the target's side. For a local request on the
    // desk, origin becomes "desk". A permission end keeps the action read at creation.
    if (type_ == "transfer" && status != 200) {
        state = "cancel";
        origin = side(is_client_ != remote_);
    } else if (type_ == "permission") {
        state = state_;
    }
    // The owner's report gets an empty description, so describe makes the text. error stays empty
    // on success.
    ft_audit::report(*owner, kind_record,
                     {{"event_group_id", event_group_id_},
                      {"type", type_},
                      {"state", state},
                      {"source", source_},
                      {"destination", destination_},
                      {"target", target_},
                      {"origin", origin},
                      {"status", std::to_string(status)},
                      {"error", error}});
    return answer;
}

} // namespace

// report below passes this table, and the handle given with it must be a const field_list*.
const pelk_abi::string_pair_list field_list_table{0, -1, &field_pair, &field_count};

pelk::refc_obj<audit_ifc> create_audit(plugin_abi::audit_ifc* sink, pelk::refc_obj<ft_common::v4_ifc> bridge) {
    return pelk::refc_obj<audit_ifc>(new audit_impl(sink, std::move(bridge)));
}

// The category and the empty description are passed as local strings. What the sink writes into
// result is discarded.
void report(plugin_abi::audit_ifc& audit, int32_t kind, const field_list& fields) {
    const std::string category_text = category, description;
    std::string result;
    audit.report(kind, &plugin::string_reader_table, &category_text, &plugin::string_reader_table, &description,
                 &field_list_table, &fields, &plugin::string_writer_table, &result);
}

} // namespace ft_audit
