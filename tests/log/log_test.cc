// Levels, the message queue and its cap, the cut to 1023 bytes, errno, and the trace stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

extern char** environ;

namespace {

// Queues messages for the test and leaves the process as it found it.
class LogQueue : public ::testing::Test {
protected:
    void SetUp() override {
        cx_freeMessageList(cx_getQueuedMessages());
        cx_setMessageQueuing(true);
        cx_setMessageLevel(CX_MSG_ERR);
    }
    void TearDown() override {
        cx_freeMessageList(cx_getQueuedMessages());
        cx_setMessageQueuing(false);
        cx_setMessageLevel(CX_MSG_ERR);
        // Undoes the fixed time that RecordsKeepWhatTheCallerGave sets.
        cx_timeUpdate(0);
    }
    static std::vector<std::string> Messages() {
        std::vector<std::string> out;
        // Taking the queue also empties it, so two calls in a row return separate batches. The
        // texts are copied before the list is freed.
        cx_msg_list* list = cx_getQueuedMessages();
        for (cx_msg_list* m = list; m != nullptr; m = m->next)
            out.push_back(m->message);
        cx_freeMessageList(list);
        return out;
    }
};

int formatted = 0;
// Passed as a log argument, it shows whether the argument was evaluated at all: formatted stays 0
// while the level is off.
int CountFormatting() {
    return ++formatted;
}

TEST_F(LogQueue, DisabledLevelsAreNotFormatted) {
    formatted = 0;
    cx_inf("info %d", CountFormatting());
    cx_dbg("debug %d", CountFormatting());
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(Messages().empty());

    cx_setMessageLevel(CX_MSG_DBG);
    EXPECT_EQ(cx_getMessageLevel(), CX_MSG_DBG);
    EXPECT_EQ(__cx_message_level, CX_MSG_DBG) << "the exported variable is the level";
    cx_inf("info %d", CountFormatting());
    cx_dbg("debug %d", CountFormatting());
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"info 1", "debug 2"}));
}

TEST_F(LogQueue, RecordsKeepWhatTheCallerGave) {
    cx_timeUpdate(12345);
    static const char kFile[] = "some-module.cc";
    cx_msg(kFile, 42, CX_MSG_ERR, "Torrent", "%s", "broken");
    cx_msg(kFile, 43, CX_MSG_INF, nullptr, "%s", "");  // empty: dropped
    cx_msg_list* list = cx_getQueuedMessages();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->level, CX_MSG_ERR);
    EXPECT_EQ(list->line, 42);
    EXPECT_EQ(list->file, kFile);
    EXPECT_STREQ(list->name, "Torrent");
    EXPECT_STREQ(list->message, "broken");
    EXPECT_EQ(list->when, 12345);
    cx_freeMessageList(list);
    EXPECT_EQ(cx_getQueuedMessages(), nullptr) << "the queue restarts empty";
}

TEST_F(LogQueue, PositionalFormatsAndTheCut) {
    cx_nerr("name", "Couldn't save file \"%1$s\": %2$s", "a.torrent", "No space");
    // The apostrophe asks for the locale's digit grouping, which 3 is too short to show.
    cx_err("%'d files", 3);
    const std::string long_text(2000, 'x');
    cx_err("%s", long_text.c_str());
    const std::vector<std::string> got = Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Couldn't save file \"a.torrent\": No space");
    EXPECT_EQ(got[1], "3 files");
    EXPECT_EQ(got[2], long_text.substr(0, 1023));
}

TEST_F(LogQueue, TheQueueKeepsTheNewest10000) {
    // The loop sends one message more than the cap, 0 to CX_MAX_MSG_LOG, so the oldest, "0", is
    // pushed out and "1" leads.
    for (int i = 0; i <= CX_MAX_MSG_LOG; ++i)
        cx_err("%d", i);
    const std::vector<std::string> got = Messages();
    ASSERT_EQ(got.size(), static_cast<size_t>(CX_MAX_MSG_LOG));
    EXPECT_EQ(got.front(), "1");
    EXPECT_EQ(got.back(), std::to_string(CX_MAX_MSG_LOG));
    // Counting restarts with the new queue.
    cx_err("again");
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(LogQueue, ErrnoIsKept) {
    // Once for a queued message and once for one written out directly, since the two take
    // different paths.
    for (bool queuing : {true, false}) {
        cx_setMessageQueuing(queuing);
        errno = EDOM;
        cx_msg(__FILE__, __LINE__, CX_MSG_ERR, nullptr, "%s", queuing ? "queued" : "printed");
        EXPECT_EQ(errno, EDOM);
    }
}

TEST(LogTime, Format) {
    char buf[64];
    EXPECT_TRUE(std::regex_match(cx_getLogTimeStr(buf, sizeof(buf)),
                                 std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
    // Six bytes hold five characters and the terminator: "12:34:56.789" is cut to "12:34".
    char small[6];
    EXPECT_STREQ(cx_getLogTimeStr(small, sizeof(small)), std::string(buf).substr(0, 5).c_str());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the probe with CX_DEBUG_FD set to value (nullptr: unset); its stdout and stderr.
std::pair<std::string, std::string> RunProbe(const char* value) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/cx-log-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    const std::string err = std::string(dir) + "/err";

    std::vector<std::string> env_text;
    // An inherited value is left out, or the unset case would not be unset and a set one would
    // appear twice. 12 is the length of "CX_DEBUG_FD=".
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "CX_DEBUG_FD=", 12) != 0)
            env_text.push_back(*e);
    if (value != nullptr)
        env_text.push_back(std::string("CX_DEBUG_FD=") + value);
    // The pointers are taken once env_text is complete, because a growing vector moves its
    // strings. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> env;
    for (std::string& s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char probe[] = LOG_PROBE;
    char* argv[] = {probe, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, probe, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The child must have ended before its files are read, or they could be incomplete.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::pair<std::string, std::string> result{ReadFile(out), ReadFile(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return result;
}

TEST(TraceStream, DebugFdChoosesTheStream) {
    const std::string message = R"(\[\d\d:\d\d:\d\d\.\d\d\d\] probe: message 1\n)";
    const std::string trace = R"(\[\d\d:\d\d:\d\d\.\d\d\d\] probe trace 2 \(log_probe\.cc:\d+\)\n)";
    // The message goes to standard error except for "1", which moves it to standard output. The
    // trace line appears only for "1" and "2", right after the message in the same stream; other
    // values, such as "3" and "one", give no trace.
    struct Case {
        const char* value;
        std::string out;
        std::string err;
    } cases[] = {
        {nullptr, "", message},     {"", "", message},  {"1", message + trace, ""},
        {"2", "", message + trace}, {"3", "", message}, {"one", "", message},
    };
    for (const Case& c : cases) {
        const auto [out, err] = RunProbe(c.value);
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        // regex_match has to cover the whole text, so an extra line in either stream fails too.
        EXPECT_TRUE(std::regex_match(out, std::regex(c.out))) << shown << ": " << out;
        EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << shown << ": " << err;
    }
}

}  // namespace
