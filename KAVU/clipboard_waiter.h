#pragma once
// A thread of one encoder's own on which it waits for the desktop to take
// the viewer's clipboard text. The encoder's task thread goes on meanwhile
// (pictures, the sharing side's requests); only the input after the text
// waits, held by the encoder.

#include "KAVU/desktop_driver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kavu {

class clipboard_waiter {
public:
    // cut: true when the wait was cut short rather than ended by the
    // desktop or the deadline.
    using done_fn = std::function<void(bool cut)>;

    clipboard_waiter() = default;
    clipboard_waiter(const clipboard_waiter&) = delete;
    clipboard_waiter& operator=(const clipboard_waiter&) = delete;
    // Joins the thread; on the thread itself (done let go of the last
    // reference to the owner) it is left to end on its own.
    ~clipboard_waiter();

    // One wait at a time: the driver's await_clipboard on the thread, then
    // done there. The job holds driver and done until it ends.
    void start(pelk::refc_obj<desktop_driver> driver, std::chrono::steady_clock::time_point deadline,
               std::stop_token cut, done_fn done);

private:
    struct job {
        pelk::refc_obj<desktop_driver> driver;
        std::chrono::steady_clock::time_point deadline;
        std::stop_token cut;
        done_fn done;
    };
    // Shared with the thread, which may outlive the waiter (see above).
    struct shared {
        std::mutex mutex;
        std::condition_variable_any due;
        std::optional<job> next;  // guarded by mutex
    };
    static void run(const std::shared_ptr<shared>& state, std::stop_token stop);

    std::shared_ptr<shared> state_ = std::make_shared<shared>();
    std::jthread thread_;  // started at the first wait
};

} // namespace kavu
