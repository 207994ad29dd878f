/*
 * Local timers live in two tables under task_mutex: entries by id, and due ticks mapped to ids.
 * One self-deleting timer thread serves them; a schedule starts it when none runs, and it ends
 * once no entry is left. Each pass it takes the earliest due bucket, marks those timers running
 * and, outside the lock, fires them or posts them to their scheduler. fire then ends the timer or
 * makes a repeating one due again. The public calls use the host's hooks first and these tables
 * otherwise.
 */
#include "pelk/timer.h"

#include "flag/item.h"
#include "pelk/clock.h"
#include "pelk/exception.h"
#include "pelk/init.h"
#include "pelk/process_control.h"
#include "pelk/semaphore.h"
#include "pelk/task_mutex.h"
#include "pelk/thread.h"
#include "pelk/thread_pool.h"

#include <map>
#include <set>
#include <vector>

namespace pelk {

namespace {

// When set, a repeating timer scheduled with no out id gets fatal_release as its release, so any
// discard of it calls fatal_error.
flag::item lib1474("2024-06-11 LIB-1474 do not allow delete of repeating tasks without task id", false);

detail::timer_hooks hooks;  // written by the runtime binding before other threads run

struct timer_entry {
    int64_t period;
    int32_t kind;
    scheduler sched;  // null: the timer thread runs the task
    task_callback task;
    // True from when the timer thread takes the entry until fire puts it back or ends it; cancel
    // only marks such an entry.
    bool running = false;
    bool cancel_requested = false;
    int64_t due = 0;
};

// All guarded by task_mutex; never destroyed, as the timer thread may outlive statics.
struct timer_tables {
    std::map<int64_t, timer_entry> entries;
    // Due tick to the ids due then. An emptied bucket is erased, so begin() is the next real due
    // tick.
    std::map<int64_t, std::set<int64_t>> due;
    int64_t counter = 0;
    semaphore* wake = nullptr;
    // Cleared by the thread itself under the lock just before it returns, so a schedule that sees
    // false starts a new thread.
    bool thread_running = false;
};

timer_tables& tables() {
    static timer_tables* t = new timer_tables;
    return *t;
}

void fatal_release(void*) { fatal_error(); }

void unlink_due(timer_tables& t, int64_t id, int64_t due) {
    auto it = t.due.find(due);
    if (it == t.due.end()) return;
    it->second.erase(id);
    if (it->second.empty()) t.due.erase(it);
}

// Runs the task and swallows its exceptions, then decides under task_mutex. A once timer, a
// cancelled one or one whose entry is gone is erased and released after the lock goes. A repeating
// one is due period after its run ended: period 500 and a run ending at tick 1200 give due 1700.
void fire(int64_t id, const task_callback& task) {
    try {
        if (task.run) task.run(task.argument);
    } catch (...) {
    }
    bool release = false;
    {
        timer_tables& t = tables();
        scoped_lock lock(task_mutex());
        auto it = t.entries.find(id);
        if (it == t.entries.end() || it->second.cancel_requested || it->second.kind == timer_once) {
            if (it != t.entries.end()) t.entries.erase(it);
            release = true;
        } else {
            timer_entry& e = it->second;
            e.running = false;
            e.due = tick_ms() + e.period;
            t.due[e.due].insert(id);
        }
    }
    if (release) task.discard();
}

// A timer handed to a scheduler.
struct dispatched {
    int64_t id;
    task_callback task;
    bool ran = false;

    // Marks the job as run before firing, so the later release only frees the record. It then
    // wakes the thread to see the new due tick.
    static void run(void* p) {
        auto* d = static_cast<dispatched*>(p);
        d->ran = true;
        fire(d->id, d->task);
        tables().wake->post();
    }
    // A scheduler that discards the job ends the timer, as a cancel would.
    static void release(void* p) {
        auto* d = static_cast<dispatched*>(p);
        if (!d->ran) {
            {
                scoped_lock lock(task_mutex());
                tables().entries.erase(d->id);
            }
            d->task.discard();
            tables().wake->post();
        }
        // The record is freed only here, so the scheduler's release call frees it, whether after
        // run or instead of it.
        delete d;
    }
};

class stask_thread final : public thread {
public:
    stask_thread() : thread(true, "", 0) {}

protected:
    void run() override;
};

struct taken_timer {
    int64_t id;
    scheduler sched;
    task_callback task;
};

// Each pass takes only the earliest due bucket. With {100:{3}, 105:{4}} at tick 102, timer 3 is
// fired and the next pass waits 3. With no due entry, as when every timer is out on a scheduler,
// it waits on wake with no time-out.
void stask_thread::run() {
    timer_tables& t = tables();
    std::vector<taken_timer> batch;
    for (;;) {
        int64_t wait = -1;
        batch.clear();
        {
            scoped_lock lock(task_mutex());
            // Timers running on a scheduler come back to the due table after
            // their run, so the thread stays while any timer exists.
            if (t.entries.empty()) {
                t.thread_running = false;
                return;
            }
            if (!t.due.empty()) {
                const int64_t now = tick_ms();
                auto first = t.due.begin();
                if (first->first > now) {
                    wait = first->first - now;
                } else {
                    for (int64_t id : first->second) {
                        // at() holds: an entry still waiting is unlinked before it is erased, and
                        // a running one is in no bucket.
                        timer_entry& e = t.entries.at(id);
                        e.running = true;
                        batch.push_back({id, e.sched, e.task});
                    }
                    t.due.erase(first);
                }
            }
        }
        if (batch.empty()) {
            try {
                if (wait < 0)
                    t.wake->wait();
                else
                    t.wake->wait_ms(wait);
            } catch (...) {
            }
            continue;
        }
        for (const taken_timer& b : batch) {
            if (b.sched.post_function)
                b.sched.post({&dispatched::run, &dispatched::release, new dispatched{b.id, b.task}});
            else
                fire(b.id, b.task);
        }
    }
}

// Ids are counter+1 under task_mutex. The due tick is now plus time for timer_after (250 at tick
// 1000 gives 1250), 0 for timer_now_then, and time itself for timer_once. A failed thread start
// undoes the entry and rethrows before out_id is written.
void schedule_local(int64_t* out_id, int64_t time, int32_t kind, scheduler s, const task_callback& task) {
    timer_tables& t = tables();
    scoped_lock lock(task_mutex());
    if (!t.wake) t.wake = new semaphore(2147483647, 0);
    const int64_t id = t.counter + 1;
    t.counter = id;
    timer_entry e{time, kind, s, task};
    if (kind != timer_once && !out_id && lib1474.get()) e.task.release = &fatal_release;
    e.due = kind == timer_after ? tick_ms() + time : kind == timer_now_then ? 0 : time;
    const int64_t due = e.due;
    t.entries.emplace(id, e);
    t.due[due].insert(id);
    if (!t.thread_running) {
        auto* th = new stask_thread;
        try {
            th->start();
        } catch (...) {
            // Not scheduled: the caller keeps the task.
            delete th;
            t.entries.erase(id);
            unlink_due(t, id, due);
            throw;
        }
        t.thread_running = true;
    }
    if (out_id) *out_id = id;
    t.wake->post();
}

// Ids below 1 are never given out. A waiting timer is unlinked and erased, and its task is
// released after the lock goes. A running one is only marked, and fire releases it after its run;
// both report 1.
int cancel_local(int64_t id) {
    if (id < 1) return 0;
    task_callback release;
    {
        timer_tables& t = tables();
        scoped_lock lock(task_mutex());
        auto it = t.entries.find(id);
        if (it == t.entries.end()) return 0;
        timer_entry& e = it->second;
        if (e.running) {
            e.cancel_requested = true;
            return 1;
        }
        unlink_due(t, id, e.due);
        release = e.task;
        t.entries.erase(it);
        t.wake->post();
    }
    release.discard();
    return 1;
}

} // namespace

void schedule_task_on(int64_t* out_id, int64_t time, int32_t kind, scheduler s, const task_callback& task) {
    if (hooks.add_on_out) {
        hooks.add_on_out(out_id, time, kind, s.post_function, s.context, task.run, task.release, task.argument);
        return;
    }
    if (hooks.add_on) {
        const int64_t id = hooks.add_on(time, kind, s.post_function, s.context, task.run, task.release, task.argument);
        if (out_id) *out_id = id;
        return;
    }
    schedule_local(out_id, time, kind, s, task);
}

// add_out is used even in a copy requiring the host; add and the local path are not. The local
// path may still reach the host through schedule_task_on's hooks.
void schedule_task(int64_t* out_id, int64_t time, int32_t kind, bool use_pool, const task_callback& task) {
    if (hooks.add_out) {
        hooks.add_out(out_id, time, kind, use_pool, task.run, task.release, task.argument);
        return;
    }
    // Only the host's 0xac hook schedules for a copy that requires the host.
    if (detail::host_services_required()) throw error_in("schedule_task");
    if (hooks.add) {
        const int64_t id = hooks.add(time, kind, use_pool, task.run, task.release, task.argument);
        if (out_id) *out_id = id;
        return;
    }
    schedule_task_on(out_id, time, kind, use_pool ? scheduler_pool() : scheduler{}, task);
}

int cancel_task(int64_t id) {
    if (hooks.cancel) return hooks.cancel(id);
    return cancel_local(id);
}

namespace {
void timer_fut_run(void* p) { static_cast<fut<int>*>(p)->set_value(1); }
void timer_fut_release(void* p) {
    auto* f = static_cast<fut<int>*>(p);
    f->set_exception(exception());  // does nothing once the value is set
    delete f;
}
} // namespace

// held is a heap copy of f passed as the timer's argument; timer_fut_release frees it whether the
// timer ran or was cancelled. If scheduling throws, the caller keeps the task, so held is deleted
// here and *out stays untouched.
void make_timer_fut(fut<int>* out, int64_t due_tick, int64_t* out_id) {
    fut<int> f;
    auto* held = new fut<int>(f);
    try {
        const task_callback task{&timer_fut_run, &timer_fut_release, held};
        if (detail::host_services_required())
            schedule_task(out_id, due_tick, timer_once, false, task);
        else
            schedule_task_on(out_id, due_tick, timer_once, scheduler{}, task);
    } catch (...) {
        delete held;
        throw;
    }
    *out = f;
}

namespace detail {
void set_timer_hooks(const timer_hooks& h) { hooks = h; }

size_t local_timer_count() {
    scoped_lock lock(task_mutex());
    return tables().entries.size();
}

int64_t timer_due(int64_t id) {
    scoped_lock lock(task_mutex());
    auto it = tables().entries.find(id);
    if (it == tables().entries.end() || it->second.running) return -1;
    return it->second.due;
}

void wake_timers() {
    scoped_lock lock(task_mutex());
    if (tables().wake) tables().wake->post();
}

bool timer_thread_running() {
    scoped_lock lock(task_mutex());
    return tables().thread_running;
}
} // namespace detail

} // namespace pelk
