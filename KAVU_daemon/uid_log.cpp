#include "KAVU_daemon/uid_log.h"

#include "KAVU_daemon/uid_budget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace daemon_impl {

namespace {

using clock = std::chrono::steady_clock;

constexpr double default_uid_burst = 64 * 1024;
constexpr double default_uid_per_second = 1024;
// All users together: four flooding at once still get their own budgets.
constexpr double default_users_burst = 256 * 1024;
constexpr double default_users_per_second = 4 * 1024;
// The one key of the budget all users share.
constexpr uid_t all_users = 0;
// How long a uid's take of the all-users budget is remembered: it fades
// to a third in this many seconds.
constexpr double take_fades_in = 16;
// A uid leaves in the all-users budget this share of what it took of it
// lately: enough for a uid that took less to go first, little enough that
// uids taking at the same instant leave next to nothing unused.
constexpr double reserve_share = 1.0 / 16;
// Above this many uids the ones whose take has faded are forgotten.
constexpr size_t forget_above = 256;

struct limits {
    double burst, per_second;
};

// What one uid took of the all-users budget, as of its last line there.
struct recent_take {
    double bytes;
    clock::time_point at;
};

double faded(const recent_take& t, clock::time_point now) {
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - t.at).count());
    return t.bytes * std::exp(-seconds / take_fades_in);
}

struct log_budgets {
    std::mutex mutex;
    limits uid{default_uid_burst, default_uid_per_second};          // guarded by mutex
    limits users{default_users_burst, default_users_per_second};    // guarded by mutex
    uid_budget by_uid{default_uid_burst, default_uid_per_second};
    uid_budget users_together{default_users_burst, default_users_per_second};
    // Lines of writers that went before telling them, by uid.
    std::map<uid_t, uint64_t> untold;  // guarded by mutex
    // A uid takes from the all-users budget only while that budget keeps a
    // share of the uid's own recent take: whoever took least lately goes
    // first, so flooders share it and leave room for a uid that writes little.
    std::map<uid_t, recent_take> taken;  // guarded by mutex
    // Moves on with every change of limits: what writers learnt is stale.
    std::atomic<uint64_t> generation{0};
    std::atomic<clock::time_point (*)()> now{nullptr};
};

log_budgets& state() {
    static log_budgets* const b = new log_budgets;
    return *b;
}

clock::time_point now_of(const log_budgets& b) {
    const auto f = b.now.load(std::memory_order_relaxed);
    return f ? f() : clock::now();
}

std::string tag_of(uid_t uid) { return "uid " + std::to_string(uid) + ": "; }

// The length of tag_of(uid), for lines that may not be written.
size_t tag_length(uid_t uid) {
    size_t digits = 1;
    for (uid_t rest = uid; rest >= 10; rest /= 10) ++digits;
    return 6 + digits;
}

// What a line that takes written bytes in the service's log costs uid.
size_t cost_of(uid_t uid, size_t written) {
    return written + (uid == 0 ? 0 : tag_length(uid));
}

// mutex held: what uid took of the all-users budget lately.
double taken_lately(const log_budgets& b, uid_t uid, clock::time_point now) {
    const auto it = b.taken.find(uid);
    return it == b.taken.end() ? 0 : faded(it->second, now);
}

// mutex held.
void add_taken(log_budgets& b, uid_t uid, double bytes, clock::time_point now) {
    if (b.taken.size() > forget_above)
        std::erase_if(b.taken, [&](const auto& e) { return e.first != uid && faded(e.second, now) < 1; });
    recent_take& t = b.taken[uid];
    t = {faded(t, now) + bytes, std::max(t.at, now)};
}

std::string notice_text(uint64_t owed, uid_t uid) {
    pelk::runtime_format f("%1% lines of uid %2% not logged");
    f.add(std::to_string(owed)).add(std::to_string(uid));
    return f.str();
}

void output(uid_t uid, const std::string& line) {
    if (uid == 0) {
        pelk::log_output_to(pelk::log_file::main, line.data(), line.size());
        return;
    }
    const std::string tagged = tag_of(uid) + line;
    pelk::log_output_to(pelk::log_file::users, tagged.data(), tagged.size());
}

const pelk::logger& bare() {
    static const pelk::logger lg(nullptr);
    return lg;
}

} // namespace

uid_lines::~uid_lines() {
    if (dropped_ == 0) return;
    log_budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.untold[uid_] += dropped_;
}

bool uid_lines::surely_over(double cost, clock::time_point now) const {
    if (!known_ || known_->generation != state().generation.load(std::memory_order_acquire)) return false;
    // Budgets fill up only with time: what they can hold now is at most
    // what they held then plus the time's refill.
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - known_->at).count());
    const auto most = [&](double left, double burst, double rate) { return std::min(burst, left + seconds * rate); };
    if (most(known_->uid_left, known_->uid_burst, known_->uid_rate) < cost) return true;
    // The uid's own take only fades with time.
    return known_->users_burst >= 0 && most(known_->users_left, known_->users_burst, known_->users_rate) -
                                               reserve_share * faded({known_->users_taken, known_->at}, now) <
                                           cost;
}

