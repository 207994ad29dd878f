#include "plugins/file_transfer/src/step.h"

namespace ft {

// clang 14 cannot emit the function-type check's prologue for the parts a
// coroutine is split into when coverage is instrumented too; the check
// guards indirect calls of the functions, and these parts are only resumed.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
step_detail::detached start(step<> s, std::function<void(std::exception_ptr)> failed) {
    try {
        co_await s;
    } catch (...) {
        failed(std::current_exception());
    }
}

} // namespace ft
