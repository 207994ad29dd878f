#include "KAVU/clipboard_waiter.h"

namespace kavu {

clipboard_waiter::~clipboard_waiter() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.request_stop();
        thread_.detach();
    }
    // Otherwise the jthread asks its loop to stop and joins it.
}

void clipboard_waiter::start(pelk::refc_obj<desktop_driver> driver, std::chrono::steady_clock::time_point deadline,
                             std::stop_token cut, done_fn done) {
    {
        std::lock_guard hold(state_->mutex);
        state_->next = job{std::move(driver), deadline, std::move(cut), std::move(done)};
    }
    state_->due.notify_one();
    if (!thread_.joinable()) thread_ = std::jthread([state = state_](std::stop_token stop) { run(state, stop); });
}

void clipboard_waiter::run(const std::shared_ptr<shared>& state, std::stop_token stop) {
    for (;;) {
        std::optional<job> j;
        {
            std::unique_lock hold(state->mutex);
            if (!state->due.wait(hold, stop, [&] { return state->next.has_value(); })) return;
            j.swap(state->next);
        }
        bool cut = true;
        try {
            cut = !j->driver->await_clipboard(j->deadline, j->cut);
        } catch (...) {
            // A driver that cannot wait holds nothing up.
            cut = false;
        }
        j->driver = {};
        j->done(cut);
        // May let go of the owner's last reference, and with it the waiter.
        j.reset();
        if (stop.stop_requested()) return;
    }
}

} // namespace kavu
