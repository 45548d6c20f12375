#pragma once
// The weekly schedule applied to the torrent daemon's alternative speed limits. Each hour of
// "scheduler.conf" holds a mode: 1 full speed (the alternative limits off; a missing schedule
// file reads as all 1), 2 limited (the alternative limits are ScheduleDownSpeed and
// ScheduleUpSpeed of "tvk.conf"), 0 stopped (both alternative limits 0: no piece moves). With
// EnableSchedule off the alternative limits are off.
//
// The daemon's own clock is switched on with no day in it, so that the task list shows the
// schedule's mode while only this tool switches the limits.

// Schedule modes of the cells.
#define ALT_SCHEDULE_STOPPED 0
#define ALT_SCHEDULE_FULL 1
#define ALT_SCHEDULE_LIMITED 2

// The alternative-speed state of the torrent daemon, as far as the schedule sets it.
typedef struct _T_ALT_SPEED_ {
    int clock_enabled;  // "alt-speed-time-enabled"
    int clock_days;     // "alt-speed-time-day"
    int enabled;        // "alt-speed-enabled"
    int up;             // "alt-speed-up", KB/s
    int down;           // "alt-speed-down", KB/s
} _T_ALT_SPEED_;

// The state the schedule asks for: enable_schedule, the mode of this hour and the scheduled
// speeds (KB/s).
_T_ALT_SPEED_ Alt_Schedule_Wanted(int enable_schedule, int mode, int down_speed, int up_speed);

// One pass: reads the app's settings and schedule, and when the torrent daemon runs, sends it
// what differs from its state (session-set, without the settings hand-shake). 0; 1 nothing was
// sent because the torrent daemon is not running; or the negative result of a failed read or
// request.
int Apply_Schedule(void);
