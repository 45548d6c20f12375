// The torrent daemon's service through the init script, the signals to the daemons, and the
// progress segments, against stand-in daemons in the test's own namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "task-library/daemon-control.h"
#include "tests/task-library/task-root.h"

namespace {

class DaemonControlTest : public testing::Test {
protected:
    Task_Nas_Root root;
};

std::string Shell_Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

TEST_F(DaemonControlTest, StartWhileRunningRunsNoScript) {
    root.Install_Init_Script();
    ASSERT_GT(root.Launch_Standin("corvexd"), 0);
    EXPECT_EQ(Start_DEREV(10000), DEREV_ALREADY_RUNNING);
    EXPECT_EQ(root.Read("/tmp/standin/init.log"), "");
}

TEST_F(DaemonControlTest, StartStopRestartReloadThroughTheScript) {
    root.Install_Init_Script();
    EXPECT_EQ(Stop_DEREV(1000), DEREV_NOT_RUNNING);  // no pid file
    EXPECT_EQ(Reload_DEREV(1000), DEREV_NOT_RUNNING);
    EXPECT_EQ(Start_DEREV(10000), 0);
    EXPECT_EQ(Reload_DEREV(10000), 0);
    EXPECT_EQ(Restart_DEREV(10000), 0);
    EXPECT_EQ(Stop_DEREV(10000), 0);
    EXPECT_EQ(root.Read("/tmp/standin/init.log"), "start\nreload\nstop\nstart\nstop\n");
    EXPECT_EQ(root.Standin_Log("corvexd"), "parent SIGHUP\nparent SIGTERM\nparent SIGTERM\n");
}

TEST_F(DaemonControlTest, StartWithoutPidFileTimesOut) {
    root.Install_Init_Script();
    root.Standin_Control("corvexd", "nopid");
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(Start_DEREV(300), -110);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Only after the whole wait.
    EXPECT_GE((end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000, 300);
    EXPECT_EQ(root.Read("/tmp/standin/init.log"), "start\n");
    EXPECT_EQ(Restart_DEREV(300), -110);  // not running: the stop is 301, the start times out
}

TEST_F(DaemonControlTest, ReloadWithNoWaitTimesOut) {
    root.Install_Init_Script();
    ASSERT_GT(root.Launch_Standin("corvexd"), 0);
    EXPECT_EQ(Reload_DEREV(0), -110);
}

struct Sender {
    int (*send)(void);
    const char* receiver;
    const char* signal;
};

const Sender kSenders[] = {
    {DEREV_Tell_File_Handle_Daemon_To_Reload_Complete_File, "tvk-file-handle-d", "SIGHUP"},
    {DEREV_Tell_File_Handle_Daemon_To_Close_Corvex, "tvk-file-handle-d", "SIGUSR1"},
    {DEREV_Tell_File_Handle_Daemon_Corvex_Is_In_Use, "tvk-file-handle-d", "SIGINT"},
    {DEREV_Tell_File_Handle_Daemon_Dont_Close_Corvex, "tvk-file-handle-d", "SIGILL"},
    {DEREV_Tell_TVK_Daemon_To_Close_Autoremove, "tvk-daemon", "SIGILL"},
    {DEREV_Tell_TVK_Daemon_To_Open_Autoremove, "tvk-daemon", "SIGCONT"},
};

TEST_F(DaemonControlTest, EachSenderReachesTheParentDaemonWithItsSignal) {
    for (const char* name : {"tvk-file-handle-d", "tvk-daemon"}) {
        root.Standin_Control(name, "workers");
        ASSERT_GT(root.Launch_Standin(name), 0);
        ASSERT_TRUE(root.Wait_For(std::string("/tmp/standin/") + name + ".worker-pid", 5000));
    }
    std::string expected[2];
    for (const Sender& s : kSenders) {
        SCOPED_TRACE(s.signal);
        EXPECT_EQ(s.send(), 0);
        expected[std::string(s.receiver) == "tvk-daemon"] +=
            std::string("parent ") + s.signal + "\n";
        // The next signal only after this one is recorded, so the log order is the send order.
        const std::string name = s.receiver;
        for (int i = 0; i < 500 && root.Standin_Log(name) != expected[name == "tvk-daemon"]; ++i)
            usleep(10000);
    }
    EXPECT_EQ(root.Standin_Log("tvk-file-handle-d"), expected[0]);
    EXPECT_EQ(root.Standin_Log("tvk-daemon"), expected[1]);
}

size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// The in-use and do-not-close signals sent together, after one look-up, both reach the parent
// daemon in either order asked for (two signals pending at once arrive by their numbers, so the
// order they arrive in is not the sender's to keep).
TEST_F(DaemonControlTest, BothWantedSignalsReachTheParent) {
    root.Standin_Control("tvk-file-handle-d", "workers");
    ASSERT_GT(root.Launch_Standin("tvk-file-handle-d"), 0);
    ASSERT_TRUE(root.Wait_For("/tmp/standin/tvk-file-handle-d.worker-pid", 5000));
    size_t sent = 0;
    for (const int dont_close_first : {0, 1, 0}) {
        SCOPED_TRACE(dont_close_first);
        EXPECT_EQ(DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(dont_close_first), 0);
        ++sent;
        std::string log;
        for (int i = 0; i < 500; ++i) {
            log = root.Standin_Log("tvk-file-handle-d");
            if (Count(log, "\n") >= 2 * sent)
                break;
            usleep(10000);
        }
        EXPECT_EQ(Count(log, "parent SIGINT\n"), sent) << log;
        EXPECT_EQ(Count(log, "parent SIGILL\n"), sent) << log;
        EXPECT_EQ(Count(log, "\n"), 2 * sent) << log;
    }
}

TEST_F(DaemonControlTest, AbsentReceiverAnswersThree) {
    for (const Sender& s : kSenders)
        EXPECT_EQ(s.send(), DEREV_NO_RECEIVER) << s.signal;
    for (const int dont_close_first : {0, 1})
        EXPECT_EQ(DEREV_Tell_File_Handle_Daemon_Corvex_Is_Wanted(dont_close_first),
                  DEREV_NO_RECEIVER);
    // Installed but not running.
    root.Install_Standin("tvk-daemon");
    EXPECT_EQ(DEREV_Tell_TVK_Daemon_To_Open_Autoremove(), DEREV_NO_RECEIVER);
}

TEST_F(DaemonControlTest, ProgressSegment) {
    const int shmid = DL_Shm_Init(5);
    ASSERT_GE(shmid, 0);
    EXPECT_EQ(DL_Shm_Init(5), shmid);  // the same task's segment again

    // ipcs -m: key 0x00001b5d (7005), mode 644, 256 bytes.
    const std::string listing = Shell_Output("ipcs -m");
    char expected[128];
    snprintf(expected, sizeof expected, "0x00001b5d %d", shmid);
    const size_t at = listing.find(expected);
    ASSERT_NE(at, std::string::npos) << listing;
    const std::string line = listing.substr(at, listing.find('\n', at) - at);
    EXPECT_NE(line.find(" 644 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 256 "), std::string::npos) << line;

    unsigned char record[DL_SHM_SIZE + 1];
    memset(record, 0xAB, sizeof record);
    unsigned char back[DL_SHM_SIZE + 1];
    EXPECT_EQ(DL_Shm_Set(shmid, record, DL_SHM_SIZE), 0);
    EXPECT_EQ(DL_Shm_Get(shmid, back, DL_SHM_SIZE), 0);
    EXPECT_EQ(memcmp(back, record, DL_SHM_SIZE), 0);

    // A length of 0 leaves 256 zero bytes; a shorter copy zeroes the rest.
    EXPECT_EQ(DL_Shm_Set(shmid, record, 0), 0);
    EXPECT_EQ(DL_Shm_Get(shmid, back, DL_SHM_SIZE), 0);
    for (int i = 0; i < DL_SHM_SIZE; ++i)
        ASSERT_EQ(back[i], 0) << i;
    EXPECT_EQ(DL_Shm_Set(shmid, record, 10), 0);
    EXPECT_EQ(DL_Shm_Get(shmid, back, 96), 0);
    EXPECT_EQ(back[9], 0xAB);
    EXPECT_EQ(back[10], 0);

    // Copies that would run past the segment, and bad arguments.
    EXPECT_EQ(DL_Shm_Set(shmid, record, DL_SHM_SIZE + 1), -1);
    EXPECT_EQ(DL_Shm_Get(shmid, back, DL_SHM_SIZE + 1), -1);
    EXPECT_EQ(DL_Shm_Get(shmid, back, 0), -1);
    EXPECT_EQ(DL_Shm_Set(shmid, nullptr, 1), -1);
    EXPECT_EQ(DL_Shm_Get(shmid, nullptr, 1), -1);
    EXPECT_EQ(DL_Shm_Set(-1, record, 1), -1);
    EXPECT_EQ(DL_Shm_Set(shmid, record, -1), -1);
    EXPECT_EQ(DL_Shm_Fin(-1), -1);
    EXPECT_EQ(DL_Shm_Init(-7000), -1);  // not IPC_PRIVATE
    EXPECT_EQ(DL_Shm_Init(-1), -1);

    EXPECT_EQ(DL_Shm_Fin(shmid), 0);
    EXPECT_EQ(Shell_Output("ipcs -m").find("0x00001b5d"), std::string::npos);
    EXPECT_EQ(DL_Shm_Set(shmid, record, 1), -1);  // gone
}

}  // namespace
