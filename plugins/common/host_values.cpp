/*
 * Gives the host C-style function tables over the plug-in's own values, each function casting an
 * opaque handle back to its C++ type, and copies values the host hands over into veskjson elements
 * through the host's tables. Value receivers wrap a pelk::fut<element> in shared state: clones
 * share the future and one waiter map, and the first registered waiter starts a single
 * when_answered watch that later drains the map. answer_task runs its callback once, on answer or
 * from its destructor. Most receiver functions catch every exception and report failure through
 * their return value.
 */
#include "plugins/common/host_values.h"

#include "pelk/exception.h"
#include "pelk/ptask.h"

#include <memory>
#include <mutex>

namespace plugin {

namespace {

using veskjson::element;
using pelk_abi::ref;

// Strings (packed tables).
const char* sr_data(const void* h) { return static_cast<const std::string*>(h)->data(); }
size_t sr_size(const void* h) { return static_cast<const std::string*>(h)->size(); }
void sw_assign(void* h, const char* data, size_t size) { static_cast<std::string*>(h)->assign(data, size); }
void sw_append(void* h, const char* data, size_t size) { static_cast<std::string*>(h)->append(data, size); }
// Returns the data pointer of the now empty string; it stays usable only until the string is next
// changed.
char* sw_clear(void* h) {
    auto* s = static_cast<std::string*>(h);
    s->clear();
    return s->data();
}

// Elements.
const element* as_element(const void* h) { return static_cast<const element*>(h); }
// A null handle gives -1, which element_from_host rejects through its default case.
int32_t er_kind(const void* h) { return h ? as_element(h)->kind() : -1; }
void* er_netbuf_string(const void* h) {
    // Only an element of exactly this kind yields its netbuf's handle; another kind, a null handle
    // or a null payload gives null.
    const netbuf* b = h && as_element(h)->kind() == element::netbuf_string_kind ? as_element(h)->netbuf_payload() : nullptr;
    return b ? b->handle() : nullptr;
}
void* er_netbuf_raw_json(const void* h) {
    const netbuf* b = h && as_element(h)->kind() == element::netbuf_raw_json_kind ? as_element(h)->netbuf_payload() : nullptr;
    return b ? b->handle() : nullptr;
}
// On a kind mismatch both halves are null, which string_from_host reads as empty text.
ref<pelk_abi::string_reader> er_text(const void* h, int32_t kind) {
    if (!h || as_element(h)->kind() != kind) return {nullptr, nullptr};
    return {&string_reader_table, as_element(h)->text_payload()};
}
ref<pelk_abi::string_reader> er_string(const void* h) { return er_text(h, element::string_kind); }
ref<pelk_abi::string_reader> er_raw_json(const void* h) { return er_text(h, element::raw_json_kind); }
// The table half is null when the element holds no array, so callers check it before calling
// through it, as element_from_host does.
ref<pelk_abi::array_reader> er_array(const void* h) {
    const element::array_t* a = h ? as_element(h)->array_ptr() : nullptr;
    return {a ? &array_reader_table : nullptr, a};
}
ref<pelk_abi::object_reader> er_object(const void* h) {
    const element::object_t* o = h ? as_element(h)->object_ptr() : nullptr;
    return {o ? &object_reader_table : nullptr, o};
}
// Null for a null handle or a non-integer element; element_from_host reads null as 0.
const int64_t* er_integer(const void* h) { return h ? as_element(h)->int_ptr() : nullptr; }

// An index past the end gives a null pair instead of throwing.
ref<pelk_abi::element_reader> ar_at(const void* h, size_t index) {
    const auto& a = *static_cast<const element::array_t*>(h);
    if (index >= a.size()) return {nullptr, nullptr};
    return {&element_reader_table, &a[index]};
}
size_t ar_count(const void* h) { return static_cast<const element::array_t*>(h)->size(); }

// Copies the key out of the host's table into a std::string, which can allocate, then does an
// exact lookup.
template <typename Map>
typename Map::const_iterator find_key(const void* h, const pelk_abi::string_reader* key_table, const void* key) {
    const auto& m = *static_cast<const Map*>(h);
    return m.find(string_from_host(key_table, key));
}

// Any exception while copying the key or searching is reported as not found.
bool or_has(const void* h, const pelk_abi::string_reader* kt, const void* key) {
    try {
        return find_key<element::object_t>(h, kt, key) != static_cast<const element::object_t*>(h)->end();
    } catch (...) {
        return false;
    }
}
// The writer receives the address of the value stored in the map, not a copy.
bool or_get(const void* h, const pelk_abi::string_reader* kt, const void* key, const pelk_abi::element_writer* w,
            void* wh) {
    auto it = find_key<element::object_t>(h, kt, key);
    if (it == static_cast<const element::object_t*>(h)->end()) return false;
    w->build(wh, &element_reader_table, &it->second);
    return true;
}
size_t or_size(const void* h) { return static_cast<const element::object_t*>(h)->size(); }
// Members are visited in the map's sorted key order, each key and value as a handle into the map
// itself.
void or_for_each(const void* h, pelk_abi::member_fn callback, void* context) {
    for (const auto& [key, value] : *static_cast<const element::object_t*>(h))
        callback(context, &string_reader_table, &key, &element_reader_table, &value);
}

bool smr_has(const void* h, const pelk_abi::string_reader* kt, const void* key) {
    return find_key<string_map>(h, kt, key) != static_cast<const string_map*>(h)->end();
}
bool smr_get(const void* h, const pelk_abi::string_reader* kt, const void* key, const pelk_abi::string_writer* w,
             void* wh) {
    auto it = find_key<string_map>(h, kt, key);
    if (it == static_cast<const string_map*>(h)->end()) return false;
    w->assign(wh, it->second.data(), it->second.size());
    return true;
}
size_t smr_size(const void* h) { return static_cast<const string_map*>(h)->size(); }
void smr_for_each(const void* h, pelk_abi::string_member_fn callback, void* context) {
    for (const auto& [key, value] : *static_cast<const string_map*>(h))
        callback(context, &string_reader_table, &key, &string_reader_table, &value);
}

void ew_build(void* h, const pelk_abi::element_reader* table, const void* value) {
    element_from_host(table, value, *static_cast<element*>(h));
}
void iw_set(int32_t* h, int32_t value) { *h = value; }
int32_t ir_get(const int32_t* h) { return *h; }

// Receivers: every handle is one holder; clones share the future and its
// waiter list.
struct receiver_shared {
    // Shared by every clone, so a value delivered through one handle is seen through all of them.
    pelk::fut<element> future;
    std::mutex mutex;
    // Keyed by the waiter pointer, so registering the same waiter again replaces its function and
    // argument, and removal finds it.
    std::map<void*, std::pair<pelk_abi::waiter_fn, void*>> waiters;  // guarded by mutex
    // Set by the first registration and never reset, so at most one answer watch is started per
    // shared state.
    bool watching = false;                                           // guarded by mutex
};

struct receiver_holder {
    std::shared_ptr<receiver_shared> shared;
    // Keeps the message alive so the pointer rv_error_text returns stays valid until the next such
    // call on this handle or its release.
    std::string error;  // kept for error_text's answer
};

receiver_holder* holder(void* h) { return static_cast<receiver_holder*>(h); }

// The clone gets its own error buffer; an allocation failure returns null.
void* rv_clone(void* h) {
    try {
        return new receiver_holder{holder(h)->shared, {}};
    } catch (...) {
        return nullptr;
    }
}
// Deletes only this holder; the shared state lives while any other holder still points at it.
void rv_release(void* h) { delete holder(h); }
// Conversion happens before set_value, so a conversion failure leaves the future unset; every
// exception is swallowed.
void rv_deliver(void* h, const pelk_abi::element_reader* table, const void* value) {
    try {
        element e;
        element_from_host(table, value, e);
        holder(h)->shared->future.set_value(std::move(e));
    } catch (...) {
    }
}
// A null text becomes an empty message.
void rv_fail(void* h, const char* text) {
    try {
        holder(h)->shared->future.set_exception(pelk::exception(text ? text : ""));
    } catch (...) {
    }
}
// Null means a value was written; "" means the future holds no value or something threw.
const char* rv_get(void* h, const pelk_abi::element_writer* w, void* wh) {
    try {
        const auto& f = holder(h)->shared->future;
        if (!f.has_value()) return "";
        const element value = f.get();
        w->build(wh, &element_reader_table, &value);
        return nullptr;
    } catch (...) {
        return "";
    }
}
// Any failure while waiting is ignored, so the answer still comes from rv_get's checks.
const char* rv_wait_get(void* h, const pelk_abi::element_writer* w, void* wh) {
    try {
        (void)holder(h)->shared->future.wait(-1, false);
    } catch (...) {
    }
    return rv_get(h, w, wh);
}

// The map is swapped out under the lock and called outside it, so a waiter may add or remove
// waiters without deadlock; if every holder is gone the lock fails and nothing runs.
void run_waiters(const std::weak_ptr<receiver_shared>& weak) {
    auto shared = weak.lock();
    if (!shared) return;
    decltype(shared->waiters) taken;
    {
        std::lock_guard lock(shared->mutex);
        taken.swap(shared->waiters);
    }
    for (const auto& [waiter, call] : taken) {
        try {
            call.first(call.second);
        } catch (...) {
        }
    }
}

// False when the future was already answered (nothing registered).
bool register_waiter(void* h, void* waiter, pelk_abi::waiter_fn fn, void* argument) {
    // False when the future is no longer pending, so the caller fires at once instead of
    // registering.
    const auto& shared = holder(h)->shared;
    if (!shared->future.is_pending()) return false;
    bool start = false;
    {
        std::lock_guard lock(shared->mutex);
        shared->waiters[waiter] = {fn, argument};
        // exchange returns the old flag, so only the first registration sees false and starts the
        // watch.
        start = !std::exchange(shared->watching, true);
    }
    // Weak: the future must not keep its own receivers alive.
    if (start)
        when_answered(shared->future, [weak = std::weak_ptr<receiver_shared>(shared)](const pelk::fut_arg<element>&) {
            run_waiters(weak);
        });
    return true;
}

// On an already answered future fn runs at once on the calling thread with its argument.
void rv_add_waiter(void* h, void* waiter, pelk_abi::waiter_fn fn, void* argument) {
    try {
        if (!register_waiter(h, waiter, fn, argument)) fn(argument);
    } catch (...) {
    }
}
// 1 when the waiter was still registered, 0 otherwise, including after run_waiters has taken it.
int32_t rv_remove_waiter(void* h, void* waiter) {
    try {
        const auto& shared = holder(h)->shared;
        std::lock_guard lock(shared->mutex);
        return shared->waiters.erase(waiter) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
void rv_forward(void* h, const pelk_abi::value_receiver* to, void* to_handle) {
    forward_outcome(holder(h)->shared->future, to, to_handle);
}
// On an already answered future this variant calls notify with 1 instead of fn, and does nothing
// when notify_table is null.
void rv_add_waiter_notify(void* h, void* waiter, pelk_abi::waiter_fn fn, void* argument,
                          const pelk_abi::waiter_notify* notify_table, void* notify_handle) {
    try {
        if (!register_waiter(h, waiter, fn, argument) && notify_table) notify_table->notify(notify_handle, 1);
    } catch (...) {
    }
}
// Null unless the future failed; the message is copied into this holder's error string.
const char* rv_error_text(void* h) {
    try {
        auto failure = holder(h)->shared->future.failed_exception();
        if (!failure) return nullptr;
        holder(h)->error = failure->message();
        return holder(h)->error.c_str();
    } catch (...) {
        return nullptr;
    }
}

// Runs its function once the future is answered; one abandoned unanswered
// (its task dropped unrun) runs it from the destructor.
template <typename T>
class answer_task final : public pelk::ptask_void {
public:
    using fn_type = std::function<void(const pelk::fut_arg<T>&)>;
    answer_task(const pelk::fut<T>& f, fn_type fn)
        : ptask_void(pelk::inline_scheduler()), future_(f), fn_(std::move(fn)) {
        pelk::ptask_inputs_guard guard(this);
        future_.add_waiter(this, &guard);
    }
    // A task dropped before running still calls fn, with the future unanswered.
    ~answer_task() override {
        if (!ran_) call();
    }
    // Takes the task off the future's waiter list.
    void detach_inputs() override { future_.remove_waiter(this); }
    void run() override { call(); }

private:
    // ran_ is set first, so the destructor never calls a second time; an exception from fn is
    // swallowed.
    void call() noexcept {
        ran_ = true;
        try {
            fn_(future_);
        } catch (...) {
        }
    }
    pelk::fut_arg<T> future_;
    fn_type fn_;
    bool ran_ = false;
};

} // namespace

const pelk_abi::string_reader string_reader_table{0, &sr_data, &sr_size};
const pelk_abi::string_writer string_writer_table{0, &sw_assign, &sw_append, &sw_clear};
const pelk_abi::element_reader element_reader_table{0,         0,          &er_kind,  &er_netbuf_string,
                                                    &er_netbuf_raw_json, &er_string, &er_raw_json, &er_array,
                                                    &er_object, &er_integer};
const pelk_abi::array_reader array_reader_table{0, -1, &ar_at, &ar_count};
const pelk_abi::object_reader object_reader_table{0, -1, &or_has, &or_get, &or_size, &or_for_each};
const pelk_abi::string_map_reader string_map_reader_table{0, -1, &smr_has, &smr_get, &smr_size, &smr_for_each};
const pelk_abi::element_writer element_writer_table{0, 0, &ew_build};
const pelk_abi::int_reader int_reader_table{0, 0, &ir_get};
const pelk_abi::int_writer int_writer_table{0, 0, &iw_set};
const pelk_abi::value_receiver value_receiver_table{
    2,           -1,          &rv_clone,         &rv_release,  &rv_deliver,          &rv_fail,     &rv_get,
    &rv_wait_get, &rv_add_waiter, &rv_remove_waiter, &rv_forward, &rv_add_waiter_notify, &rv_error_text};

// Size is read first, and empty text returns without calling data, so a host need not supply a
// data pointer for it.
std::string string_from_host(const pelk_abi::string_reader* table, const void* handle) {
    if (!table || !handle) return {};
    const size_t size = table->size(handle);
    if (size == 0) return {};
    return std::string(table->data(handle), size);
}

void element_from_host(const pelk_abi::element_reader* table, const void* handle, element& out) {
    switch (table->kind(handle)) {
    case element::null_kind:
        out.clear();
        return;
    case element::string_kind: {
        auto r = table->string(handle);
        out.set_string() = string_from_host(r.table, r.handle);
        return;
    }
    case element::array_kind: {
        auto r = table->array(handle);
        const size_t n = r.table ? r.table->count(r.handle) : 0;
        auto& items = out.set_array();
        // Sized first, then each slot is filled by recursion through the host's item tables.
        items.resize(n);
        for (size_t i = 0; i < n; ++i) {
            auto item = r.table->at(r.handle, i);
            element_from_host(item.table, item.handle, items[i]);
        }
        return;
    }
    case element::object_kind: {
        auto r = table->object(handle);
        auto& members = out.set_object();
        // Cleared so the result holds only the host's members.
        members.clear();
        if (!r.table) return;
        struct context {
            element::object_t* members;
            std::exception_ptr failure;
        } collected{&members, nullptr};
        r.table->for_each(
            r.handle,
            [](void* ctx, const pelk_abi::string_reader* kt, const void* key, const pelk_abi::element_reader* vt,
               const void* value) {
                auto* c = static_cast<context*>(ctx);
                // After the first failure the remaining members are skipped.
                if (c->failure) return;
                // No exception may unwind through the host's loop.
                try {
                    // operator[] means a repeated key converts into the same slot, the later value
                    // replacing the earlier.
                    element_from_host(vt, value, (*c->members)[string_from_host(kt, key)]);
                } catch (...) {
                    c->failure = std::current_exception();
                }
            },
            &collected);
        // Rethrown only after the host's loop has returned.
        if (collected.failure) std::rethrow_exception(collected.failure);
        return;
    }
    case element::int_kind: {
        const int64_t* v = table->integer(handle);
        out.set_int() = v ? *v : 0;
        return;
    }
    case element::raw_json_kind: {
        auto r = table->raw_json(handle);
        out.set_raw_json() = string_from_host(r.table, r.handle);
        return;
    }
    case element::netbuf_string_kind: {
        netbuf& bytes = out.set_netbuf_string();
        // With a null netbuf handle the netbuf is left as set_netbuf_string made it.
        if (void* h = table->netbuf_string(handle)) bytes.assign_handle(h);
        return;
    }
    case element::netbuf_raw_json_kind: {
        netbuf& bytes = out.set_netbuf_raw_json();
        if (void* h = table->netbuf_raw_json(handle)) bytes.assign_handle(h);
        return;
    }
    default:
        throw pelk::error_in("make");
    }
}

// The caller owns the returned handle and frees it through rv_release.
void* new_receiver(const pelk::fut<element>& future) {
    auto shared = std::make_shared<receiver_shared>();
    shared->future = future;
    return new receiver_holder{std::move(shared), {}};
}

// The task is released right after construction; the caller keeps no pointer to it.
void when_answered(const pelk::fut<element>& future, answered_fn fn) {
    (new answer_task<element>(future, std::move(fn)))->release();
}

void when_settled(const pelk::fut<int>& future, settled_fn fn) {
    (new answer_task<int>(future, std::move(fn)))->release();
}

void forward_outcome(const pelk::fut_arg<element>& future, const pelk_abi::value_receiver* table,
                     void* handle) noexcept {
    try {
        // Failure is checked before get, so a failed future forwards its own message.
        if (auto failure = future.failed_exception()) {
            table->fail(handle, failure->message().c_str());
            return;
        }
        const element value = future.get();  // "fut not set" while pending
        table->deliver(handle, &element_reader_table, &value);
    } catch (const pelk::exception& e) {
        table->fail(handle, e.message().c_str());
    } catch (...) {
        // Exceptions other than pelk::exception forward an empty text.
        table->fail(handle, "");
    }
}

} // namespace plugin
