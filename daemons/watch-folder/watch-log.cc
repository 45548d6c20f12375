/*
 * Writes a prefix, then the caller's text, which must bring its own newline.
 */
#include "daemons/watch-folder/watch-log.h"

#include <stdarg.h>
#include <stdio.h>

#include "daemons/common/daemon-process.h"

void log_message(const char* format, ...) {
    char prefix[64];
    Daemon_Log_Prefix(prefix, sizeof prefix);
    fputs(prefix, stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    // Flushed per message because _exit, used after a failed return to root, discards buffered
    // output.
    fflush(stdout);
}
