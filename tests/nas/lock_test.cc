/*
 * Exercises the file lock taken with Get_File_Lock and given back with Release_File_Lock, judged
 * by return codes: 0 for success, -37 when the lock is still held after the wait, -22 for a bad
 * argument. Each test works under its own Temp_Nas_Root. Contention comes either from a second
 * take in the same process or from a thread waiting on a child process that is killed while it
 * holds the lock.
 */
#include "nas/nas.h"
#include "tests/nas/child.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long Ms_Between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

TEST(NasLock, SecondTakerFailsAfterItsFullWait) {
    Temp_Nas_Root root;
    const std::string data = root.Path("/etc/complete.conf");
    int held = -1;
    ASSERT_EQ(Get_File_Lock(data.c_str(), 15000, &held), 0);
    int second = -1;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Get_File_Lock(data.c_str(), 15000, &second), -37);
    const long long waited = Ms_Between(start, Clock::now());
    // Half a second of slack each way: giving up early fails as surely as overrunning the 15000
    // ms.
    EXPECT_GE(waited, 14500);
    EXPECT_LE(waited, 15500);
    // A failed take must leave the caller's descriptor variable alone, here at its initial -1.
    EXPECT_EQ(second, -1);
    EXPECT_EQ(Release_File_Lock(held), 0);
    ASSERT_EQ(Get_File_Lock(data.c_str(), 0, &second), 0);
    EXPECT_EQ(Release_File_Lock(second), 0);
}

TEST(NasLock, OneLockPerFileWhateverItsSpellingAndSurvivesReplacement) {
    Temp_Nas_Root root;
    root.Write("/etc/a/data.json", "{}");
    const std::string data = root.Path("/etc/a/data.json");
    int held = -1;
    ASSERT_EQ(Get_File_Lock(data.c_str(), 0, &held), 0);
    // The data file is replaced by a save; the lock must still guard it.
    root.Write("/etc/a/new.json", "{\"n\":1}");
    ASSERT_EQ(rename(root.Path("/etc/a/new.json").c_str(), data.c_str()), 0);
    // The last spelling lacks the root prefix that the others carry; all four must still lead to
    // the one held lock.
    const std::string spellings[] = {data, root.Path("/etc/a/./data.json"),
                                     root.Path("/etc//a/../a/data.json"), "/etc/a/data.json"};
    for (const std::string& spelling : spellings) {
        int other = -1;
        EXPECT_EQ(Get_File_Lock(spelling.c_str(), 20, &other), -37) << spelling;
    }
    int unrelated = -1;
    // A neighbour in the same directory has a lock of its own, and its data file need not exist.
    EXPECT_EQ(Get_File_Lock(root.Path("/etc/a/other.json").c_str(), 0, &unrelated), 0);
    EXPECT_EQ(Release_File_Lock(unrelated), 0);
    EXPECT_EQ(Release_File_Lock(held), 0);
}

TEST(NasLock, BareNamesAndBadArguments) {
    Temp_Nas_Root root;
    int fd = -1;
    ASSERT_EQ(Get_File_Lock("tvk_file_handle_d.lck", 0, &fd), 0);
    EXPECT_EQ(access(root.Path("/var/lock/nas/tvk_file_handle_d.lck").c_str(), F_OK), 0);
    int other = -1;
    EXPECT_EQ(Get_File_Lock("tvk_file_handle_d.lck", 0, &other), -37);
    EXPECT_EQ(Release_File_Lock(fd), 0);
    EXPECT_EQ(Get_File_Lock("..", 0, &fd), -22);
    EXPECT_EQ(Get_File_Lock("", 0, &fd), -22);
    EXPECT_EQ(Get_File_Lock("relative/path", 0, &fd), -22);
    EXPECT_EQ(Get_File_Lock(nullptr, 0, &fd), -22);
    EXPECT_EQ(Release_File_Lock(-1), -22);
}

TEST(NasLock, KilledHolderHandsTheLockOverAtOnce) {
    Temp_Nas_Root root;
    const std::string data = root.Path("/etc/tvk_user.json");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = Start_Child([&] {
        int fd = -1;
        if (Get_File_Lock(data.c_str(), 1000, &fd) != 0)
            return 1;
        // The byte is sent only once the lock is held, so the parent's read returns with the
        // holder in place before the waiter starts.
        if (write(ready[1], "x", 1) != 1)
            return 2;
        pause();
        return 0;
    });
    ASSERT_GT(holder, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    std::atomic<bool> got{false};
    Clock::time_point got_at;
    std::thread waiter([&] {
        int fd = -1;
        if (Get_File_Lock(data.c_str(), 10000, &fd) == 0) {
            // The time is stored before the atomic flag, and the main thread reads it only after
            // the join, so it needs no lock of its own.
            got_at = Clock::now();
            got = true;
            Release_File_Lock(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got.load());
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    Wait_Child(holder);
    // Measured from the holder's death: tearing down a sanitized process can itself take a
    // while on a loaded machine, and that is not the lock's doing.
    const Clock::time_point dead_at = Clock::now();
    waiter.join();
    ASSERT_TRUE(got.load());
    // The waiter may get the lock before Wait_Child returns; the difference is then zero or
    // negative and passes too.
    EXPECT_LT(Ms_Between(dead_at, got_at), 100);
}

}  // namespace
