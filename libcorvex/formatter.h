#pragma once
// Three process-wide unit tables that turn byte counts and speeds into short texts: sizes,
// speeds and memory. Each program sets them up once at start with its kilo factor (1000 or 1024)
// and unit names, then formats through them.
#include <stddef.h>
#include <stdint.h>

struct cx_benc;

extern "C" {

enum { CX_FMT_KB = 0, CX_FMT_MB = 1, CX_FMT_GB = 2, CX_FMT_TB = 3 };

// The kilo factors of the speed and memory tables (0 until their init).
extern unsigned int cx_speed_K;
extern unsigned int cx_mem_K;

// Fill a table with kilo, kilo², kilo³ and kilo⁴ and copies of the four unit names.
void cx_formatter_size_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                            const char* tb);
void cx_formatter_speed_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                             const char* tb);
void cx_formatter_mem_init(unsigned int kilo, const char* kb, const char* mb, const char* gb,
                           const char* tb);

// A byte count as "1.50 MB" (never in bytes: small counts are fractions of the KB unit).
char* cx_formatter_size_B(char* buf, int64_t bytes, size_t buflen);
char* cx_formatter_mem_B(char* buf, int64_t bytes, size_t buflen);
// A speed in kilo-units per second as "999 kB/s", "1.00 MB/s" or "1.5 GB/s".
char* cx_formatter_speed_KBps(char* buf, double KBps, size_t buflen);

// Adds the tables to the dictionary d: "memory-bytes" (the memory kilo), "memory-units" (its
// four names), then "size-bytes", "size-units", "speed-bytes" and "speed-units".
void cx_formatter_get_units(struct cx_benc* d);

}  // extern "C"
