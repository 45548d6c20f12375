// taskcgi: the app's web API, run by the web server once per request as a CGI program. It
// checks the session and the volumes, then dispatches on "act" to one action, which prints
// exactly one reply. It keeps no state of its own between requests.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nas/cgi-agent.h"
#include "nas/model.h"
#include "nas/share.h"
#include "nas/user.h"
#include "task-library/formatters.h"
#include "task-library/rpc-transport.h"
#include "web-api/download-actions.h"
#include "web-api/pref-actions.h"
#include "web-api/rss-actions.h"
#include "web-api/settings-actions.h"
#include "web-api/torrent-actions.h"
#include "web-api/web-reply.h"

namespace {

// Volumes looked at before any action: a read-only one means the system is migrating.
constexpr int kLastCheckedVolume = 10;
// Allocations up to this size come from the heap (malloc's largest; a big list's buffers take
// a few MB).
constexpr int kHeapMappingThreshold = 32 * 1024 * 1024;

void Not_Supported(const Web_Caller&) {
    Web_Print_Code(WEB_E_NOT_SUPPORTED);
}

struct Web_Action {
    const char* name;
    void (*run)(const Web_Caller&);
};

// Every action but torrent-get, which prints its own headers and runs before this table.
const Web_Action kActions[] = {
    {"torrent-list", Torrent_List_Action},
    {"torrent-info", Torrent_Info_Action},
    {"torrent-add-url", Torrent_Add_Url_Action},
    {"torrent-add", Torrent_Add_Action},
    {"torrent-set", Torrent_Set_Action},
    {"torrent-remove", Torrent_Remove_Action},
    {"torrent-start", Torrent_Start_Action},
    {"torrent-stop", Torrent_Stop_Action},
    {"torrent-queue", Torrent_Queue_Action},
    {"torrent-scheduler-get", Scheduler_Get_Action},
    {"torrent-scheduler-set", Scheduler_Set_Action},
    {"rss-feed-list", Rss_Feed_List_Action},
    {"rss-feed-add", Rss_Feed_Add_Action},
    {"rss-feed-edit", Rss_Feed_Edit_Action},
    {"rss-feed-delete", Rss_Feed_Delete_Action},
    {"rss-feed-update", Rss_Feed_Update_Action},
    {"rss-item-list", Rss_Item_List_Action},
    {"rss-filter-list", Rss_Filter_List_Action},
    {"rss-filter-add", Rss_Filter_Add_Action},
    {"rss-filter-edit", Rss_Filter_Edit_Action},
    {"rss-filter-delete", Rss_Filter_Delete_Action},
    {"download-list", Not_Supported},
    {"download-info", Not_Supported},
    {"download-add", Download_Add_Action},
    {"download-start", Download_Start_Action},
    {"download-stop", Download_Stop_Action},
    {"download-delete", Download_Delete_Action},
    {"get-pref", Get_Pref_Action},
    {"set-pref", Set_Pref_Action},
    {"get-user-pref", Get_User_Pref_Action},
    {"extract-set", Extract_Set_Action},
    {"extract-get", Extract_Get_Action},
    {"set-user-initial-pref", Set_User_Initial_Pref_Action},
    {"tracker-add", Tracker_Add_Action},
    {"tracker-remove", Tracker_Remove_Action},
};

bool Any_Volume_Readonly() {
    for (int volume = 1; volume <= kLastCheckedVolume; ++volume) {
        if (Is_Volume_Readonly(volume) > 0)
            return true;
    }
    return false;
}

void Dispatch(const char* act, const Web_Caller& caller) {
    for (const Web_Action& action : kActions) {
        if (strcmp(act, action.name) == 0)
            return action.run(caller);
    }
    Web_Print_Code(WEB_E_NO_ACTION);
}

void Serve(O_APP_CGI_AGENT& agent) {
    Cx_Init_Formatter();
    const char* act = agent.Get_Param("act");
    if (act == nullptr) {
        agent.Print_Content_Type_Header();
        return Web_Print_Code(WEB_E_NO_ACTION);
    }
    if (agent.Revive_Session(0, "pelloran") != 0) {
        Web_Print_Html_Header();
        return Web_Print_Code(WEB_E_SESSION);
    }
    if (Any_Volume_Readonly()) {
        Web_Print_Json_Header();
        return Web_Print_Failure(WEB_E_MIGRATING, "System is migrating");
    }
    Web_Caller caller;
    caller.agent = &agent;
    caller.user = agent.Get_User_Name();
    caller.user_id = agent.Get_User_Id();
    caller.admin = Is_Nas_Administrators_Member(caller.user_id, caller.user.c_str()) > 0;
    if (strcmp(act, "torrent-get") == 0)
        return Torrent_Get_Action(caller);
    Web_Print_Json_Header();
    Dispatch(act, caller);
}

// A request's process lives for a moment: its large buffers come from the heap, not from
// mappings of their own, and freed memory stays with it for the next allocation. Giving pages
// back to the kernel only to fault fresh ones in again cost more than the work on them.
void Keep_Heap_Memory() {
    mallopt(M_MMAP_THRESHOLD, kHeapMappingThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapMappingThreshold);
    Cx_Rpc_Prefault_Replies(1);
}

// The web server ends the reply when the output closes: the reply is flushed and the output
// pointed at /dev/null, so that the server need not wait until this process has torn down its
// memory on exit (and anything written later goes nowhere, with stdout still a valid stream).
void End_Output() {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;  // the reply ends at exit, as it did
    dup2(null, STDOUT_FILENO);
    close(null);
}

}  // namespace

int main() {
    Keep_Heap_Memory();
    // One request, one state of the NAS's model files: the checks below look at the volumes
    // ten times and at the users three times.
    Nas_Model_Read_Once(1);
    {
        O_APP_CGI_AGENT agent(1, 0);
        Serve(agent);
    }
    End_Output();
    return 0;
}