bool uid_lines::admit(size_t cost, const pelk::logger& notice_lg, uint64_t& owed) {
    log_budgets& b = state();
    const clock::time_point now = now_of(b);
    if (surely_over(static_cast<double>(cost), now)) {
        ++dropped_;
        return false;
    }
    std::lock_guard<std::mutex> lock(b.mutex);
    const auto untold = b.untold.find(uid_);
    owed = dropped_ + (untold == b.untold.end() ? 0 : untold->second);
    double charge = static_cast<double>(cost);
    if (owed != 0) charge += static_cast<double>(cost_of(uid_, notice_lg.written_size(notice_text(owed, uid_))));
    double uid_left = 0, users_left = 0;
    const bool users = uid_ != 0;
    const double taken = users ? taken_lately(b, uid_, now) : 0;
    // Looks first (a cost of 0 takes nothing), then takes from both.
    b.by_uid.take(uid_, 0, now, &uid_left);
    if (users) b.users_together.take(all_users, 0, now, &users_left);
    if (uid_left < charge || (users && users_left - reserve_share * taken < charge)) {
        ++dropped_;
        known_ = levels{now,
                        b.generation.load(std::memory_order_relaxed),
                        uid_left,
                        b.uid.burst,
                        b.uid.per_second,
                        users_left,
                        users ? b.users.burst : -1,
                        b.users.per_second,
                        taken};
        return false;
    }
    b.by_uid.take(uid_, charge, now);
    if (users) {
        b.users_together.take(all_users, charge, now);
        add_taken(b, uid_, charge, now);
    }
    if (untold != b.untold.end()) b.untold.erase(untold);
    dropped_ = 0;
    known_.reset();
    return true;
}

void uid_lines::put(const pelk::logger& lg, uint64_t owed, std::string_view text) {
    if (owed != 0) output(uid_, lg.line(notice_text(owed, uid_)));
    output(uid_, lg.line(text));
}

void uid_lines::write(const pelk::logger& lg, std::string_view text) {
    uint64_t owed = 0;
    if (admit(cost_of(uid_, lg.written_size(text)), lg, owed)) put(lg, owed, text);
}

void uid_lines::write_line(std::string_view line) {
    uint64_t owed = 0;
    if (admit(cost_of(uid_, pelk::log_written_size(line)), bare(), owed)) put(bare(), owed, line);
}

void uid_lines::log_values(const pelk::logger& lg, const pelk::format_descriptor& pattern,
                           const std::string_view* args, size_t count) {
    // The size of the text as constexpr_format renders it, escaped, piece
    // by piece: nothing is built for a line that does not fit.
    size_t escaped = 0;
    const char* cursor = pattern.text;
    for (uint8_t i = 0; i < pattern.piece_count; ++i) {
        const pelk::format_piece& piece = pattern.pieces[i];
        escaped += pelk::log_escaped_size(std::string_view(cursor, piece.literal_length));
        if (piece.code > 7 && piece.code / 8u - 1u < count) escaped += pelk::log_escaped_size(args[piece.code / 8u - 1u]);
        cursor += piece.literal_length + piece.code % 8u;
    }
    const size_t written = lg.written_size({}) + escaped;
    uint64_t owed = 0;
    if (!admit(cost_of(uid_, written), lg, owed)) return;
    pelk::constexpr_format f(pattern);
    for (size_t i = 0; i < count; ++i) f.add(args[i]);
    put(lg, owed, f.str());
}

void write_for_uid(uid_t uid, const pelk::logger& lg, std::string_view text) { uid_lines(uid).write(lg, text); }

namespace {
thread_local charged_to_uid* innermost = nullptr;
} // namespace

uid_t charged_uid() { return innermost ? innermost->lines_.uid() : 0; }

charged_to_uid::charged_to_uid(uid_t uid) : lines_(uid), outer_(std::exchange(innermost, this)) {
    if (uid == 0) {
        // Within another user's scope too, root's lines are the service's.
        redirect_.emplace([](void*, std::string_view line) {
            pelk::log_output_to(pelk::log_file::main, line.data(), line.size());
        }, nullptr);
        return;
    }
    redirect_.emplace([](void* self, std::string_view line) { static_cast<charged_to_uid*>(self)->lines_.write_line(line); },
                      this);
}

charged_to_uid::~charged_to_uid() { innermost = outer_; }

namespace detail {
namespace {
void reset_budgets(log_budgets& b) {
    b.by_uid.reset(b.uid.burst, b.uid.per_second);
    b.users_together.reset(b.users.burst, b.users.per_second);
    b.untold.clear();
    b.taken.clear();
    b.generation.fetch_add(1, std::memory_order_release);
}
} // namespace

void set_uid_log_budget(size_t burst, size_t per_second) {
    log_budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.uid = {static_cast<double>(burst), static_cast<double>(per_second)};
    reset_budgets(b);
}

void set_users_log_budget(size_t burst, size_t per_second) {
    log_budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.users = {static_cast<double>(burst), static_cast<double>(per_second)};
    reset_budgets(b);
}

void set_uid_log_clock(clock::time_point (*now)()) {
    log_budgets& b = state();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.now.store(now, std::memory_order_relaxed);
    reset_budgets(b);
}
} // namespace detail

} // namespace daemon_impl
