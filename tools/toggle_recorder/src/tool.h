#pragma once
// The flag settings tool: applies one settings string to the system-wide
// flag store, and the elevated save that starts it through pkexec.

#include "flag/flag_api.h"
#include "tools/toggle_recorder/src/proxy_storage.h"

#include <memory>
#include <string>

namespace toggle_recorder {

// The registry over the system flag store, with the known flags, made once.
flag::init_item_api* get_local_api();

// Wraps the in-memory store; its save hands the settings string to this
// program beside the running executable, run as root through pkexec.
class proxy_storage final : public flag::item_storage_ex_api {
public:
    proxy_storage() : memory_(std::make_unique<memory::proxy_storage>()) {}

    void store(const char* name, const flag::item_api& item) override { memory_->store(name, item); }
    int32_t get(const char* name) override { return memory_->get(name); }
    std::string save() override;
    void load(flag::init_item_api* registry, const std::string& settings) const override {
        memory_->load(registry, settings);
    }

private:
    std::unique_ptr<memory::proxy_storage> memory_;
};

// The main routine: 0 when every entry of the settings string reached the
// store, 1 otherwise.
int run(int argc, char** argv);

} // namespace toggle_recorder
