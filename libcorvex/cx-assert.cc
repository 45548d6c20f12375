/*
 * Reports a failed assertion and ends the process, flushing each stream it writes to because abort
 * need not flush buffered output.
 */
#include "libcorvex/cx-assert.h"

#include <stdio.h>
#include <stdlib.h>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

#if defined(__SANITIZE_ADDRESS__)
#define CX_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CX_SANITIZER_REPORTS 1
#endif
#endif
#ifdef CX_SANITIZER_REPORTS
#include <sanitizer/common_interface_defs.h>
#endif

void cx_assertFailed(const char* condition, const char* file, int line) {
    char text[1024];
    cx_snprintf(text, sizeof(text), "%s:%d: CX_ASSERT failed: %s", file, line, condition);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    FILE* trace = cx_getLog();
    // The line is already on standard error, so a trace stream that is stderr itself is skipped;
    // otherwise the message would appear twice.
    if (trace != nullptr && trace != stderr) {
        fprintf(trace, "%s\n", text);
        fflush(trace);
    }
#ifdef CX_SANITIZER_REPORTS
    __sanitizer_report_error_summary(text);
    __sanitizer_print_stack_trace();
#endif
    abort();
}
