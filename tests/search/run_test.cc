// Search runs: the caller starts a search and reads the index and results while the search's
// child asks the RSS sites (php -S on 127.0.0.1) and the sample module (php as the user).
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nas/nas.h"
#include "task-library/formatters.h"
#include "task-library/search-result.h"
#include "task-library/search-run.h"
#include "task-library/search-site.h"
#include "tests/kit/slowdown.h"
#include "tests/search/search-root.h"

namespace fs = std::filesystem;

namespace {

// This is the path as the NAS sees it. Tests pass it through root.Path or root.Write, so they work
// on the copy in their own tree.
const char kIndex[] = "/usr/local/Vantorium/pelloran/tmp/btindex.json";

// The command lines of the processes that run php or the hung module's sleep.
std::vector<std::string> Module_Processes() {
    // Scans /proc for module processes still alive. The RSS server is php as well, but its command
    // line names router.php and not btsearch.php, so it isn't reported. An empty result means that
    // no module is left running.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Processes are the entries with purely numeric names; others, such as "meminfo", are
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may exit between the listing and this open. The text is then empty and matches
        // neither pattern, so no error handling is needed.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Arguments in cmdline are separated by NUL bytes, so the pattern needs its explicit
        // length: 5 for "sleep", 1 for the NUL, 4 for "1000". The literal is split because
        // "\01000" would be read as the octal escape \010 followed by "00".
        if (cmdline.find("btsearch.php") != std::string::npos ||
            cmdline.find(std::string("sleep\0"
                                     "1000",
                                     10)) != std::string::npos)
            found.push_back(pid + " " + cmdline);
    }
    return found;
}

// Gives each test its own tree, with a sample module, two RSS sites that answer from a local
// server and a third site switched off. The root member stops the server when the fixture is
// destroyed, so a test should wait for its searches before it ends.
class Search_Run_Test : public testing::Test {
protected:
    Search_Root root;
    int port = -1;

    // The order matters: the package goes in first, then the server must be up, because its port
    // becomes part of the site URLs that Use_Builtin_Sites appends to the settings.
    void SetUp() override {
        Cx_Init_Formatter();
        g_iSearchModuleIdlePolls = 3600;
        const std::string package = root.Path("/tmp/sample.tvm");
        root.Make_Package(package, Search_Root::Info("Sample", "1.0"));
        ASSERT_EQ(0, Cx_Search_Add_TVM(package.c_str()));
        port = root.Start_Rss_Server();
        ASSERT_GT(port, 0);
        root.Use_Builtin_Sites(port, {"admin", "alice", "bob"});
    }
    // The poll limit is a global and outlives the fixture, so a test that lowered it must not pass
    // its value on to the next one.
    void TearDown() override { g_iSearchModuleIdlePolls = 3600; }

