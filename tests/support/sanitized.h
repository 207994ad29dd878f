#pragma once
// Whether this build runs under a sanitizer (gcc's macros, clang's
// features): their runtimes keep freed memory on purpose, so a bound on
// memory is not measured there.

// For the preprocessor: REMOTE_SANITIZED_BUILD (0 or 1), and
// REMOTE_ADDRESS_SANITIZED or REMOTE_THREAD_SANITIZED defined for that one.
#if defined(__SANITIZE_ADDRESS__)
#define REMOTE_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REMOTE_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define REMOTE_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REMOTE_THREAD_SANITIZED 1
#endif
#endif
#if defined(REMOTE_ADDRESS_SANITIZED) || defined(REMOTE_THREAD_SANITIZED)
#define REMOTE_SANITIZED_BUILD 1
#else
#define REMOTE_SANITIZED_BUILD 0
#endif

namespace test_support {

inline constexpr bool sanitized = REMOTE_SANITIZED_BUILD;

} // namespace test_support
