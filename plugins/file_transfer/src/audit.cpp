#include "plugins/file_transfer/src/audit.h"

#include "pelk/mutex.h"
#include "plugins/common/state.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <utility>

namespace ft_audit {

namespace {

// Forwards to the host's sink until detached. The history of records and
// the audited requests come with the file manager.
class audit_impl final : public audit_ifc {
public:
    audit_impl(plugin_abi::audit_ifc* owner, pelk::refc_obj<ft_common::ft_common_ifc> bridge)
        : owner_(owner), bridge_(std::move(bridge)) {}

    void report(int32_t kind, const sr* category_table, const void* category, const sr* description_table,
                const void* description, const pelk_abi::string_pair_list* fields_table, const void* fields,
                const pelk_abi::string_writer* result_table, void* result) override {
        if (auto owner = current_owner())
            owner->report(kind, category_table, category, description_table, description, fields_table, fields,
                          result_table, result);
    }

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

private:
    plugin::host_ref<plugin_abi::audit_ifc> current_owner() {
        pelk::scoped_lock hold(lock_);
        return owner_;
    }

    pelk::rec_mutex lock_;
    plugin::host_ref<plugin_abi::audit_ifc> owner_;  // guarded by lock_; empty after detach_owner
    pelk::refc_obj<ft_common::ft_common_ifc> bridge_;
};

} // namespace

pelk::refc_obj<audit_ifc> create_audit(plugin_abi::audit_ifc* sink, pelk::refc_obj<ft_common::ft_common_ifc> bridge) {
    return pelk::refc_obj<audit_ifc>(new audit_impl(sink, std::move(bridge)));
}

} // namespace ft_audit
