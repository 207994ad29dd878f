/*
 * Keeps one bucket per uid in a map under one mutex: each public call locks, brings the uid's
 * bucket up to date through refilled, then takes, lends or returns cost, and reset swaps the
 * limits and empties the map.
 */
#include "KAVU_daemon/uid_budget.h"

#include <algorithm>

namespace daemon_impl {

namespace {
// Above this many uids the full ones are dropped from the table.
constexpr size_t prune_above = 256;
} // namespace

uid_budget::bucket& uid_budget::refilled(uid_t uid, clock::time_point now) {
    const auto level = [&](const bucket& b) {
        // A time earlier than the bucket's counts as no time passed, so refilling never lowers the
        // level.
        const double seconds = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
        return std::min(burst_, b.left + seconds * per_second_);
    };
    // A full bucket acts like a missing one, since a new entry starts at the burst; the asked uid
    // stays because its reference is returned.
    if (by_uid_.size() > prune_above)
        std::erase_if(by_uid_, [&](const auto& entry) { return entry.first != uid && level(entry.second) >= burst_; });
    auto [it, made] = by_uid_.try_emplace(uid);
    bucket& b = it->second;
    b.left = made ? burst_ : level(b);
    // Keeping the later time stops a call with an older time from refilling the same span twice.
    b.at = std::max(b.at, now);
    return b;
}

bool uid_budget::take(uid_t uid, double cost, clock::time_point now, double* left) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket& b = refilled(uid, now);
    const bool taken = b.left >= cost;
    if (taken) b.left -= cost;
    if (left) *left = b.left;
    return taken;
}

std::optional<double> uid_budget::reserve(uid_t uid, double cost, double max_wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket& b = refilled(uid, clock::now());
    const double left = b.left - cost;
    if (left >= 0) {
        b.left = left;
        return 0.0;
    }
    // Example: rate 2, 3 left, cost 7: left becomes -4, paid in 2 seconds; with max_wait 1 nothing
    // is taken.
    if (per_second_ <= 0 || -left / per_second_ > max_wait) return std::nullopt;
    b.left = left;
    return -left / per_second_;
}

void uid_budget::give_back(uid_t uid, double cost) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket& b = refilled(uid, clock::now());
    b.left = std::min(burst_, b.left + cost);
}

void uid_budget::reset(double burst, double per_second) {
    std::lock_guard<std::mutex> lock(mutex_);
    burst_ = burst;
    per_second_ = per_second;
    by_uid_.clear();
}

} // namespace daemon_impl
