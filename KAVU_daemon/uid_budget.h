#pragma once
// What each local user may make the service spend: per uid a burst, then a
// steady rate. Uids whose budget is full again are forgotten.

#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <sys/types.h>

namespace daemon_impl {

class uid_budget {
public:
    using clock = std::chrono::steady_clock;

    uid_budget(double burst, double per_second) : burst_(burst), per_second_(per_second) {}
    uid_budget(const uid_budget&) = delete;
    uid_budget& operator=(const uid_budget&) = delete;

    // Takes cost when the uid has that much left; false, nothing taken, otherwise.
    bool take(uid_t uid, double cost) { return take(uid, cost, clock::now()); }
    // As take, at the time given; left, when given, gets what the uid has
    // left afterwards.
    bool take(uid_t uid, double cost, clock::time_point now, double* left = nullptr);
    // Takes cost, running into debt, when the debt is then paid within
    // max_wait seconds: the seconds until it is (0 when none). nullopt,
    // nothing taken, otherwise; so a uid's debt never exceeds that wait.
    std::optional<double> reserve(uid_t uid, double cost, double max_wait);
    // Gives back what was taken and not used (up to the burst).
    void give_back(uid_t uid, double cost);
    // New limits; every uid starts full again.
    void reset(double burst, double per_second);

private:
    struct bucket {
        double left = 0;
        clock::time_point at;
    };
    // mutex_ held: the uid's bucket, refilled up to now.
    bucket& refilled(uid_t uid, clock::time_point now);

    std::mutex mutex_;
    double burst_;                       // guarded by mutex_
    double per_second_;                  // guarded by mutex_
    std::map<uid_t, bucket> by_uid_;     // guarded by mutex_
};

} // namespace daemon_impl
