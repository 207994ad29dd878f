/*
 * Adapts the callback interface to the future-based one. Each run or attach through the adapter
 * gets a fresh proc_to_fut, whose future settles from the first error or stopped event. If neither
 * arrives, the callback's destructor fails the future. The file also holds the proxy's terminate
 * packet, the process-wide serial executor for the OS layer and the text of a caught failure.
 */
#include "KAVU_daemon/os_proc.h"

#include "pelk/exception.h"
#include "pelk/packet.h"
#include "pelk/serial_executor.h"
#include "pelk/thread_pool.h"

#include <atomic>

namespace daemon_impl {

namespace {

// Settles a future of the exit code from a run's events.
class proc_to_fut final : public os_proc_cb {
public:
    ~proc_to_fut() override {
        try {
            // A future still pending when the last reference goes fails with "not stopped" after
            // started, or with "not started" before it.
            if (result.is_pending())
                result.set_exception(pelk::exception(started_.load() ? "not stopped" : "not started"));
        } catch (...) {
        }
    }

    void error(const char* text) override {
        // A null text is ignored; an empty but non-null text still fails the future. Whatever
        // settling throws is dropped.
        if (!text) return;
        try {
            result.set_exception(pelk::exception(text));
        } catch (...) {
        }
    }
    void started(uint64_t) override { started_ = true; }
    void stopped(int32_t code) override {
        try {
            result.set_value(code);
        } catch (...) {
        }
    }

    pelk::fut<int> result;

private:
    std::atomic<bool> started_{false};
};

class wrp final : public os_sys {
public:
    explicit wrp(os_sys_v2* impl) : impl_(impl) {}

    pelk::fut<int> run(const std::string&, const environment& env, const std::string& program,
                       const std::vector<std::string>& args) override {
        pelk::refc_obj<proc_to_fut> cb(new proc_to_fut);
        // The future is copied before the callback is handed over, since the implementation may
        // settle it before run returns.
        pelk::fut<int> f = cb->result;
        impl_->run(cb, env, program, args);
        return f;
    }

    pelk::fut<int> attach(const process& p, const environment& env) override {
        pelk::refc_obj<proc_to_fut> cb(new proc_to_fut);
        pelk::fut<int> f = cb->result;
        impl_->attach(p, cb, env);
        return f;
    }

private:
    os_sys_v2* impl_;  // not owned
};

} // namespace

void proxy_proc_ctrl::terminate() {
    netbuf packet;
    pelk::netbuf_push_cstring(packet, "terminate");
    send_control(packet);
}

// The adapter is never deleted; impl must outlive it.
os_sys* os_sys_v2::v1(os_sys_v2* impl) { return new wrp(impl); }

pelk::scheduler os_scheduler() {
    // Built once and never deleted, so every caller gets the scheduler of the same serial
    // executor.
    static pelk::serial_executor* const executor = new pelk::serial_executor(pelk::scheduler_pool());
    return executor->get_scheduler();
}

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const pelk::exception& x) {
        // Only pelk::exception gives its own text; a std::exception gives "NA" like anything else.
        return x.what();
    } catch (...) {
        return "NA";
    }
}

} // namespace daemon_impl
