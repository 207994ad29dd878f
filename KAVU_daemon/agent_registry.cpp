/*
 * Keeps one agent connection per login session in a map under a recursive mutex, and decides which
 * of them serves the console session. Registrations, removals and console reports schedule an
 * evaluation on a serial executor, either delayed (one restartable timer) or soon (spaced and
 * folded). An evaluation picks a candidate with choose_console_agent, asks logind for seat0's
 * active session outside the lock, and tells the console watcher only when the candidate's session
 * is exactly logind's one. Notify callbacks from registration and removal run with the mutex
 * released.
 */
#include "KAVU_daemon/agent_registry.h"

#include "KAVU_daemon/console_watcher.h"
#include "KAVU_daemon/logind.h"
#include "KAVU_daemon/uid_log.h"
#include "pelk/clock.h"
#include "pelk/thread_pool.h"
#include "pelk/timer.h"

namespace daemon_impl {

namespace {
// Each schedule cancels the pending timer, so a burst of changes yields one evaluation 1500 ms
// after the last of them.
constexpr int64_t evaluation_delay_ms = 1500;
// Console reports start at most one evaluation (and one logind query) in
// this time, however fast an agent changes its state.
constexpr int64_t soon_spacing_ms = 100;
} // namespace

// The registry is never freed, so the task holds no reference.
pelk::task_callback agent_registry::evaluation_task(agent_registry* self, bool soon) {
    pelk::task_callback task;
    task.argument = self;
    // Captureless lambdas convert to the plain function pointer run expects; soon only selects
    // which one.
    task.run = soon ? [](void* r) { static_cast<agent_registry*>(r)->evaluate_console(true); }
                    : [](void* r) { static_cast<agent_registry*>(r)->evaluate_console(false); };
    // Nothing to release: the argument is the registry itself, which lives for the whole process.
    task.release = [](void*) {};
    return task;
}

agent_registry& agent_registry::get() {
    // Never deleted, which the evaluation tasks' raw pointer relies on.
    static agent_registry* const registry = new agent_registry;
    return *registry;
}

agent_registry::agent_registry() : executor_(pelk::scheduler_pool()) {}

void agent_registry::set_notify(agent_notify* notify) {
    pelk::scoped_lock lock(mutex_);
    notify_ = notify;
}

pelk::refc_obj<proxy_service> agent_registry::register_agent(const pelk::refc_obj<proxy_service>& c) {
    pelk::refc_obj<proxy_service> replaced;
    register_agent(c, std::numeric_limits<size_t>::max(), replaced);
    return replaced;
}

bool agent_registry::register_agent(const pelk::refc_obj<proxy_service>& c, size_t max_sessions,
                                    pelk::refc_obj<proxy_service>& replaced) {
    pelk::scoped_lock lock(mutex_);
    const uid_t uid = c->peer_uid();
    // Root, and a session already in the table, skip the limit. With max_sessions 16 and a user
    // holding 16 sessions, a 17th new session is refused while re-registering one of those 16
    // passes.
    if (uid != 0 && table_.find(c->session_id()) == table_.end()) {
        size_t sessions = 0;
        for (const auto& [session, other] : table_) sessions += other->peer_uid() == uid;
        if (sessions >= max_sessions) return false;
    }
    pelk::refc_obj<proxy_service>& entry = table_[c->session_id()];
    pelk::refc_obj<proxy_service> old = std::exchange(entry, c);
    replaced = old;
    // The same object again: no evaluation and no notification.
    if (old == c) return true;
    c->registration_tick = pelk::tick_ms();
    schedule_console_evaluation(c->peer_uid());
    // Only a session that had no agent is announced; a replacement is not.
    if (!old && notify_) {
        agent_notify* notify = notify_;
        lock.unlock();
        notify->agent_changed(c->session_id(), true);
    }
    return true;
}

bool agent_registry::report_console(const pelk::refc_obj<proxy_service>& c, bool is_console) {
    pelk::scoped_lock lock(mutex_);
    const auto it = table_.find(c->session_id());
    // A replaced connection's report, or one that repeats the current state, changes nothing.
    if (it == table_.end() || !(it->second == c) || c->is_console == is_console) return false;
    c->is_console = is_console;
    // Losing the console waits for the delayed evaluation; gaining it refreshes registration_tick
    // so this agent is the latest console reporter, drops the delayed timer and asks for a soon
    // evaluation.
    if (!is_console) {
        schedule_console_evaluation(c->peer_uid());
        return true;
    }
    c->registration_tick = pelk::tick_ms();
    if (timer_id_ != 0) pelk::cancel_task(std::exchange(timer_id_, 0));
    request_soon_evaluation(c->peer_uid());
    return true;
}

void agent_registry::request_soon_evaluation(uid_t uid) {
    // A pending soon evaluation absorbs this one and keeps its first asker's uid.
    if (std::exchange(soon_pending_, true)) return;
    soon_uid_ = uid;
    const int64_t now = pelk::tick_ms();
    const int64_t since = now - last_soon_ms_;
    // First request, a tick that went backwards, or 100 ms already passed: run now. Otherwise,
    // with the last at 1000 and now 1040, it runs at 1100.
    if (last_soon_ms_ == 0 || since < 0 || since >= soon_spacing_ms) {
        executor_.post(evaluation_task(this, true));
        return;
    }
    pelk::schedule_task_on_noid(last_soon_ms_ + soon_spacing_ms, pelk::timer_once, executor_.get_scheduler(),
                                evaluation_task(this, true));
}

void agent_registry::unregister_agent(const pelk::refc_obj<proxy_service>& c) {
    pelk::scoped_lock lock(mutex_);
    const auto it = table_.find(c->session_id());
    if (it == table_.end() || !(it->second == c)) return;
    table_.erase(it);
    schedule_console_evaluation(c->peer_uid());
    if (agent_notify* notify = notify_) {
        lock.unlock();
        notify->agent_changed(c->session_id(), false);
    }
}

pelk::refc_obj<proxy_service> agent_registry::find_agent(const std::string& session) {
    pelk::scoped_lock lock(mutex_);
    if (session.empty() || session == "console") return choose_console_agent();
    const auto it = table_.find(session);
    return it == table_.end() ? pelk::refc_obj<proxy_service>() : it->second;
}

std::string agent_registry::console_session() {
    pelk::scoped_lock lock(mutex_);
    return console_session_;
}

void agent_registry::schedule_console_evaluation(uid_t uid) {
    if (timer_id_ != 0) pelk::cancel_task(std::exchange(timer_id_, 0));
    timer_uid_ = uid;
    pelk::schedule_task_on(&timer_id_, pelk::tick_ms() + evaluation_delay_ms, pelk::timer_once,
                           executor_.get_scheduler(), evaluation_task(this, false));
}

// Three short locked sections; the logind query runs between them without the mutex, and
// console_changed runs after the last one. All failures are swallowed.
void agent_registry::evaluate_console(bool soon) {
    try {
        agent_notify* notify = nullptr;
        uid_t asker = 0;
        {
            pelk::scoped_lock lock(mutex_);
            if (soon) {
                soon_pending_ = false;
                last_soon_ms_ = pelk::tick_ms();
            }
            notify = notify_;
            asker = soon ? soon_uid_ : timer_uid_;
        }
        if (notify && notify->keeps_console()) return;
        {
            pelk::scoped_lock lock(mutex_);
            const pelk::refc_obj<proxy_service> best = choose_console_agent();
            // Skips the logind query when the current choice already is the reported console.
            if (!best || best->session_id() == console_session_) return;
        }
        // Only logind's console is reported: an agent any local user can
        // start must not move the console and get the real console's
        // session-switch processes terminated. For the same reason logind's
        // session is chosen over an agent that merely reported later.
        std::string active;
        {
            // The query's lines are the asking agent user's doing; a real
            // change of the console that it finds is not.
            const charged_to_uid charged(asker);
            active = detail::get_logind_queries().active_seat0_session();
        }
        {
            pelk::scoped_lock lock(mutex_);
            const pelk::refc_obj<proxy_service> chosen = choose_console_agent(active);
            // With both sessions "2" and "5" reporting console, "2" registered later, and logind
            // naming "5", the choice is "5". If "5" has not reported console, "2" is chosen and
            // nothing changes.
            if (!chosen || chosen->session_id() != active || active == console_session_) return;
            console_session_ = active;
        }
        console().console_changed(active);
    } catch (...) {
    }
}

// Keeps a best agent among console reporters and one among the rest. Each is the active session's
// agent once met, otherwise the latest registration_tick; on equal ticks the earlier map entry
// stays.
pelk::refc_obj<proxy_service> agent_registry::choose_console_agent(const std::string& active) {
    pelk::refc_obj<proxy_service> console_candidate;
    pelk::refc_obj<proxy_service> other;
    for (const auto& [session, c] : table_) {
        pelk::refc_obj<proxy_service>& kept = c->is_console ? console_candidate : other;
        const bool kept_active = kept && !active.empty() && kept->session_id() == active;
        if (!kept || (!kept_active && ((!active.empty() && session == active) || kept->registration_tick < c->registration_tick)))
            kept = c;
    }
    if (console_candidate) return console_candidate;
    // With a single agent that agent is returned as it is; the notify's preferred session is asked
    // for, under the mutex, only among several.
    if (notify_ && table_.size() > 1) {
        const std::string preferred = notify_->console_session();
        if (!preferred.empty()) {
            const auto it = table_.find(preferred);
            if (it != table_.end()) return it->second;
        }
    }
    return other;
}

} // namespace daemon_impl
