// The inert manager, the process's manager and the ways code obtains handles.

#include "metric/manager_ifc.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace pelk::metric {

namespace {

// In force until a manager is installed: every handle it gives is inert.
class inert_manager_impl final : public stats_ifc_manager_2 {
public:
    int32_t version() const override { return 2; }
    uint64_t descriptor_key(const pelk::metric::descriptor*) const override { return 0; }
    stats_ifc* create(const pelk::metric::descriptor&, bool) override { return inert_metric(); }
    stats_ifc* get_or_create(const char*, metric_factory) override { return inert_metric(); }
    stats_ifc* metric_at(uint32_t) override { return nullptr; }
    bool share_block(int32_t*, uint32_t*) override { return false; }
    void refresh() override {}
};

// Never destroyed: threads still winding down at exit may ask for handles.
inert_manager_impl& global_manager() {
    static inert_manager_impl* const manager = new inert_manager_impl;
    return *manager;
}

// Written once at start-up; atomic so that late readers on other threads are
// well defined.
std::atomic<stats_ifc_manager_2*> installed{nullptr};

// Set while site_handle asks a manager, so that the factory asks the same one
// (a factory is a plain function and carries no manager of its own).
thread_local stats_ifc_manager_2* asking = nullptr;

} // namespace

stats_ifc_manager_2* inert_manager() { return &global_manager(); }

stats_ifc_manager_2* get_manager() {
    stats_ifc_manager_2* m = installed.load(std::memory_order_acquire);
    return m ? m : &global_manager();
}

void set_manager(stats_ifc_manager_2* manager) {
    if (manager) installed.store(manager, std::memory_order_release);
}

stats_ifc_manager_2* factory_manager() { return asking ? asking : get_manager(); }

stats_ifc* site_handle(stats_ifc_manager_2* manager, const char* name, metric_factory factory) {
    if (!manager) manager = get_manager();
    struct asking_scope {
        stats_ifc_manager_2* outer;
        explicit asking_scope(stats_ifc_manager_2* m) : outer(std::exchange(asking, m)) {}
        ~asking_scope() { asking = outer; }
    } scope(manager);
    stats_ifc* h = manager->get_or_create(name, factory);
    return h ? h : inert_metric();
}

stats_ifc* stats_ifc_manager::get_checked(stats_ifc_manager_2* manager, const pelk::metric::descriptor& d) {
    if (!manager) return inert_metric();
    stats_ifc* h = manager->create(d, false);
    if (!h) return inert_metric();
    const pelk::metric::descriptor* hd = h->descriptor();
    // A host's manager may answer with a metric it already holds under the name.
    if (hd && hd->type == d.type && manager->descriptor_key(&d) == manager->descriptor_key(hd)) return h;
    return inert_metric();
}

stats_ifc* stats_ifc_manager::get_enum(stats_ifc_manager_2* manager, const char* name, int32_t count) {
    pelk::metric::descriptor d;
    d.name = name;
    d.name_length = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
    d.type = type_enum;
    d.min = 1;
    d.max = count;
    return get_checked(manager, d);
}

stats_ifc* stats_ifc_manager::get_typed(stats_ifc_manager_2* manager, int32_t type, const char* name) {
    const auto range = typed_range(type);
    if (!range) return inert_metric();
    pelk::metric::descriptor d;
    d.name = name;
    d.name_length = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
    d.type = type;
    d.min = range->min;
    d.max = range->max;
    return get_checked(manager, d);
}

} // namespace pelk::metric
