#pragma once
// The metrics manager: the host's "metrics_ifc" object or the local store.
// Slot order is part of the host contract, so there is no virtual destructor.

#include "metric/descriptor.h"
#include "metric/stats_ifc.h"

#include <cstdint>

namespace pelk::metric {

class stats_ifc_manager_2;

using metric_factory = stats_ifc* (*)(const char* name);

// The root under which a manager crosses the host boundary.
class stats_ifc_manager {
public:
    virtual int32_t version() const = 0;  // 2

    // The manager's create, or the inert handle when it answers with nothing or
    // with a metric of another type, name or range.
    static stats_ifc* get_checked(stats_ifc_manager_2* manager, const pelk::metric::descriptor& d);
    // An enum of the values 1 to count.
    static stats_ifc* get_enum(stats_ifc_manager_2* manager, const char* name, int32_t count);
    // A predefined type (4 to 12) with its fixed range; others give the inert handle.
    static stats_ifc* get_typed(stats_ifc_manager_2* manager, int32_t type, const char* name);

protected:
    stats_ifc_manager() = default;
    stats_ifc_manager(const stats_ifc_manager&) = default;
    stats_ifc_manager& operator=(const stats_ifc_manager&) = default;
    ~stats_ifc_manager() = default;
};

class stats_ifc_manager_2 : public stats_ifc_manager {
public:
    // 0 for null, a size below 56 or an empty name.
    virtual uint64_t descriptor_key(const pelk::metric::descriptor* d) const = 0;
    // A new handle, never null (the inert handle when the metric cannot be made).
    virtual stats_ifc* create(const pelk::metric::descriptor& d, bool copy_strings) = 0;
    // One handle per name, made by factory(name) on first use; null for an
    // unknown name without a factory.
    virtual stats_ifc* get_or_create(const char* name, metric_factory factory) = 0;
    virtual stats_ifc* metric_at(uint32_t index) = 0;
    // The block's descriptor and size; false without a block.
    virtual bool share_block(int32_t* descriptor, uint32_t* size) = 0;
    // Adopts metrics other processes wrote into the block.
    virtual void refresh() = 0;

protected:
    stats_ifc_manager_2() = default;
    stats_ifc_manager_2(const stats_ifc_manager_2&) = default;
    stats_ifc_manager_2& operator=(const stats_ifc_manager_2&) = default;
    ~stats_ifc_manager_2() = default;
};

// The inert handle and the inert manager.
stats_ifc* inert_metric();
stats_ifc_manager_2* inert_manager();

// The process's manager: the inert one until set_manager installs another.
stats_ifc_manager_2* get_manager();
// Null changes nothing. Called once at start-up, before metrics are used.
void set_manager(stats_ifc_manager_2* manager);

// The handle a use site keeps: the manager's one handle for the name, made by
// the site's factory on first use, so the manager (the host's included) knows
// the metric by its name. Never null. A null manager means get_manager().
stats_ifc* site_handle(stats_ifc_manager_2* manager, const char* name, metric_factory factory);
// The manager a factory asks: the one whose get_or_create, reached through
// site_handle, runs it on this thread; otherwise get_manager().
stats_ifc_manager_2* factory_manager();

// Site factories for a predefined type and for an enum of 1 to Count.
template <int32_t Type>
stats_ifc* typed_factory(const char* name) {
    return stats_ifc_manager::get_typed(factory_manager(), Type, name);
}
template <int32_t Count>
stats_ifc* enum_factory(const char* name) {
    return stats_ifc_manager::get_enum(factory_manager(), name, Count);
}

} // namespace pelk::metric
