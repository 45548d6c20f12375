#pragma once
// dropscout's log: lines on its standard output, each after the local date and time.

// Writes "[ yyyy/mm/dd hh:mm:ss ] " and the formatted message to standard output.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
