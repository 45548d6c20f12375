/*
 * Exercises running commands and programs, finding and stopping processes, pid files,
 * interruptible waits and the switch of effective user. The tests work on real processes: shells,
 * forked children and a copied worker program, whose pids reach the test through fork, a pid file
 * or a pipe. Failures come back as negative codes, such as -3 when no matching process is running
 * and -22 for a bad argument. Background processes outlive the call that starts them, so the tests
 * kill them themselves.
 */
#include "nas/nas.h"
#include "tests/nas/child.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

// Tries up to 200 times, 10 ms apart, because the file can be missing or still empty: a shell
// redirection creates it before the echo writes. Returns -1 if no positive number turns up in
// about two seconds.
int Read_Pid(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        FILE* f = fopen(path.c_str(), "r");
        int pid = 0;
        if (f != nullptr) {
            const int n = fscanf(f, "%d", &pid);
            fclose(f);
            if (n == 1 && pid > 0)
                return pid;
        }
        usleep(10000);
    }
    return -1;
}

// The targets of a process's open descriptors, by number.
std::set<std::string> Open_Fds(int pid) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // A process that is already gone gives an empty set, which cannot match an expected list of
    // descriptors.
    if (d == nullptr)
        return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512] = {};
        // readlink adds no terminator; the zeroed buffer and the size less one keep the target a
        // proper string.
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        out.insert(std::string(e->d_name) + "->" + (n > 0 ? target : "?"));
    }
    closedir(d);
    return out;
}

TEST(NasProcess, CommandsGiveTheirStatus) {
    struct Case {
        const char* command;
        // A command ended by a signal reports 128 plus its number, so signal 9 gives 137; 127 is
        // the shell's status for a program it cannot find.
        int status;
    } const cases[] = {{"true", 0}, {"exit 7", 7}, {"kill -9 $$", 137}, {"/no/such/program", 127}};
    for (const Case& c : cases) {
        // No case expects -100, so a status that is never written shows up.
        int status = -100;
        EXPECT_EQ(Execute_Command(&status, "%s", c.command), c.status) << c.command;
        EXPECT_EQ(status, c.status) << c.command;
    }
    Temp_Nas_Root root;
    const std::string out = root.Path("/out");
    // The command is a printf format, so the doubled percent sign reaches the shell as a single
    // one.
    EXPECT_EQ(Execute_Command(nullptr, "printf '%%s' '%s' > %s", "a b", out.c_str()), 0);
    EXPECT_EQ(root.Read("/out"), "a b");
}

