#pragma once
// Where one event of the viewer's is handed to the shared desktop. The
// sharing side may withdraw control at any moment from another thread; it
// must not wait for the desktop (an X server another client grabbed, a
// portal) to do so. A driver therefore does everything that may wait before
// it hands an event over, and hands it over inside pass(), which decides
// under the sharing side's lock whether the event still goes.

#include <stop_token>
#include <type_traits>

namespace kavu {

class input_gate {
public:
    // Runs write unless the viewer's input of this kind may no longer reach
    // the desktop; true when it ran. write only queues the event where the
    // desktop takes it from (an X connection's buffer): it never waits.
    template <typename Fn>
    bool pass(Fn&& write) {
        using fn_type = std::remove_reference_t<Fn>;
        return pass_fn([](void* f) { (*static_cast<fn_type*>(f))(); }, &write);
    }
    // Stopped once the event may no longer pass (withdrawn or closed, from
    // any thread): a driver that waits before pass() ends its wait at once.
    // A pause starts, and a resume stops the token, only on the thread that
    // calls the driver, so neither comes during such a wait. Never stopped,
    // for a gate that always passes.
    virtual std::stop_token cut() const { return {}; }

protected:
    input_gate() = default;
    input_gate(const input_gate&) = default;
    input_gate& operator=(const input_gate&) = default;
    ~input_gate() = default;

    virtual bool pass_fn(void (*write)(void*), void* context) = 0;
};

// Always passes: events the sharing side makes on its own (releases when
// control is withdrawn or the stream ends).
input_gate& open_input_gate();

} // namespace kavu
