#pragma once
// The finished texts of the web replies: sizes, speeds, memory, percentages, durations, dates
// and torrent status names, on top of the torrent library's formatter units, and a text
// replacement helper. Every formatter returns a new text of at most 31 characters, malloc'd
// and owned by the caller (free with free()), or NULL when memory runs out.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct cx_benc;

#ifdef __cplusplus
extern "C" {
#endif

// Sets up the three formatter units with base 1024: memory and size "KB", "MB", "GB", "TB",
// speed "KB/s", "MB/s", "GB/s", "TB/s". Every program calls it once at start.
void Cx_Init_Formatter(void);

char* Cx_Convert_Size(long bytes);
char* Cx_Convert_Mem(long bytes);
char* Cx_Convert_Speed(long bytes_per_second);
// fraction 0..1 as "12.3%", truncated (not rounded) to 2 decimals below 10%, 1 below 100%.
char* Cx_Convert_Percent(double fraction);
// Local time as "2026/12/12 14:05"; "- -" for 0 or less.
char* Cx_Convert_Date(time_t when);
// A duration as "1 day, 1 hour", "4 days", "59 seconds"; "- -" when negative.
char* Cx_Convert_Time(long seconds);
// The name of a torrent daemon status of the torrent (its "percentDone", "recheckProgress"
// and "leftUntilDone" refine it); "" for an unknown status.
char* Cx_Convert_Status(struct cx_benc* torrent, long status);
// What refines a status name, as read from the torrent: "percentDone", "recheckProgress" (as
// reals) and "leftUntilDone" (as an integer); has_... 0 when absent or not readable so.
typedef struct Cx_Status_Facts {
    int has_done;
    double done;
    int has_progress;
    double progress;
    int has_left;
    int64_t left;
} Cx_Status_Facts;
// The same from facts read beforehand.
char* Cx_Convert_Status_Of(long status, const Cx_Status_Facts* facts);
// The same written into out (a list makes one a torrent): returns its length.
#define CX_STATUS_TEXT_SIZE 32
size_t Cx_Status_Text_Of(long status, const Cx_Status_Facts* facts, char out[CX_STATUS_TEXT_SIZE]);

// Replaces every occurrence of from in the malloc'd text *text by to, in one pass (an inserted
// copy is not searched again), freeing the old text: 0; -1 for a null argument; 1 when memory
// runs out (the text is left as it was). An empty from changes nothing.
int Cx_Str_Replace(char** text, const char* from, const char* to);

#ifdef __cplusplus
}
#endif
