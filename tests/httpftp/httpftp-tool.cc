// The HTTP/FTP process tests' helper: runs the download manager's thread the way the service
// daemon will (steering signals handled by the main thread), makes store requests the way the
// web API does, and reads a task's progress segment the way the task list does (first 96
// bytes), each from a process of its own.
//
//   httpftp-tool run                      manager until SIGTERM; prints "ready" once started
//   httpftp-tool add DIR OWNER URL...     one task a URL; prints the result
//   httpftp-tool start|stop IDS           IDS: "1,3"
//   httpftp-tool delete IDS MODE
//   httpftp-tool requeue | delete-user USER | default-owner
//   httpftp-tool shm ID                   the segment as JSON; exit 2 when there is none
#include <json-c/json.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "nas/nas.h"
#include "task-library/curl-download.h"
#include "task-library/curl-task-store.h"
#include "task-library/daemon-control.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_continues = 0;

void On_Stop(int) {
    g_stop = 1;
}

void On_Continue(int) {
    g_continues = g_continues + 1;
}

int Run() {
    struct sigaction sa {};
    sa.sa_handler = On_Stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = On_Continue;
    sigaction(SIGCONT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    if (Download_Module_Run() != 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    while (!g_stop)
        pause();
    Download_Module_Cleanup();
    printf("continues %d\n", static_cast<int>(g_continues));
    return 0;
}

int Add(int argc, char** argv) {
    if (argc < 5)
        return 64;
    json_object* args = Json_Dict_Init();
    json_object* list = Json_List_Init();
    for (int i = 4; i < argc; ++i) {
        json_object* task = Json_Dict_Init();
        Json_Dict_Add_Str(task, "url", argv[i]);
        Json_Dict_Add_Str(task, "auth-user", getenv("HTTPFTP_USER") ? getenv("HTTPFTP_USER") : "");
        Json_Dict_Add_Str(task, "auth-passwd",
                          getenv("HTTPFTP_PASSWD") ? getenv("HTTPFTP_PASSWD") : "");
        Json_Dict_Add_Str(task, "file-name", "");
        Json_Dict_Add_Str(task, "file-size", "");
        Json_Dict_Add_Str(task, "download-dir", argv[2]);
        Json_Dict_Add_Str(task, "download-size", "");
        Json_Dict_Add_Int(task, "status", CURL_STATUS_QUEUED);
        Json_Dict_Add_Int(task, "error", 0);
        Json_Dict_Add_Str(task, "owner", argv[3]);
        Json_List_Add(list, task);
    }
    Json_Dict_Add_List(args, "file-list", list);
    const int rc = DEREV_Download_Add(args);
    Json_Free(args);
    printf("%d\n", rc);
    return rc == 0 ? 0 : 1;
}

// A read that overlaps the writer's copy may catch a record half written: the segment is read
// until two reads in a row agree (ten at most), here rather than by starting the tool again.
int Show_Segment(int id) {
    const int shmid = shmget(static_cast<key_t>(DL_SHM_KEY_BASE + id), 0, 0);
    _T_DL_SHM_DATA_ seg{};
    if (shmid < 0 || DL_Shm_Get(shmid, &seg, DL_SHM_READ_SIZE) != 0)
        return 2;
    for (int i = 0; i < 10; i++) {
        _T_DL_SHM_DATA_ again{};
        if (DL_Shm_Get(shmid, &again, DL_SHM_READ_SIZE) != 0)
            return 2;
        const bool same = memcmp(&again, &seg, DL_SHM_READ_SIZE) == 0;
        seg = again;
        if (same)
            break;
    }
    printf(
        "{\"done\": %lld, \"entry_done\": %lld, \"dlnow\": %.0f, \"dltotal\": %.0f, "
        "\"speed\": %d, \"time\": %.3f}\n",
        static_cast<long long>(seg.done), static_cast<long long>(seg.entry_done),
        seg.progress.dlnow, seg.progress.dltotal, seg.progress.dl_speed, seg.progress.time_now);
    return 0;
}

int Print(int rc) {
    printf("%d\n", rc);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    const std::string command = argv[1];
    if (command == "run")
        return Run();
    if (command == "add")
        return Add(argc, argv);
    if (command == "start" && argc == 3)
        return Print(DEREV_Download_Start(argv[2]));
    if (command == "stop" && argc == 3)
        return Print(DEREV_Download_Stop(argv[2]));
    if (command == "delete" && argc == 4)
        return Print(DEREV_Download_Delete(argv[2], atoi(argv[3])));
    if (command == "requeue")
        return Print(DEREV_Download_Requeue_All());
    if (command == "delete-user" && argc == 3)
        return Print(DEREV_Download_Delete_User_All_Tasks(argv[2]));
    if (command == "default-owner")
        return Print(DEREV_Download_Add_Default_Owner());
    if (command == "shm" && argc == 3)
        return Show_Segment(atoi(argv[2]));
    return 64;
}
