#pragma once
// Dates written as text (RSS publication dates, dates in search results) to seconds since the
// epoch: RFC 822/1123, asctime, ISO-like, day-month-year and time-only layouts, with month,
// weekday, zone and am/pm words. Safe to call from several threads at once.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds since the epoch of text (a time without a zone is taken as UTC; a layout without a
// date or year takes today's from the local clock), or -1 when no layout fits. A plain number
// from 300000000 to 2000000000 is taken as seconds already. text is not changed.
int64_t date_parse(char* text);

#ifdef __cplusplus
}
#endif