TEST(NasProcess, StartedDaemonsInheritNeitherLocksNorPipes) {
    Temp_Nas_Root root;
    const std::string data = root.Path("/etc/rss.json");
    const std::string pid_path = root.Path("/sleeper.pid");
    int held = -1;
    ASSERT_EQ(Get_File_Lock(data.c_str(), 0, &held), 0);
    int leaky[2];
    ASSERT_EQ(pipe(leaky), 0);  // not close-on-exec on purpose
    ASSERT_EQ(Execute_Command(nullptr, "sleep 30 & echo $! > %s", pid_path.c_str()), 0);
    const int sleeper = Read_Pid(pid_path);
    ASSERT_GT(sleeper, 0);
    // The dynamic loader opens libraries for a moment while the program starts.
    const std::set<std::string> only_null{"0->/dev/null", "1->/dev/null", "2->/dev/null"};
    std::set<std::string> fds;
    // Allows about two seconds, 100 tries 20 ms apart, for the descriptors to settle; the check
    // below then reports whatever was seen last.
    for (int i = 0; i < 100 && (fds = Open_Fds(sleeper)) != only_null; ++i)
        usleep(20000);
    EXPECT_EQ(fds, (std::set<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
    EXPECT_EQ(Release_File_Lock(held), 0);
    // The sleeper is still running here, so a copy of the lock descriptor inherited by it would
    // keep this other process from taking the lock.
    const pid_t waiter = Start_Child([&] {
        int fd = -1;
        return Get_File_Lock(data.c_str(), 2000, &fd) == 0 ? 0 : 1;
    });
    EXPECT_EQ(Wait_Child(waiter), 0);
    close(leaky[0]);
    close(leaky[1]);
    kill(sleeper, SIGKILL);
}

TEST(NasProcess, PipeReaderSeesEndOfFileWhenTheCallerExits) {
    Temp_Nas_Root root;
    const std::string pid_path = root.Path("/sleeper.pid");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t caller = Start_Child([&] {
        // The pipe becomes the child's standard output and its other copies are closed, so only
        // something started with that output could hold the write end open after the child exits.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        return Execute_Command(nullptr, "sleep 30 & echo $! > %s", pid_path.c_str()) == 0 ? 0 : 1;
    });
    // The parent's own write end has to go too, or the reader would never see end of file.
    close(out[1]);
    // poll reports a hang-up even when only POLLIN is asked for. Its 10 s limit is shorter than
    // the 30 s sleep, so an inherited write end makes it time out.
    pollfd p{out[0], POLLIN, 0};
    // End of file must come with the caller's exit, not with the end of the sleep.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(read(out[0], &c, 1), 0);
    close(out[0]);
    EXPECT_EQ(Wait_Child(caller), 0);
    const int sleeper = Read_Pid(pid_path);
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(kill(sleeper, SIGKILL), 0);
}

TEST(NasProcess, ProgramsRunByArgumentVectorWithCapturedOutput) {
    // The words after "sh" become $1 and $2, and printf repeats its format for each, giving "a b|"
    // and then the second word. Quote and semicolon stay plain text because the vector itself is
    // not parsed by a shell.
    const char* argv[] = {"/bin/sh",     "-c",   "printf '%s|' \"$@\"", "sh", "a b",
                          "'; rm -rf /", nullptr};
    char* output = nullptr;
    EXPECT_EQ(Nas_Run_Program(argv, &output, 1024), 0);
    ASSERT_NE(output, nullptr);
    EXPECT_STREQ(output, "a b|'; rm -rf /|");
    free(output);
    const char* yes[] = {"/bin/sh", "-c", "yes | head -c 100000", nullptr};
    // Output past the limit is dropped without failing the run: of 100000 bytes, the first 10 are
    // kept, which is five lines of "y".
    EXPECT_EQ(Nas_Run_Program(yes, &output, 10), 0);
    EXPECT_STREQ(output, "y\ny\ny\ny\ny\n");
    free(output);
    const char* relative[] = {"sh", nullptr};
    EXPECT_EQ(Nas_Run_Program(relative, nullptr, 0), -22);
}

TEST(NasProcess, PidFilesCountOnlyTheProgramTheyName) {
    Temp_Nas_Root root;
    root.Make_Dir("/var/run");
    const pid_t daemon = Start_Child([]() -> int {
        for (;;)
            pause();
    });
    ASSERT_GT(daemon, 0);
    int pid = 0;
    ASSERT_EQ(Nas_Write_Pid_File("/var/run/derev.pid", daemon), 0);
    EXPECT_EQ(Check_Process("/var/run/derev.pid", &pid), 0);
    EXPECT_EQ(pid, daemon);
    // The same pid now held by another program: not our daemon.
    root.Write("/var/run/other.pid", std::to_string(daemon) + "\n/bin/sleep\n");
    EXPECT_EQ(Check_Process("/var/run/other.pid", &pid), -3);
    EXPECT_EQ(pid, -1);
    // Without a second line naming a program, the pid alone decides.
    root.Write("/var/run/bare.pid", std::to_string(getpid()) + "\n");
    EXPECT_EQ(Check_Process("/var/run/bare.pid", &pid), 0);
    EXPECT_EQ(pid, getpid());
    // Trailing letters, zero, a negative number and empty text all count as bad contents (-22),
    // unlike a missing file (-2).
    const char* bad[] = {"abc", "12x", "0", "-5", ""};
    for (const char* text : bad) {
        root.Write("/var/run/bad.pid", text);
        EXPECT_EQ(Check_Process("/var/run/bad.pid", &pid), -22) << text;
    }
    EXPECT_EQ(Check_Process("/var/run/none.pid", &pid), -2);
    kill(daemon, SIGKILL);
    Wait_Child(daemon);
    EXPECT_EQ(Check_Process("/var/run/derev.pid", &pid), -3);
    EXPECT_EQ(pid, -1);
}

TEST(NasProcess, FindsTheDaemonNotItsWorkers) {
    Temp_Nas_Root root;
    const std::string program = "/usr/local/Vantorium/pelloran/bin/tvk-daemon";
    root.Make_Dir("/usr/local/Vantorium/pelloran/bin");
    // The program is copied under the temporary root, while the lookups below are given its path
    // without the root.
    std::filesystem::copy_file(NAS_TEST_FORK_WORKERS, root.Path(program));
    int pid = 0;
    // The file is in place but nothing runs it yet.
    EXPECT_EQ(Get_Process_Id(program.c_str(), &pid), -3);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string path = root.Path(program);
    const pid_t daemon = fork();
    if (daemon == 0) {
        dup2(out[1], 1);
        execl(path.c_str(), path.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    char line[32] = {};
    // Blocks until the program has printed a line, so the lookups start only after it is running.
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    close(out[0]);
    EXPECT_EQ(atoi(line), daemon);
    EXPECT_EQ(Get_Process_Id(program.c_str(), &pid), 0);
    EXPECT_EQ(pid, daemon);
    EXPECT_EQ(Is_Process_Existed(program.c_str()), 1);
    EXPECT_EQ(Is_Process_Existed("/usr/local/Vantorium/pelloran/bin/dropscout"), 0);
    // Killed but not yet reaped, the daemon stays a zombie: it is not found (once its workers,
    // killed with it, have gone too; the bound only catches a zombie taken as running).
    kill(-daemon, SIGKILL);
    const std::string stat_path = "/proc/" + std::to_string(daemon) + "/stat";
    bool zombie_not_found = false;
    for (int i = 0; i < 1000 && !zombie_not_found; ++i) {
        usleep(10000);
        std::ifstream stat_file(stat_path);
        std::string stat_line;
        std::getline(stat_file, stat_line);
        // Both must hold in the same round: the state after the bracketed name is Z, and the
        // lookup finds nothing.
        zombie_not_found = stat_line.find(") Z ") != std::string::npos &&
                           Get_Process_Id(program.c_str(), &pid) == -3;
    }
    EXPECT_TRUE(zombie_not_found);
    // Reaping comes last, since it would end the zombie state the loop looks for.
    Wait_Child(daemon);
}

TEST(NasProcess, StopsAProcessAndItsGroup) {
    const pid_t polite = Start_Child([]() -> int {
        setpgid(0, 0);
        for (;;)
            pause();
    });
    const pid_t stubborn = Start_Child([]() -> int {
        // With SIGTERM ignored, this child can only be stopped by a signal that cannot be ignored.
        signal(SIGTERM, SIG_IGN);
        for (;;)
            pause();
    });
    // Gives both children time to set their group and signal handling before the first stop.
    usleep(50000);
    EXPECT_EQ(Stop_a_Process(polite), 0);
    EXPECT_EQ(Wait_Child(polite), -1);  // ended by a signal
    EXPECT_EQ(Stop_a_Process(stubborn), 0);
    EXPECT_EQ(Wait_Child(stubborn), -1);
    // Already reaped, so there is nothing left to stop; process 1 and the caller itself are
    // refused outright.
    EXPECT_EQ(Stop_a_Process(stubborn), -3);
    EXPECT_EQ(Stop_a_Process(1), -22);
    EXPECT_EQ(Stop_a_Process(getpid()), -22);
}

// Empty but needed: a handled signal interrupts a blocking call, while an ignored one would not.
void On_Signal(int) {}

TEST(NasProcess, SleepsAndWaitsEndEarlyOnlyWhenAsked) {
    struct sigaction sa {};
    sa.sa_handler = On_Signal;  // no SA_RESTART: the signal interrupts
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Aimed at the sleeping thread; a signal sent to the whole process could be delivered to
        // this one instead.
        pthread_kill(self, SIGUSR1);
    });
    EXPECT_EQ(Sleep_MSec_With_Signal(20000), -4);
    poke.join();
    EXPECT_EQ(Sleep_MSec_With_Signal(1), 0);
    sigaction(SIGUSR1, &old, nullptr);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(Is_FD_Ready_To_Read(p[0], 20), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(Is_FD_Ready_To_Read(p[0], 20), 1);
    close(p[0]);
    close(p[1]);
    // The variable still holds the closed descriptor's number, which must give an error and not a
    // plain "not ready".
    EXPECT_EQ(Is_FD_Ready_To_Read(p[0], 20), -9);
}

TEST(NasProcess, ActsAsTheUserAndBackAsRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Temp_Nas_Root root;
    root.Write("/etc/nas/users.json",
               R"({"users":[{"name":"alice","uid":1001,"gid":1234}],"administrators":[]})");
    root.Make_Dir("/share");
    // The user must be able to pass through the root directory and write in the share, so that
    // only the account decides what succeeds below.
    chmod(root.Dir().c_str(), 0755);
    chmod(root.Path("/share").c_str(), 0777);
    // The group is not passed in: 1234 comes from alice's entry in users.json.
    ASSERT_EQ(ChCurProc_Uid_and_Gid(1001, "alice"), 0);
    EXPECT_EQ(geteuid(), 1001u);
    EXPECT_EQ(getegid(), 1234u);
    const int fd = open(root.Path("/share/mine").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_LT(open(root.Path("/etc/nas/users.json").c_str(), O_WRONLY | O_CLOEXEC), 0);
    ASSERT_EQ(ChCurProc_To_Root(), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    struct stat st {};
    ASSERT_EQ(stat(root.Path("/share/mine").c_str(), &st), 0);
    // Ownership was fixed when the file was created, so it still shows the user's ids after the
    // return to root.
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1234u);
}

}  // namespace
