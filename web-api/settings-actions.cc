/*
 * Reads and saves the weekly speed schedule and the caller's extraction settings. A schedule
 * change loads the current settings and table, parses the request into a separate Schedule_Params,
 * copies that over the loaded values and then saves the settings before the table. Because parsing
 * never touches the loaded data, a refused parameter leaves nothing half changed. Extraction
 * changes keep no such copy: absent switches are passed on as -1 in a single call.
 */
#include "web-api/settings-actions.h"

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "task-library/app-settings.h"
#include "task-library/rpc-dispatch.h"
#include "web-api/web-reply.h"

namespace {

#define MSG_GET_SETTING "get setting error"
#define MSG_SET_SETTING "set setting error"

constexpr int kLastScheduleCell = 2;  // cells are 0, 1 or 2
// The order fixes the table's rows, "sun" being row 0. The same words are the request's parameter
// names and the names reported in errors.
const char* const kDayKeys[DEREV_SCHEDULE_DAYS] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Json_Put {
    void operator()(json_object* o) const { json_object_put(o); }
};
using Json_Ptr = std::unique_ptr<json_object, Json_Put>;

// The table comes from Get_Scheduler_Setting as an int** and must go back through its own release
// function. A unique_ptr<int*> stores exactly such an int**.
struct Schedule_Free {
    void operator()(int** table) const { Release_Scheduler_Setting(table); }
};
using Schedule_Ptr = std::unique_ptr<int*, Schedule_Free>;

// Holds the parsed request until all of it has been accepted; only then is it copied into the
// loaded settings and table.
struct Schedule_Params {
    bool enable = false;
    int down_speed = 0;
    int up_speed = 0;
    int cells[DEREV_SCHEDULE_DAYS][DEREV_SCHEDULE_HOURS] = {};
};

bool Int(const O_CGI_AGENT& agent, const char* name, int* out, Web_Error* error) {
    return agent.Get_Integer_Param(name, out) == 0 || web_param::Fail(error, WEB_E_PARAMETER, name);
}

// The whole text as one JSON value (nothing left over), or null.
Json_Ptr Parse_Whole(const std::string& text) {
    std::unique_ptr<json_tokener, void (*)(json_tokener*)> tok(json_tokener_new(),
                                                               json_tokener_free);
    if (!tok)
        return nullptr;
    // Strict mode refuses loose forms that json-c otherwise takes, such as a trailing comma: a day
    // given as "1,2," becomes "[1,2,]" and fails.
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    Json_Ptr value(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size())));
    // Guards against text that closes the list early: "1],[2" becomes "[1],[2]", whose first list
    // ends after 3 of 7 characters.
    if (!value || json_tokener_get_error(tok.get()) != json_tokener_success ||
        json_tokener_get_parse_end(tok.get()) != text.size())
        return nullptr;
    return value;
}

// A day's text: its hours separated by commas, read as the JSON list "[text]". Hours the text
// leaves out are 0; a text that is not such a list, or a cell that is not an integer 0..2,
// is refused.
bool Read_Day(const std::string& text, int* cells) {
    Json_Ptr list = Parse_Whole("[" + text + "]");
    if (!list || !json_object_is_type(list.get(), json_type_array))
        return false;
    const size_t count = json_object_array_length(list.get());
    // With "1,2" hour 0 gets 1, hour 1 gets 2 and the remaining hours get 0.
    for (size_t hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour) {
        cells[hour] = 0;
        if (hour >= count)
            continue;
        json_object* cell = json_object_array_get_idx(list.get(), hour);
        // The type is tested first because json_object_get_int64 would convert other types,
        // turning 1.5 into 1. A JSON null fails here as well.
        if (!json_object_is_type(cell, json_type_int))
            return false;
        const int64_t value = json_object_get_int64(cell);
        // The range is checked on the 64-bit value, so a huge number cannot shrink into range when
        // it is cast to int.
        if (value < 0 || value > kLastScheduleCell)
            return false;
        cells[hour] = static_cast<int>(value);
    }
    return true;
}

