#include "KAVU_daemon/uid_log.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace daemon_impl {

namespace {

struct bucket {
    double bytes = 0;  // what may still be written now
    std::chrono::steady_clock::time_point filled;
    uint64_t dropped = 0;  // lines not written since the last one that was
};

struct budgets {
    std::mutex mutex;
    size_t burst = 64 * 1024;          // guarded by mutex
    size_t per_second = 1024;          // guarded by mutex
    std::map<uid_t, bucket> by_uid;    // guarded by mutex
};

budgets& state() {
    static budgets* const b = new budgets;
    return *b;
}

// Uids whose budget is full again and owe no count are forgotten, so the
// table holds only users who logged lately.
constexpr size_t prune_above = 256;

} // namespace

void write_for_uid(uid_t uid, const pelk::logger& lg, std::string_view line) {
    uint64_t dropped = 0;
    {
        budgets& b = state();
        std::lock_guard<std::mutex> lock(b.mutex);
        const auto now = std::chrono::steady_clock::now();
        const double burst = static_cast<double>(b.burst);
        if (b.by_uid.size() > prune_above) {
            std::erase_if(b.by_uid, [&](const auto& entry) {
                const double refill = std::chrono::duration<double>(now - entry.second.filled).count() *
                                      static_cast<double>(b.per_second);
                return entry.second.dropped == 0 && entry.second.bytes + refill >= burst;
            });
        }
        auto [it, made] = b.by_uid.try_emplace(uid);
        bucket& mine = it->second;
        if (made) {
            mine.bytes = burst;
        } else {
            const double refill =
                std::chrono::duration<double>(now - mine.filled).count() * static_cast<double>(b.per_second);
            mine.bytes = std::min(burst, mine.bytes + refill);
        }
        mine.filled = now;
        const double cost = static_cast<double>(line.size());
        if (mine.bytes < cost) {
            ++mine.dropped;
            return;
        }
        mine.bytes -= cost;
        dropped = std::exchange(mine.dropped, 0);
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
    budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.burst = burst;
    b.per_second = per_second;
    b.by_uid.clear();
}
} // namespace detail

} // namespace daemon_impl
