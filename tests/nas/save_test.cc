#include "nas/nas.h"
#include "tests/nas/child.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// One locked read-increment-save cycle on {"count": n}. The wait has no limit: the claim is
// that no increment is lost, and flock is not fair, so on a small busy machine one process can
// wait behind many cycles of the others (a hang is caught by the test's time-out).
int Increment(const std::string& path) {
    int fd = -1;
    if (Get_File_Lock(path.c_str(), -1, &fd) != 0)
        return 1;
    json_object* doc = nullptr;
    int rc = Json_From_File(path.c_str(), &doc);
    int count = 0;
    if (rc == 0 && !Json_Dict_Find_Int(doc, "count", &count))
        rc = 2;
    if (rc == 0)
        rc = Json_Dict_Add_Int(doc, "count", count + 1);
    if (rc == 0)
        rc = Json_To_File(path.c_str(), doc);
    Json_Free(doc);
    Release_File_Lock(fd);
    return rc == 0 ? 0 : 3;
}

TEST(NasSave, LockedIncrementsFromManyProcessesAreNeverLost) {
    Temp_Nas_Root root;
    root.Write("/etc/counter.json", "{\"count\":0}");
    const std::string path = root.Path("/etc/counter.json");
    constexpr int kProcesses = 20;
    constexpr int kCycles = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(Start_Child([&] {
            for (int i = 0; i < kCycles; ++i)
                if (Increment(path) != 0)
                    return 1;
            return 0;
        }));
    for (pid_t child : children)
        EXPECT_EQ(Wait_Child(child), 0);
    json_object* doc = nullptr;
    ASSERT_EQ(Json_From_File(path.c_str(), &doc), 0);
    int count = 0;
    EXPECT_TRUE(Json_Dict_Find_Int(doc, "count", &count));
    EXPECT_EQ(count, kProcesses * kCycles);
    Json_Free(doc);
}

// Saves bigger and bigger JSON and conf files until killed.
int Save_Forever(const std::string& json_path, const std::string& conf_path) {
    for (int round = 0;; ++round) {
        json_object* doc = Json_Dict_Init();
        json_object* list = Json_List_Init();
        for (int i = 0; i < 200 + round % 400; ++i)
            Json_List_Add_Str(list, "an item long enough to take some writing");
        Json_Dict_Add_List(doc, "items", list);
        Json_To_File(json_path.c_str(), doc);
        Json_Free(doc);
        T_SECT_NODE* conf = nullptr;
        if (Read_Conf_File(conf_path.c_str(), &conf) == 0) {
            Set_Sect_Integer_Value(conf, "Pelloran", "Round", round);
            Set_Sect_String_Value(conf, "Pad", ("k" + std::to_string(round % 300)).c_str(),
                                  std::string(64, 'v').c_str());
            Write_Conf_File(conf_path.c_str(), conf);
            Release_Sect_List(conf);
        }
    }
}

TEST(NasSave, KilledSaversNeverLeaveAFileThatDoesNotParse) {
    Temp_Nas_Root root;
    root.Write("/etc/store.json", "{\"items\":[]}");
    root.Write("/etc/tvk.conf", "[Pelloran]\nBtPort = 55555\n[Foreign]\nkeep = me\n");
    const std::string json_path = root.Path("/etc/store.json");
    const std::string conf_path = root.Path("/etc/tvk.conf");
    for (int i = 0; i < 40; ++i) {
        const pid_t saver = Start_Child([&] { return Save_Forever(json_path, conf_path); });
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + (i * 1777) % 20000));
        ASSERT_EQ(kill(saver, SIGKILL), 0);
        Wait_Child(saver);
        json_object* doc = nullptr;
        ASSERT_EQ(Json_From_File(json_path.c_str(), &doc), 0) << "round " << i;
        json_object* items = nullptr;
        EXPECT_TRUE(Json_Dict_Find_List(doc, "items", &items));
        Json_Free(doc);
        T_SECT_NODE* conf = nullptr;
        ASSERT_EQ(Read_Conf_File(conf_path.c_str(), &conf), 0);
        int port = 0;
        char keep[8];
        EXPECT_EQ(Get_Sect_Integer_Value(conf, "Pelloran", "BtPort", &port), 0);
        EXPECT_EQ(port, 55555);
        EXPECT_EQ(Get_Sect_String_Value(conf, "Foreign", "keep", keep, sizeof keep), 0);
        Release_Sect_List(conf);
    }
    // What the killed savers left behind is swept away.
    EXPECT_GE(Nas_Remove_Stray_Temp_Files(root.Path("/etc").c_str()), 0);
    DIR* dir = opendir(root.Path("/etc").c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        names.push_back(entry->d_name);
    closedir(dir);
    EXPECT_EQ(names.size(), 4u);  // ".", "..", the two files
}

// The permission bits of a path itself (not of what a link leads to); -1 when it is not there.
int Own_Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(NasSave, ModeCarriesOverOrIsTheOneAskedForButNeverComesThroughALink) {
    Temp_Nas_Root root;
    root.Write("/etc/kept.json", "{}");
    root.Write("/etc/open.json", "{}");
    root.Write("/secret/target", "untouched");
    const std::string kept = root.Path("/etc/kept.json");
    const std::string open = root.Path("/etc/open.json");
    const std::string target = root.Path("/secret/target");
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string link = root.Path("/etc/link.json");
    const std::string link2 = root.Path("/etc/link2.json");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), link2.c_str()), 0);
    struct Case {
        std::string path;
        int forced;  // the mode asked for, -1 for none
        int mode;
    };
    const Case cases[] = {
        {kept, -1, 0600},                        // the old file's mode
        {root.Path("/etc/new.json"), -1, 0644},  // a new file
        {link, -1, 0644},                        // the link is replaced, its target lends nothing
        {open, 0600, 0600},                      // a mode asked for wins over the old file's
        {root.Path("/etc/id"), 0600, 0600},      // and is a new file's from the start
        {link2, 0600, 0600},                     // a link is replaced here too
    };
    for (const Case& c : cases) {
        const int rc = c.forced < 0 ? Nas_Save_File_Atomic(c.path.c_str(), "{\"a\":1}", 7)
                                    : Nas_Save_File_Atomic_Mode(c.path.c_str(), "{\"a\":1}", 7,
                                                                static_cast<mode_t>(c.forced));
        ASSERT_EQ(rc, 0) << c.path;
        struct stat st {};
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
        EXPECT_EQ(Own_Mode(c.path), c.mode) << c.path;
        EXPECT_EQ(root.Read(c.path.substr(root.Dir().size())), "{\"a\":1}");
    }
    EXPECT_EQ(root.Read("/secret/target"), "untouched");
    EXPECT_EQ(Own_Mode(target), 0640);
}

}  // namespace
