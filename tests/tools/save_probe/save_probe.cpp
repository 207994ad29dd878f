// Stores one set flag per word of its argument and runs the elevated save:
// 0 when it succeeded, 3 when it threw "Error in 'save'", 4 otherwise.

#include "pelk/exception.h"
#include "tests/support/fixed_flag_item.h"
#include "tools/toggle_recorder/src/tool.h"

#include <sstream>


int main(int argc, char** argv) {
    toggle_recorder::proxy_storage storage;
    std::istringstream words(argc > 1 ? argv[1] : "");
    for (std::string w; words >> w;) storage.store(w.c_str(), test_support::fixed_flag_item(true, false));
    try {
        storage.save();
        return 0;
    } catch (const pelk::exception& e) {
        return std::string(e.what()) == ":Error in 'save'" ? 3 : 4;
    } catch (...) {
        return 4;
    }
}
