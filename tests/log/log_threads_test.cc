// Eight threads log with numbered formats and turn reals into text while the process runs in a
// locale whose decimal point is a comma: every text keeps its ".", nothing is torn or lost, and
// (built with -fsanitize=thread) ThreadSanitizer reports nothing.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"
#include "libcorvex/list.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

namespace {

// A single digit has to be enough for a thread number, since the line pattern below reads just
// one. The 8 * 300 = 2400 messages also stay under the queue's cap, CX_MAX_MSG_LOG, so none is
// pushed out.
constexpr int kThreads = 8;
constexpr int kRounds = 300;

// Builds the German locale into a private folder (LOCPATH), so that the test needs no
// system-wide locale; false when localedef is not installed.
bool MakeCommaLocale(std::string* folder) {
    char dir[] = "/tmp/cx-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    *folder = dir;
    // The folder is already stored for the caller at this point, so it can be removed even when
    // the build fails.
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + *folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    const int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)  // 1: warnings only
        return false;
    // The C library finds the new locale only if this variable is set before setlocale is called.
    return setenv("LOCPATH", folder->c_str(), 1) == 0;
}

class CommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string folder;
        ready_ = MakeCommaLocale(&folder) && setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        folder_ = folder;
        char check[16];
        // Makes sure the comma is really in force: with a point here, the tests would pass without
        // showing anything. They are skipped instead.
        snprintf(check, sizeof(check), "%.1f", 1.5);
        ready_ = ready_ && strcmp(check, "1,5") == 0;
        cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
        cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    }
    static void TearDownTestSuite() {
        setlocale(LC_ALL, "C");
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "the de_DE.UTF-8 locale could not be built (package locales)";
    }
    static bool ready_;
    static std::string folder_;
};
bool CommaLocale::ready_ = false;
std::string CommaLocale::folder_;

// Everything one thread converts, checked as it goes; the wrong texts.
std::vector<std::string> ConvertReals(int t) {
    std::vector<std::string> wrong;
    auto expect = [&wrong](const std::string& got, const std::string& want) {
        if (got != want)
            wrong.push_back(got + " instead of " + want);
    };
    for (int i = 0; i < kRounds; ++i) {
        char buf[64];
        const std::string whole = std::to_string(t * 1000 + i);
        // The number is cut, not rounded, and differs per thread, so a text mixed up between
        // threads shows: thread 2 in round 5 expects 2005.98.
        expect(cx_strtruncd(buf, t * 1000 + i + 0.987, 2, sizeof(buf)), whole + ".98");
        // std::to_string follows the locale, so it is used on both sides and the comma cancels
        // out.
        expect(std::to_string(cx_truncd(i + 0.5, 0)), std::to_string(i * 1.0));
        // With 1000 as the step, 1500000 bytes are 1.50 MB, while 1500000 kB/s are 1.5 GB/s.
        expect(cx_formatter_size_B(buf, 1500000, sizeof(buf)), "1.50 MB");
        expect(cx_formatter_speed_KBps(buf, 1500000, sizeof(buf)), "1.5 GB/s");
        char* text = cx_strdup_printf("%.3f|%1.1f", 2.5, 0.25);
        // 0.25 lies exactly between 0.2 and 0.3, and printf rounds such a tie to the even digit.
        expect(text, "2.500|0.2");
        cx_free(text);

        // The variant's real reader and its JSON writer.
        cx_benc real;
        cx_bencInitStr(&real, "2.75", -1);
        double d = 0;
        expect(cx_bencGetReal(&real, &d) ? std::to_string(d) : "failure", std::to_string(2.75));
        cx_bencFree(&real);
        cx_benc list;
        cx_bencInitList(&list, 1);
        cx_bencListAddReal(&list, 0.25);
        char* json = cx_bencToStr(&list, CX_FMT_JSON_LEAN, nullptr);
        expect(json != nullptr ? cx_strstrip(json) : "", "[0.2500]");
        cx_free(json);
        cx_bencFree(&list);

        // Number ranges and the shared list node pool.
        int count = 0;
        // The backward range 3-1 still gives three numbers, so 7 is the fourth, at index 3.
        int* numbers = cx_parseNumberRange("3-1,7", -1, &count);
        expect(std::to_string(count) + "," + std::to_string(numbers != nullptr ? numbers[3] : -1),
               "4,7");
        cx_free(numbers);
        cx_list* nodes = nullptr;
        for (intptr_t n = 0; n < 8; ++n)
            cx_list_prepend(&nodes, reinterpret_cast<void*>(n));
        cx_list_free(&nodes, nullptr);
    }
    return wrong;
}

void LogFrom(int t) {
    for (int i = 0; i < kRounds; ++i) {
        // An error message passes at both levels that thread 0 switches between, so the switching
        // loses none and the totals stay exact.
        cx_nerr("worker", "Thread %1$d wrote %2$.2f of \"%3$s\"", t, i + 0.25, "name");
        // Changing the level while others test it is allowed.
        if (t == 0)
            cx_setMessageLevel(i % 2 == 0 ? CX_MSG_DBG : CX_MSG_ERR);
    }
}

std::string Expected(int t, int i) {
    return "Thread " + std::to_string(t) + " wrote " + std::to_string(i) + ".25 of \"name\"";
}

TEST_F(CommaLocale, QueuedMessagesAndRealsFromEightThreads) {
    cx_freeMessageList(cx_getQueuedMessages());
    cx_setMessageQueuing(true);
    // Sized in advance: each thread writes only its own element and nothing moves, so no lock is
    // needed.
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            LogFrom(t);
            wrong[t] = ConvertReals(t);
        });
    for (std::thread& thread : threads)
        thread.join();
    cx_setMessageLevel(CX_MSG_ERR);

    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "thread " << t;
    // Each thread's messages arrive whole and in its own order.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    cx_msg_list* list = cx_getQueuedMessages();
    cx_setMessageQueuing(false);
    for (cx_msg_list* m = list; m != nullptr; m = m->next, ++total) {
        int t = -1;
        ASSERT_EQ(sscanf(m->message, "Thread %d", &t), 1) << m->message;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // next[t] is the round this thread should have reached, so a lost, doubled or swapped
        // message differs here; messages of different threads may mix freely.
        EXPECT_EQ(m->message, Expected(t, next[t]++));
        EXPECT_STREQ(m->name, "worker");
    }
    cx_freeMessageList(list);
    EXPECT_EQ(total, kThreads * kRounds);
}

TEST_F(CommaLocale, PrintedLinesFromEightThreadsAreWhole) {
    // Standard error goes to a file for the length of the test.
    char path[] = "/tmp/cx-log-lines-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    // Keeps the real standard error so that it can be put back. Descriptor 2 holds the file open
    // after fd is closed.
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    close(fd);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] { LogFrom(t); });
    for (std::thread& thread : threads)
        thread.join();
    cx_setMessageLevel(CX_MSG_ERR);
    // Flushed before the switch back, so that buffered lines still land in the file.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::ifstream in(path);
    // The open stream can still read the file once its name is gone, so a failed assertion below
    // leaves nothing behind.
    unlink(path);
    // Group 1 is the text to compare and group 2 the thread's digit. A torn line fails this
    // pattern or the comparison below.
    const std::regex line_form(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] worker: (Thread (\d) wrote .*))");
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
        const int t = std::stoi(match[2]);
        EXPECT_EQ(match[1], Expected(t, next[t]++));
    }
    EXPECT_EQ(lines, kThreads * kRounds);
}

}  // namespace