    // Waits until the user's search of query has finished: false when it never does.
    bool Wait_Finished(const char* user, const char* query) const {
        // The steady clock keeps the limit right if the system time is changed meanwhile.
        const auto deadline =
            std::chrono::steady_clock::now() + pelloranScaled(std::chrono::seconds(90));
        while (std::chrono::steady_clock::now() < deadline) {
            int id = 0;
            int finished = 0;
            // A search that isn't in the index yet counts as not finished, so a query that was
            // never started uses up the whole time before false comes back.
            if (Search_Index_Find(user, query, 0, &id, &finished) && finished)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The sorted titles of a search's results, and its total.
    static std::string Titles(int id) {
        // Each result becomes one line, "title @site", so the number of newlines is also the
        // number of results. Asking for title order makes the text comparable although the sites
        // answer in no fixed order.
        cx_benc out{};
        const int rc = Cx_Search_Result(id, "q", "title", "asc", "", "", &out, 0, 0);
        // A failed call puts its code into the text, so that a comparison with expected titles
        // fails and shows the reason.
        std::string titles = rc == 0 ? "" : "rc " + std::to_string(rc);
        cx_benc* items = nullptr;
        if (cx_bencDictFindList(&out, "items", &items))
            for (size_t i = 0; i < cx_bencListSize(items); ++i) {
                // The empty defaults keep the std::string construction below valid when an item
                // has no such key.
                const char* title = "";
                const char* site = "";
                cx_bencDictFindStr(cx_bencListChild(items, i), "title", &title);
                cx_bencDictFindStr(cx_bencListChild(items, i), "site", &site);
                titles += std::string(title) + " @" + site + "\n";
            }
        cx_bencFree(&out);
        return titles;
    }
    // Reads the stored total straight from the index file, past the library's own lookup. The
    // result stays -1 if the file can't be read or no entry has this id, which can't be mistaken
    // for a search with 0 results.
    long long Index_Total(int id) const {
        json_object* doc = nullptr;
        long long total = -1;
        if (Json_From_File(root.Path(kIndex).c_str(), &doc) != 0)
            return total;
        json_object* items = nullptr;
        Json_Dict_Find_List(doc, "items", &items);
        for (int i = 0; i < Json_List_Length(items); ++i) {
            int entry_id = 0;
            if (Json_Dict_Find_Int(Json_List_Get(items, i), "search_id", &entry_id) &&
                entry_id == id)
                Json_Dict_Find_Int64(Json_List_Get(items, i), "total", &total);
        }
        Json_Free(doc);
        return total;
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after the last match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// The module sleeps two seconds for the query "slow", which keeps the first search running while
// the second call arrives.
TEST_F(Search_Run_Test, MergesRssSitesAndTheModuleSharedWhileRunning) {
    const char query[] = "slow";
    int id = 0;
    ASSERT_EQ(0, Cx_Search_Site(query, "alice", 1001, &id));
    // The same query while it runs shares the search; the module runs once.
    int again = 0;
    // The capitals also check that a query is matched to a running search without regard to case.
    ASSERT_EQ(0, Cx_Search_Site("SLOW", "alice", 1001, &again));
    EXPECT_EQ(id, again);
    ASSERT_TRUE(Wait_Finished("alice", query));
    // Six lines: three from the module, whose empty title is shown as "[No Title]", two from the
    // first RSS site and one from the second.
    const std::string expected =
        "[No Title] @Sample\nslow first @Sample\nslow one-a @Torvane\nslow one-b @Torvane\n"
        "slow second @Sample\ntwo-a @Seedmark\n";
    EXPECT_EQ(expected, Titles(id));
    EXPECT_EQ(6, Index_Total(id));
    // The fields are query, effective uid, account and password. The last two are empty because
    // alice has no account set for the module.
    EXPECT_EQ(1, Count(root.Module_Log(), "search|slow|1001||\n"));
    // Nothing of the exchange is left behind.
    EXPECT_FALSE(fs::exists(root.Path("/var/lock/btsearch" + std::to_string(id) + ".json.lck")));
    EXPECT_FALSE(
        fs::exists(root.Path("/usr/local/Vantorium/pelloran/etc/plugin/search/Sample/"
                             "btsearch" +
                             std::to_string(id) + ".json")));
    // A finished search runs again under its id, from an empty result file.
    ASSERT_EQ(0, Cx_Search_Site(query, "alice", 1001, &again));
    EXPECT_EQ(id, again);
    ASSERT_TRUE(Wait_Finished("alice", query));
    EXPECT_EQ(expected, Titles(id));
    // The total is 6 again and not 12, so the second run replaced the first run's results. The
    // module's log does add up over both runs, hence the 2 below.
    EXPECT_EQ(6, Index_Total(id));
    EXPECT_EQ(2, Count(root.Module_Log(), "search|slow|1001||\n"));
}

TEST_F(Search_Run_Test, TheBuiltInModuleSiteRunsItsOwnScript) {
    root.Install_Builtin_Module_Site();
    // SetUp switched the third built-in site off for these users, so alice has to enable it. With
    // her other three sites off, the titles below can come only from this one.
    ASSERT_EQ(0, Cx_Search_Site_Enable(SEARCH_SITE_BUILTIN_MODULE, "alice", 1));
    for (const char* site : {"Sample", "Torvane", "Seedmark"})
        ASSERT_EQ(0, Cx_Search_Site_Enable(site, "alice", 0));
    int id = 0;
    ASSERT_EQ(0, Cx_Search_Site("own", "alice", 1001, &id));
    ASSERT_TRUE(Wait_Finished("alice", "own"));
    EXPECT_EQ("[No Title] @Brackenhub\nown first @Brackenhub\nown second @Brackenhub\n",
              Titles(id));
    EXPECT_EQ(1, Count(root.Module_Log(), "search|own|1001||\n"));  // as the user, too
    // Its dates are rewritten before they are stored.
    cx_benc out{};
    // The "first" argument narrows the three results to the one whose title contains it.
    ASSERT_EQ(0, Cx_Search_Result(id, "own", "title", "asc", "first", "", &out, 0, 0));
    cx_benc* items = nullptr;
    const char* date = "";
    ASSERT_TRUE(cx_bencDictFindList(&out, "items", &items));
    ASSERT_EQ(1u, cx_bencListSize(items));
    cx_bencDictFindStr(cx_bencListChild(items, 0), "date", &date);
    // The module supplied "2026-11-02" without a time; the stored form has midnight and an offset
    // of +0800.
    EXPECT_STREQ("02 Nov 2026 00:00:00 +0800", date);
    cx_bencFree(&out);
}

TEST_F(Search_Run_Test, QueriesAndPasswordsReachSitesAsData) {
    // A query with a blank and a slash is sent encoded; quotes and shell words change nothing.
    const std::string hostile = "a b/c'; touch " + root.Path("/tmp/pwned") + "; echo '$(id)";
    const std::string password = "pw'; touch " + root.Path("/tmp/pwned2") + " #`id`";
    ASSERT_EQ(0, Cx_Search_Set_Account("Sample", "bob", "acc", password.c_str()));
    int id = 0;
    ASSERT_EQ(0, Cx_Search_Site(hostile.c_str(), "bob", 1002, &id));
    ASSERT_TRUE(Wait_Finished("bob", hostile.c_str()));
    EXPECT_FALSE(fs::exists(root.Path("/tmp/pwned")));
    EXPECT_FALSE(fs::exists(root.Path("/tmp/pwned2")));
    // The module logs its arguments as it got them, so this match proves that query and password
    // arrived byte for byte.
    EXPECT_EQ(1, Count(root.Module_Log(), "search|" + hostile + "|1002|acc|" + password + "\n"));
    const std::string log = root.Rss_Log();
    // The log holds the URI as it was sent: blank as %20, slash as %2f, quote as %27, semicolon as
    // %3b. The first site gets the query at the end of its URL, the second inside its path.
    EXPECT_NE(std::string::npos, log.find("/one?q=a%20b%2fc%27%3b%20touch%20")) << log;
    EXPECT_NE(std::string::npos, log.find("/two/a%20b%2fc%27%3b%20touch%20")) << log;
    // The title starts with the query, so this also checks the way back through the module's JSON
    // and the result file.
    EXPECT_NE(std::string::npos, Titles(id).find(hostile + " first @Sample"));
}

TEST_F(Search_Run_Test, AnOutputFileThatIsNoPlainFileOfTheUserIsNeverTouched) {
    // A link where the module's output should be: the reader must not truncate through it.
    root.Write("/tmp/victim", "keep");
    int id = 0;
    ASSERT_EQ(0, Cx_Search_Site("slow", "alice", 1001, &id));
    // The file name holds the search id, which is known only after the start. The link still gets
    // there in time because the module sleeps two seconds before its first batch.
    const std::string output = root.Path(
        "/usr/local/Vantorium/pelloran/etc/plugin/search/Sample/"
        "btsearch" +
        std::to_string(id) + ".json");
    fs::create_symlink(root.Path("/tmp/victim"), output);
    ASSERT_TRUE(Wait_Finished("alice", "slow"));
    // The target isn't empty, so the script's own size check keeps it from writing through the
    // link. Only the reading side could have emptied the file.
    EXPECT_EQ("keep", root.Read("/tmp/victim"));
    EXPECT_TRUE(fs::is_symlink(output));  // not the module's to remove either
    // The RSS sites' results are there; the module's are not.
    EXPECT_EQ("slow one-a @Torvane\nslow one-b @Torvane\ntwo-a @Seedmark\n", Titles(id));
    EXPECT_EQ(std::vector<std::string>{}, Module_Processes());
}

TEST_F(Search_Run_Test, AHungModuleIsKilledWithItsGroup) {
    // A low limit makes the search give up on the silent module soon. The module's sleep of 1000
    // seconds is far longer than Wait_Finished allows, so the search can't finish by waiting it
    // out.
    g_iSearchModuleIdlePolls = 20;
    int id = 0;
    ASSERT_EQ(0, Cx_Search_Site("hang", "alice", 1001, &id));
    ASSERT_TRUE(Wait_Finished("alice", "hang"));
    // The RSS sites' results are in; no php and no child of the module is left.
    EXPECT_EQ("hang one-a @Torvane\nhang one-b @Torvane\ntwo-a @Seedmark\n", Titles(id));
    // Killed processes may take a moment to disappear, so the check is repeated for a while before
    // the final comparison, which prints any that remain.
    const auto deadline =
        std::chrono::steady_clock::now() + pelloranScaled(std::chrono::seconds(10));
    while (!Module_Processes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(std::vector<std::string>{}, Module_Processes());
}

TEST_F(Search_Run_Test, UsersStartingTogetherGetTheirOwnSearches) {
    int ids[3] = {0, 0, 0};
    const char* users[] = {"alice", "bob", "admin"};
    const int uids[] = {1001, 1002, 0};
    // The searches are started without waiting in between, so that they overlap. The query is the
    // same for all three, and the ids must still differ: a search is shared per owner, not per
    // query alone.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, Cx_Search_Site("same", users[i], uids[i], &ids[i]));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Wait_Finished(users[i], "same"));
        EXPECT_EQ(6, Index_Total(ids[i])) << users[i];
        EXPECT_EQ(6, Count(Titles(ids[i]), "\n")) << users[i];
    }
    // Each owner sees only their own searches in the index.
    json_object* index = nullptr;
    ASSERT_EQ(0, Cx_Search_Index("bob", &index));
    json_object* items = nullptr;
    ASSERT_TRUE(Json_Dict_Find_List(index, "items", &items));
    ASSERT_EQ(1, Json_List_Length(items));
    int id = 0;
    Json_Dict_Find_Int(Json_List_Get(items, 0), "search_id", &id);
    // The single entry must be the search bob started, the second of the three.
    EXPECT_EQ(ids[1], id);
    int position = -1;
    Json_Dict_Find_Int(index, "last_query_position", &position);
    EXPECT_EQ(1, position);
    Json_Free(index);
}

TEST_F(Search_Run_Test, TheCallersOutputIsUntouchedAndItReturnsOnce) {
    // The limit must let the hung module outlast the caller, as the test later expects the search
    // to be still running, yet be low enough for Wait_Finished at the end.
    g_iSearchModuleIdlePolls = 100;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // The call runs in a process of its own, so that its standard output can be a pipe and its
    // exit can be observed.
    const pid_t caller = fork();
    if (caller == 0) {
        close(out[0]);
        dup2(out[1], 1);
        close(out[1]);
        // Buffered, not yet written when the search forks.
        printf("before\n");
        int id = 0;
        const int rc = Cx_Search_Site("hang", "alice", 1001, &id);
        printf("returned %d pid %d\n", rc, static_cast<int>(getpid()));
        // Unlike _exit, exit flushes the buffered lines into the pipe. It also keeps this process
        // from going on with the test itself.
        exit(0);
    }
    // Without this close the parent would hold a write end itself and read would never report the
    // end of the output.
    close(out[1]);
    // The caller's output ends with the caller, not with the search.
    std::string text;
    char buffer[256];
    pollfd pfd{out[0], POLLIN, 0};
    while (poll(&pfd, 1, static_cast<int>(pelloranScaled(std::chrono::seconds(30)).count())) == 1) {
        // Zero means that no process has the write end open any more, so the search's child can't
        // have kept the caller's output.
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int id = 0;
    // Starts as 1 so that the false checked below must come from the lookup. It shows that the
    // pipe closed while the search was still running.
    int finished = 1;
    ASSERT_TRUE(Search_Index_Find("alice", "hang", 0, &id, &finished));
    EXPECT_FALSE(finished);
    int status = 0;
    waitpid(caller, &status, 0);
    // One "returned" line with the caller's pid shows that the search's child never came back out
    // of Cx_Search_Site into this code.
    EXPECT_EQ("before\nreturned 0 pid " + std::to_string(caller) + "\n", text);
    // The search must be over before the fixture and its tree go away.
    ASSERT_TRUE(Wait_Finished("alice", "hang"));
}

TEST_F(Search_Run_Test, IndexKeepsTwentySearchesAndDeadSearchesCountAsFinished) {
    // Twenty finished searches of alice, and one of bob whose child died.
    std::string items;
    // Entries q0 to q19 get the ids 1000 to 1019, oldest first, and each has an empty result file.
    for (int i = 0; i < 20; ++i) {
        const int id = 1000 + i;
        items += R"({"query": "q)" + std::to_string(i) + R"(", "search_id": )" +
                 std::to_string(id) + R"(, "owner": "alice", "total": 0, "finish": 1}, )";
        char path[4096];
        Search_Result_Path(id, path, sizeof path);
        // Search_Result_Path yields a path inside the test's tree, while Write adds the root
        // itself, so the root is taken off first.
        root.Write(Nas_Unroot(path), R"({"items": []})");
    }
    items += R"({"query": "ghost", "search_id": 5000, "owner": "bob", "total": 0, "finish": 0})";
    root.Write(kIndex, R"({"change_count": 21, "items": [)" + items + "]}");

    int id = 0;
    int finished = 0;
    // The entry says "finish": 0, but no process is running the search. The lookup must report it
    // as finished, or the query could never be run again.
    ASSERT_TRUE(Search_Index_Find("bob", "ghost", 0, &id, &finished));
    EXPECT_TRUE(finished);
    // Its module died in the middle of an exchange: the lock and a batch are left over.
    root.Write("/var/lock/btsearch5000.json.lck", "");
    const std::string stale =
        "/usr/local/Vantorium/pelloran/etc/plugin/search/Sample/btsearch5000.json";
    // The script writes a batch only when the lock is gone and the output is missing or empty.
    // Both leftovers must therefore be cleared before the new module can deliver anything, and
    // "stale" must not reach the results.
    root.Write(stale, R"({"list": [{"title": "stale"}]})");
    // 1002 is the uid bob searches with, so the leftover looks like his module's own file. Giving
    // a file to another user requires the test to run as root.
    ASSERT_EQ(0, chown(root.Path(stale).c_str(), 1002, 100));
    int again = 0;
    ASSERT_EQ(0, Cx_Search_Site("ghost", "bob", 1002, &again));
    EXPECT_EQ(5000, again);
    ASSERT_TRUE(Wait_Finished("bob", "ghost"));
    EXPECT_EQ(1, Count(root.Module_Log(), "search|ghost|"));
    const std::string titles = Titles(5000);
    EXPECT_EQ(0, Count(titles, "stale"));
    EXPECT_EQ(1, Count(titles, "ghost first @Sample"));

    // The 21st search of alice takes the place of her oldest, result file and all.
    ASSERT_EQ(0, Cx_Search_Site("new", "alice", 1001, &id));
    ASSERT_TRUE(Wait_Finished("alice", "new"));
    // With "new" added alice would have 21 searches, so q0, id 1000, has to go while q1 stays.
    EXPECT_FALSE(Search_Index_Find("alice", "q0", 0, nullptr, nullptr));
    EXPECT_TRUE(Search_Index_Find("alice", "q1", 0, nullptr, nullptr));
    char path[4096];
    Search_Result_Path(1000, path, sizeof path);
    EXPECT_FALSE(fs::exists(path));
    json_object* index = nullptr;
    ASSERT_EQ(0, Cx_Search_Index("alice", &index));
    int count = 0;
    Json_Dict_Find_Int(index, "change_count", &count);
    EXPECT_EQ(20, count);
    Json_Free(index);

    // Deleting: by query, then the owner's first; a missing one is no error.
    ASSERT_EQ(0, Cx_Search_Delete("alice", "NEW"));
    EXPECT_FALSE(Search_Index_Find("alice", "new", 0, nullptr, nullptr));
    Search_Result_Path(id, path, sizeof path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(0, Cx_Search_Delete("alice", "never"));
    // With q0 pushed out and "new" deleted, q1 is now alice's first entry. One call removes just
    // that one, so q2 is still found.
    ASSERT_EQ(0, Cx_Search_Delete_User("alice"));
    EXPECT_FALSE(Search_Index_Find("alice", "q1", 0, nullptr, nullptr));
    EXPECT_TRUE(Search_Index_Find("alice", "q2", 0, nullptr, nullptr));
}

TEST_F(Search_Run_Test, SearchesThatCannotStart) {
    int id = 0;
    EXPECT_EQ(-1, Cx_Search_Site("x", "carol", 1003, &id));  // no entry in the per-user file
    EXPECT_EQ(-EINVAL, Cx_Search_Site("", "alice", 1001, &id));
    EXPECT_EQ(-EINVAL, Cx_Search_Site(std::string(2000, 'q').c_str(), "alice", 1001, &id));
    // Every site switched off.
    for (const char* site : {"Sample", "Torvane", "Seedmark"})
        ASSERT_EQ(0, Cx_Search_Site_Enable(site, "alice", 0));
    EXPECT_EQ(-1, Cx_Search_Site("x", "alice", 1001, &id));
    // The switches above were alice's own, so bob still had sites to ask. His search fails because
    // the settings file is gone.
    fs::remove(root.Path("/usr/local/Vantorium/pelloran/etc/plugin/search/setting.conf"));
    EXPECT_EQ(-1, Cx_Search_Site("x", "bob", 1002, &id));
    // A search that failed to start must leave no entry behind.
    EXPECT_FALSE(Search_Index_Find("alice", "x", 0, nullptr, nullptr));
}

}  // namespace
