#pragma once
// CX_ASSERT(condition): a precondition or invariant the code relies on. Checked in Debug and
// sanitizer builds, where a failure prints the condition, file and line and aborts; compiled
// out elsewhere (the condition is then not evaluated). Keep conditions cheap and free of side
// effects.
#include <stdio.h>
#include <stdlib.h>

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

[[noreturn]] inline void cx_assertFailed(const char* condition, const char* file, int line) {
    fprintf(stderr, "%s:%d: CX_ASSERT failed: %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

#if CX_ASSERTS_ON
#define CX_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : cx_assertFailed(#condition, __FILE__, __LINE__))
#else
#define CX_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif
