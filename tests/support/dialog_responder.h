// The user in front of the stand-in host's dialogs: answers named calls on a
// state node from a script, on a thread of its own (never the thread that
// delivered the call), or leaves them open for the test to answer later.
#pragma once

#include "plugins/common/host_values.h"
#include "tests/support/stand_in_state.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class dialog_responder {
public:
    using call = state_tree_node::named_call;

    dialog_responder() : worker_([this] { run(); }) {}
    dialog_responder(const dialog_responder&) = delete;
    dialog_responder& operator=(const dialog_responder&) = delete;
    // Scripted answers still queued are delivered first; dialogs left open
    // fail, as a host closing its window would.
    ~dialog_responder() {
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
            for (auto& o : open_)
                pending_.push_back({o, std::nullopt, "dialog closed"});
            open_.clear();
        }
        wake_.notify_all();
        worker_.join();
    }

    // Serves the node's named calls (replaces its on_call).
    void attach(state_tree_node& node) {
        node.on_call = [this](const call& c, const pelk_abi::value_receiver* t, void* r) { on_call(c, t, r); };
    }

    // The next call named `name` (any name when empty) is answered with
    // `answer`; lines are used once, in the order given.
    void script(const std::string& name, veskjson::element answer) {
        std::lock_guard l(mutex_);
        script_.push_back({name, std::move(answer), {}});
    }
    // The usual dialog answer: {"action": action}.
    void script_action(const std::string& name, const std::string& action) { script(name, action_answer(action)); }
    // The next call named `name` fails with `reason`.
    void script_failure(const std::string& name, const std::string& reason = "dialog failed") {
        std::lock_guard l(mutex_);
        script_.push_back({name, std::nullopt, reason});
    }
    // Calls with no script line left get this answer instead of staying open.
    void answer_all_with(std::function<std::optional<veskjson::element>(const call&)> fallback) {
        std::lock_guard l(mutex_);
        fallback_ = std::move(fallback);
    }
    // Calls named `name` with no script line left stay open, whatever the
    // fallback answers.
    void leave_open(const std::string& name) {
        std::lock_guard l(mutex_);
        leave_open_.insert(name);
    }

    // Answers the oldest open dialog from the responder's thread; false when
    // none is open.
    bool answer(const std::string& action, bool fail = false) {
        return fail ? answer_with(std::nullopt) : answer_with(action_answer(action));
    }
    bool answer_with(std::optional<veskjson::element> answer, const std::string& reason = "dialog failed") {
        {
            std::lock_guard l(mutex_);
            if (open_.empty())
                return false;
            pending_.push_back({open_.front(), std::move(answer), reason});
            open_.pop_front();
        }
        wake_.notify_all();
        return true;
    }

    // Every call seen, in order.
    std::vector<call> calls() {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // name + ":" + the dialog's "text", per call.
    std::vector<std::string> texts() {
        std::lock_guard l(mutex_);
        std::vector<std::string> out;
        for (const call& c : calls_)
            out.push_back(c.name + ":" + c.argument.get_string_at("text"));
        return out;
    }
    size_t dialogs() {
        std::lock_guard l(mutex_);
        return calls_.size();
    }
    size_t open_dialogs() {
        std::lock_guard l(mutex_);
        return open_.size();
    }
    // Waits until every scripted or given answer has been delivered.
    void wait_delivered() {
        std::unique_lock l(mutex_);
        idle_.wait(l, [this] { return pending_.empty() && !delivering_; });
    }

    static veskjson::element action_answer(const std::string& action) {
        veskjson::element e;
        e.set_object()["action"].set_string() = action;
        return e;
    }

private:
    struct receiver {
        const pelk_abi::value_receiver* table;
        void* kept;
    };
    struct line {
        std::string name;
        std::optional<veskjson::element> answer;
        std::string reason;
    };
    struct delivery {
        receiver to;
        std::optional<veskjson::element> answer;
        std::string reason;
    };

    void on_call(const call& c, const pelk_abi::value_receiver* t, void* r) {
        const receiver kept{t, t->clone(r)};
        {
            std::lock_guard l(mutex_);
            // A run that keeps no records (state_tree_node::keep_records) answers without listing.
            if (test_support::state_tree_node::keep_records) calls_.push_back(c);
            auto it = script_.begin();
            while (it != script_.end() && !it->name.empty() && it->name != c.name)
                ++it;
            if (it != script_.end()) {
                pending_.push_back({kept, std::move(it->answer), it->reason});
                script_.erase(it);
            } else if (fallback_ && !leave_open_.count(c.name)) {
                pending_.push_back({kept, fallback_(c), "dialog failed"});
            } else {
                open_.push_back(kept);
                return;
            }
        }
        wake_.notify_all();
    }

    void run() {
        std::unique_lock l(mutex_);
        for (;;) {
            wake_.wait(l, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                if (stopping_)
                    return;
                continue;
            }
            delivery d = std::move(pending_.front());
            pending_.pop_front();
            delivering_ = true;
            l.unlock();
            if (d.answer)
                d.to.table->deliver(d.to.kept, &plugin::element_reader_table, &*d.answer);
            else
                d.to.table->fail(d.to.kept, d.reason.c_str());
            d.to.table->release(d.to.kept);
            l.lock();
            delivering_ = false;
            if (pending_.empty())
                idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<line> script_;             // guarded by mutex_
    std::deque<receiver> open_;           // guarded by mutex_
    std::deque<delivery> pending_;        // guarded by mutex_
    std::vector<call> calls_;             // guarded by mutex_
    std::function<std::optional<veskjson::element>(const call&)> fallback_;  // guarded by mutex_
    std::set<std::string> leave_open_;    // guarded by mutex_
    bool delivering_ = false;             // guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    std::thread worker_;                  // last: starts after the members it uses
};

}  // namespace test_support
