// Stores one set flag per word of its argument and runs the elevated save:
// 0 when it succeeded, 3 when it threw "Error in 'save'", 4 otherwise.

#include "pelk/exception.h"
#include "tools/toggle_recorder/src/tool.h"

#include <sstream>

namespace {
class set_item final : public flag::item_api {
public:
    int32_t version() const override { return 2; }
    bool value() const override { return true; }
    bool is_default() const override { return false; }
    void set(bool, bool) override {}
    const char* tag() const override { return nullptr; }
    int32_t declaration_count() const override { return 1; }
    bool is_declared_ex() const override { return false; }
    bool default_value() const override { return false; }
};
} // namespace

int main(int argc, char** argv) {
    toggle_recorder::proxy_storage storage;
    std::istringstream words(argc > 1 ? argv[1] : "");
    for (std::string w; words >> w;) storage.store(w.c_str(), set_item());
    try {
        storage.save();
        return 0;
    } catch (const pelk::exception& e) {
        return std::string(e.what()) == ":Error in 'save'" ? 3 : 4;
    } catch (...) {
        return 4;
    }
}
