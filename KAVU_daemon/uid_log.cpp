#include "KAVU_daemon/uid_log.h"

#include "KAVU_daemon/uid_budget.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace daemon_impl {

namespace {

constexpr double default_burst = 64 * 1024;
constexpr double default_per_second = 1024;
// What the line that counts the dropped ones costs, about.
constexpr double notice_cost = 48;

struct log_budgets {
    uid_budget bytes{default_burst, default_per_second};
    std::mutex mutex;
    std::map<uid_t, uint64_t> dropped;  // guarded by mutex; lines not written since the last one that was
};

log_budgets& state() {
    static log_budgets* const b = new log_budgets;
    return *b;
}

} // namespace

void write_for_uid(uid_t uid, const pelk::logger& lg, std::string_view line) {
    log_budgets& b = state();
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        const auto it = b.dropped.find(uid);
        const bool owes = it != b.dropped.end();
        if (!b.bytes.take(uid, static_cast<double>(line.size()) + (owes ? notice_cost : 0))) {
            ++b.dropped[uid];
            return;
        }
        if (owes) {
            dropped = it->second;
            b.dropped.erase(it);
        }
    }
    if (dropped != 0) {
        pelk::runtime_format f("%1% lines of uid %2% not logged");
        f.add(std::to_string(dropped)).add(std::to_string(uid));
        lg.write(0, f.str());
    }
    lg.write(0, line);
}

namespace detail {
void set_uid_log_budget(size_t burst, size_t per_second) {
    log_budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.bytes.reset(static_cast<double>(burst), static_cast<double>(per_second));
    b.dropped.clear();
}
} // namespace detail

} // namespace daemon_impl