// On false, p may be partly filled and must not be used.
bool Read_Schedule_Params(const O_CGI_AGENT& agent, Schedule_Params* p, Web_Error* error) {
    if (!web_param::Bool(agent, "enable_scheduler", &p->enable, error) ||
        !Int(agent, "max_download_speed", &p->down_speed, error) ||
        !Int(agent, "max_upload_speed", &p->up_speed, error))
        return false;
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        std::string text;
        if (!web_param::Text(agent, kDayKeys[day], &text, error))
            return false;
        // A day that was sent but does not parse is a bad value under the day's name; one that
        // could not be read keeps the error set by Text.
        if (!Read_Day(text, p->cells[day]))
            return web_param::Fail(error, WEB_E_BAD_VALUE, kDayKeys[day]);
    }
    return true;
}

// An optional switch of extract-set: -1 when absent (kept), else 0 or 1; a value that is not a
// boolean is refused with 5302 and its name.
bool Optional_Switch(const O_CGI_AGENT& agent, const char* name, int* out, Web_Error* error) {
    bool value = false;
    const int rc = agent.Get_Boolean_Param(name, &value);
    // -2 is the result for an absent parameter, which is kept apart from a value that is present
    // but malformed.
    if (rc == -2) {
        *out = -1;
        return true;
    }
    if (rc != 0)
        return web_param::Fail(error, WEB_E_BAD_VALUE, name);
    *out = value ? 1 : 0;
    return true;
}

}  // namespace

void Scheduler_Get_Action(const Web_Caller&) {
    cx_benc* reply = nullptr;
    const int rc = DEREV_Scheduler_Get(&reply);
    Web_Print_Benc_Reply(rc, reply, 5006, "get torrent scheduler error");
}

// The schedule steers every user's torrents: only an administrator may set it. Anyone else gets
// the answer of a session that is not an administrator's, and nothing is read or written.
void Scheduler_Set_Action(const Web_Caller& caller) {
    if (!caller.admin)
        return Web_Print_Code(WEB_E_SESSION);
    // The full settings are loaded first because they are saved as a whole: fields the request
    // does not cover go back as they were.
    _T_DEREV_SETTING_ setting = {};
    if (Get_DEREV_Setting(&setting) != 0)
        return Web_Print_Failure(5006, MSG_GET_SETTING);
    int** raw = nullptr;
    if (Get_Scheduler_Setting(&raw) != 0)
        return Web_Print_Failure(WEB_E_NOT_AVAILABLE, "get scheduler setting error");
    // Takes the table over at once, so each return below releases it.
    Schedule_Ptr table(raw);
    Schedule_Params p;
    Web_Error error;
    if (!Read_Schedule_Params(*caller.agent, &p, &error))
        return Web_Print_Failure(error.code, error.message.c_str());
    setting.enable_schedule = p.enable ? 1 : 0;
    setting.schedule_down_speed = p.down_speed;
    setting.schedule_up_speed = p.up_speed;
    for (int day = 0; day < DEREV_SCHEDULE_DAYS; ++day) {
        for (int hour = 0; hour < DEREV_SCHEDULE_HOURS; ++hour)
            table.get()[day][hour] = p.cells[day][hour];
    }
    // The settings are saved first; if that fails, the stored table has not been touched.
    if (Set_DEREV_Setting(&setting) != 0)
        return Web_Print_Failure(WEB_E_BACKEND, MSG_SET_SETTING);
    if (Set_Scheduler_Setting(table.get()) != 0)
        return Web_Print_Failure(WEB_E_BACKEND, "set scheduler setting error");
    Web_Print_Success();
}

void Extract_Get_Action(const Web_Caller& caller) {
    cx_benc* reply = nullptr;
    const int rc = Get_DEREV_Extract_Setting(&reply, caller.user.c_str());
    Web_Print_Benc_Reply(rc, reply, WEB_E_DIR_NOT_EXIST, "get setting error");
}

void Extract_Set_Action(const Web_Caller& caller) {
    const O_CGI_AGENT& agent = *caller.agent;
    const char* passwords = agent.Get_Param("passwords");
    int auto_extract = -1;
    int auto_remove = -1;
    Web_Error error;
    // Both switches are read before the one store call, so a bad second switch also keeps the
    // first from being saved.
    if (!Optional_Switch(agent, "enable_auto_extract", &auto_extract, &error) ||
        !Optional_Switch(agent, "enable_auto_remove_after_complete", &auto_remove, &error))
        return Web_Print_Failure(error.code, error.message.c_str());
    if (Set_DEREV_Extract_Setting(caller.user.c_str(), passwords, auto_extract, auto_remove) != 0)
        return Web_Print_Failure(WEB_E_DIR_NOT_EXIST, "Set setting error");
    Web_Print_Success();
}
