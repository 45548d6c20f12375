#pragma once
// CX_ASSERT(condition): a precondition or invariant the code relies on. Checked in Debug and
// sanitizer builds, where a failure reports the condition, file and line and aborts; compiled
// out elsewhere (the condition is then not evaluated). Keep conditions cheap and free of side
// effects.

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define CX_ASSERTS_ON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CX_ASSERTS_ON 1
#endif
#endif
#ifndef CX_ASSERTS_ON
#define CX_ASSERTS_ON 0
#endif

// Writes "file:line: CX_ASSERT failed: condition" to standard error (a daemon's log file), to
// the library's trace stream when that is elsewhere and, in a sanitizer build, into the
// sanitizer's report with a stack trace (a detached daemon's reports go to files); then aborts.
[[noreturn]] void cx_assertFailed(const char* condition, const char* file, int line);

#if CX_ASSERTS_ON
#define CX_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : cx_assertFailed(#condition, __FILE__, __LINE__))
#else
#define CX_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif
