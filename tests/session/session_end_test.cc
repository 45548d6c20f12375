// A program that closes its last session and exits must find no thread of the library still
// ending: OpenSSL's exit handler frees every thread's state of OpenSSL, and a thread that ends
// meanwhile frees its own again (a double free, or a leak report, under AddressSanitizer).
// Each case runs the driver as a process of its own, as the torrent daemon runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int status;
    std::string errors;  // what the driver wrote on its standard error
};

Outcome runDriver(const std::vector<std::string>& args) {
    char templ[] = "/tmp/session-end-XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string errFile = dir + "/stderr";
    std::vector<std::string> argv{SESSION_END_DRIVER, "--config-dir", dir + "/config"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome outcome{-1, {}};
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) == 0)
        waitpid(pid, &outcome.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    std::ostringstream text;
    text << std::ifstream(errFile).rdbuf();
    outcome.errors = text.str();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return outcome;
}

void expectCleanExit(const Outcome& outcome, int round) {
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "round " << round << ", wait status " << outcome.status << ":\n"
        << outcome.errors;
    EXPECT_EQ(outcome.errors.find("Sanitizer"), std::string::npos) << outcome.errors;
}

// The event thread held at its very end until the exit handlers begin: the last close must
// wait for it. Several rounds, as a thread that ends in time is not a proof.
TEST(SessionEnd, NoThreadIsStillEndingWhenTheProgramExits) {
    for (int round = 1; round <= 4; ++round)
        expectCleanExit(runDriver({"--hold-thread-end"}), round);
}

// The threads a daemon starts and ends (event, web), started and closed several times in each
// of many processes that exit at once after their last close.
TEST(SessionEnd, ManyProcessesStartAndCloseSessions) {
    for (int round = 1; round <= 10; ++round)
        expectCleanExit(runDriver({"--cycles", "3"}), round);
}

}  // namespace
