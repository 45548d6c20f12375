/*
 * Brings the torrent daemon's alternative speed limits in line with the app's weekly schedule.
 * Apply_Schedule turns the settings and the current hour's mode into a wanted state, reads the
 * daemon's actual state and sends requests just for what differs. Alt_Schedule_Wanted does the
 * deciding without any input or output of its own.
 */
#include "daemons/utility/alt-schedule.h"

#include <errno.h>
#include <time.h>

#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/benc-ptr.h"
#include "task-library/corvexd-interface.h"
#include "task-library/rpc-dispatch.h"

namespace {

// The mode of the schedule's cell for this hour (full speed when it cannot be read).
int Mode_Now() {
    // Rows are weekdays from Sunday as 0, columns are hours 0 to 23: Wednesday 14:30 reads
    // table[3][14]. The cell is returned unchecked, as Alt_Schedule_Wanted copes with unknown
    // modes.
    int** table = nullptr;
    if (Get_Scheduler_Setting(&table) != 0 || table == nullptr)
        return ALT_SCHEDULE_FULL;
    const time_t now = time(nullptr);
    tm local{};
    int mode = ALT_SCHEDULE_FULL;
    if (localtime_r(&now, &local) != nullptr)
        mode = table[local.tm_wday][local.tm_hour];
    Release_Scheduler_Setting(table);
    return mode;
}

// A missing key gives -1, which differs from a wanted limit such as 50, so the limit is sent
// again.
int Find_Int(cx_benc* dict, const char* key) {
    int64_t value = 0;
    return cx_bencDictFindInt(dict, key, &value) ? static_cast<int>(value) : -1;
}

// A missing key counts as off. The result is exactly 0 or 1, so it compares directly with the
// wanted flags.
int Find_Bool(cx_benc* dict, const char* key) {
    bool value = false;
    return cx_bencDictFindBool(dict, key, &value) && value ? 1 : 0;
}

// The torrent daemon's state now: 0 and *state, or the request's result.
int Current(_T_ALT_SPEED_* state) {
    // The reply gets its owner before rc is looked at, so each return path below releases it. On
    // failure *state is left untouched.
    cx_benc* out = nullptr;
    const int rc = DEREV_Get_Scheduler_Stat(&out);
    Benc_Ptr reply(out);
    if (rc != 0)
        return rc;
    if (out == nullptr)
        return -EIO;
    state->clock_enabled = Find_Bool(out, "enable_scheduler");
    state->clock_days = Find_Int(out, "alt-speed-time-day");
    state->enabled = Find_Bool(out, "alt-speed-enabled");
    state->up = Find_Int(out, "alt-speed-up");
    state->down = Find_Int(out, "alt-speed-down");
    return 0;
}

// Takes over the arguments. A failed allocation in Set_Clock or Set_Limits arrives here as an
// empty pointer and becomes -ENOMEM.
int Send(Benc_Ptr arguments) {
    if (!arguments)
        return -ENOMEM;
    cx_benc* out = nullptr;
    const int rc = DEREV_Scheduler_Set(&out, arguments.get());
    Benc_Ptr reply(out);
    return rc;
}

// The clock first: switching it makes the daemon set the limits by the clock, which the
// second request then corrects.
int Set_Clock(const _T_ALT_SPEED_& wanted) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (arguments) {
        cx_bencDictAddBool(arguments.get(), "alt-speed-time-enabled", wanted.clock_enabled != 0);
        cx_bencDictAddInt(arguments.get(), "alt-speed-time-day", wanted.clock_days);
    }
    return Send(std::move(arguments));
}

int Set_Limits(const _T_ALT_SPEED_& wanted) {
    Benc_Ptr arguments(Cx_Benc_Dict_Init());
    if (arguments) {
        cx_bencDictAddBool(arguments.get(), "alt-speed-enabled", wanted.enabled != 0);
        // Switching the limits off sends no speeds.
        if (wanted.enabled) {
            cx_bencDictAddInt(arguments.get(), "alt-speed-up", wanted.up);
            cx_bencDictAddInt(arguments.get(), "alt-speed-down", wanted.down);
        }
    }
    return Send(std::move(arguments));
}

// The days count only while the clock is wanted on; with it off, a leftover day value causes no
// request.
bool Clock_Differs(const _T_ALT_SPEED_& now, const _T_ALT_SPEED_& wanted) {
    return now.clock_enabled != wanted.clock_enabled ||
           (wanted.clock_enabled && now.clock_days != wanted.clock_days);
}

// Speeds are compared only when limits are wanted: off with 50 reported against off with 0 is no
// difference.
bool Limits_Differ(const _T_ALT_SPEED_& now, const _T_ALT_SPEED_& wanted) {
    return now.enabled != wanted.enabled ||
           (wanted.enabled && (now.up != wanted.up || now.down != wanted.down));
}

}  // namespace

_T_ALT_SPEED_ Alt_Schedule_Wanted(int enable_schedule, int mode, int down_speed, int up_speed) {
    _T_ALT_SPEED_ wanted{};
    wanted.clock_enabled = enable_schedule ? 1 : 0;
    wanted.clock_days = 0;
    wanted.enabled = enable_schedule && mode != ALT_SCHEDULE_FULL ? 1 : 0;
    // A mode the schedule does not know is full speed, as a missing schedule is.
    if (mode != ALT_SCHEDULE_STOPPED && mode != ALT_SCHEDULE_LIMITED)
        wanted.enabled = 0;
    // With 200 down and 50 up, limited mode gives those two speeds and stopped mode gives limits
    // switched on at 0 and 0. Otherwise both stay 0 from the initialisation.
    if (wanted.enabled) {
        const bool stopped = mode == ALT_SCHEDULE_STOPPED;
        wanted.up = stopped ? 0 : up_speed;
        wanted.down = stopped ? 0 : down_speed;
    }
    return wanted;
}

// Returns 0 when the state already fits or was set, 1 when the torrent daemon is not running, else
// the result of the step that failed.
int Apply_Schedule(void) {
    _T_DEREV_SETTING_ settings{};
    int rc = Get_DEREV_Setting(&settings);
    if (rc != 0)
        return rc;
    const _T_ALT_SPEED_ wanted =
        Alt_Schedule_Wanted(settings.enable_schedule, Mode_Now(), settings.schedule_down_speed,
                            settings.schedule_up_speed);
    // The torrent daemon is stopped when idle; the schedule must not start it again.
    if (!Is_Process_Existed(CX_DAEMON_PROGRAM))
        return 1;
    _T_ALT_SPEED_ now{};
    if ((rc = Current(&now)) != 0)
        return rc;
    // The state is read again after the clock request because that request may change the limits.
    // If they matched before and the daemon then switched them off, the old reading would hide the
    // difference and Set_Limits would be skipped.
    if (Clock_Differs(now, wanted)) {
        if ((rc = Set_Clock(wanted)) != 0 || (rc = Current(&now)) != 0)
            return rc;
    }
    return Limits_Differ(now, wanted) ? Set_Limits(wanted) : 0;
}
