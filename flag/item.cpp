#include "flag/item.h"

#include <map>
#include <mutex>
#include <string>

namespace flag {

namespace {
struct pins {
    std::mutex mutex;
    std::map<std::string, bool> values;  // guarded by mutex
};
pins& pinned() {
    static pins p;
    return p;
}
} // namespace

bool item::get() const {
    auto& p = pinned();
    std::lock_guard lock(p.mutex);
    auto it = p.values.find(text_);
    return it == p.values.end() ? default_ : it->second;
}

namespace testing {
void pin(const char* text, bool value) {
    auto& p = pinned();
    std::lock_guard lock(p.mutex);
    p.values[text] = value;
}
void unpin(const char* text) {
    auto& p = pinned();
    std::lock_guard lock(p.mutex);
    p.values.erase(text);
}
} // namespace testing

} // namespace flag
