// Archive extraction with the real 7z: single runs of the tool, the extraction pass over the
// extraction list, and the safety of what reaches the tool. The test program runs in its own
// IPC, PID and mount namespaces (tests/task-library/isolated-main.cc).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/complete.h"
#include "task-library/extract-run.h"
#include "task-library/extract.h"
#include "tests/extraction/extract-fixture.h"

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

uid_t Owner(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the tool on an archive of the Download share, into a temporary folder.
int Extract_Once(const char* name, const char* password, std::string* folder = nullptr) {
    _FILE_EXTRACTING_OP_ op{"/Download", name, 0, nullptr, "/Download", password, 1};
    char result[4096] = "";
    const int rc = File_Explorer_Extract_File_To_Temp_File("alice", result, &op);
    if (folder != nullptr)
        *folder = result;
    return rc;
}

int Record_Flag(json_object* list, int index, const char* key) {
    json_object* files = nullptr;
    Json_Dict_Find_List(list, "files", &files);
    int value = -1;
    Json_Dict_Find_Int(Json_List_Get(files, index), key, &value);
    return value;
}

class Extraction : public testing::Test {
protected:
    Extract_Root root;
    std::string dl = root.Download();

    void SetUp() override { Extract_Root::Make_Content(root.Path("/src")); }

    // Makes an archive in Download from the folder "content" with the given command.
    void Archive(std::vector<std::string> argv) {
        ASSERT_EQ(0, Extract_Root::Run(argv, root.Path("/src"))) << argv[0] << " " << argv.back();
    }
    void Zip(const std::string& name, const std::string& password = "") {
        std::vector<std::string> argv = {"7z", "a", "-tzip"};
        if (!password.empty())
            argv.push_back("-p" + password);
        argv.insert(argv.end(), {"--", dl + "/" + name, "content"});
        Archive(argv);
    }

    // Runs the extraction pass over the list; the list afterwards.
    json_object* Pass() {
        json_object* list = root.List();
        EXPECT_GE(DEREV_Check_File_To_Extract(list), 0);
        return list;
    }
};

// Every archive type the NAS users meet ends in a folder beside it named after it, with the
// archive's content, owned by the user.
TEST_F(Extraction, EveryTypeExtractsIntoItsFolderOwnedByTheUser) {
    struct Case {
        const char* title;
        std::vector<std::string> make;
        const char* folder;
    };
    const std::vector<Case> cases = {
        {"zipped.zip", {"7z", "a", "-tzip", "--", dl + "/zipped.zip", "content"}, "zipped"},
        {"seven.7z", {"7z", "a", "--", dl + "/seven.7z", "content"}, "seven"},
        {"locked.zip",
         {"7z", "a", "-tzip", "-pS3cret", "--", dl + "/locked.zip", "content"},
         "locked"},
        {"locked.7z", {"7z", "a", "-pS3cret", "--", dl + "/locked.7z", "content"}, "locked(1)"},
        {"hidden.7z",
         {"7z", "a", "-pS3cret", "-mhe=on", "--", dl + "/hidden.7z", "content"},
         "hidden"},
        {"plain.tar", {"tar", "-cf", dl + "/plain.tar", "content"}, "plain"},
        {"gnu.tgz", {"tar", "-czf", dl + "/gnu.tgz", "content"}, "gnu"},
        {"gz.tar.gz", {"tar", "-czf", dl + "/gz.tar.gz", "content"}, "gz.tar"},
        {"bz.tar.bz2", {"tar", "-cjf", dl + "/bz.tar.bz2", "content"}, "bz.tar"},
        {"xz.tar.xz", {"tar", "-cJf", dl + "/xz.tar.xz", "content"}, "xz.tar"},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Archive(c.make);
        root.Prepare_Pass(id, c.title, "S3cret", 0);
        json_object* list = Pass();
        json_object_put(list);
        const std::string out = dl + "/" + c.folder;
        EXPECT_EQ("hello", Slurp(out + "/content/a.txt"));
        EXPECT_EQ(102400u, fs::file_size(out + "/content/sub/b.bin"));
        EXPECT_EQ(1001u, Owner(out));
        EXPECT_EQ(1001u, Owner(out + "/content/sub/b.bin"));
        EXPECT_TRUE(Exists(dl + "/" + c.title)) << "kept without automatic removal";
        ++id;
    }
    // Nothing is left behind in the volume's temporary folder.
    EXPECT_TRUE(Tree(root.Path("/volume1/.@tmp")).empty());
}

// The stored passwords come after the empty one, in their order, until one fits; automatic
// removal then deletes the archive.
TEST_F(Extraction, PasswordsAreTriedEmptyFirstThenInOrder) {
    root.Log_Tool_Runs();
    Zip("Film.zip", "b");
    fs::create_directories(dl + "/Film");  // taken: the output becomes Film(1)
    root.Prepare_Pass(3, "Film.zip", "a,b,c", 1);
    json_object* list = Pass();
    EXPECT_EQ(1, Record_Flag(list, 0, "is_done"));
    EXPECT_EQ(1, Record_Flag(list, 0, "is_extracted"));
    json_object_put(list);
    std::vector<std::string> passwords;
    std::istringstream log(root.Tool_Log());
    for (std::string line; std::getline(log, line);) {
        const size_t p = line.find(" -p");
        const size_t end = line.find(' ', p + 1);
        if (line.rfind("x ", 0) != 0 && line.find(" x -- Film.zip") != std::string::npos)
            passwords.push_back(line.substr(p + 3, end - p - 3));
    }
    EXPECT_EQ((std::vector<std::string>{"", "a", "b"}), passwords);
    EXPECT_EQ("hello", Slurp(dl + "/Film(1)/content/a.txt"));
    EXPECT_TRUE(fs::is_empty(dl + "/Film"));
    EXPECT_FALSE(Exists(dl + "/Film.zip"));
}

// The tool runs in a process group of its own, under nice 10, with nothing to read, as the
// user for good (real, effective, saved and file-system ids alike).
TEST_F(Extraction, TheToolRunsAsTheUserAloneAndWithNothingToRead) {
    root.Log_Tool_Runs();
    Zip("Small.zip");
    std::string folder;
    ASSERT_EQ(0, Extract_Once("Small.zip", DEREV_EXTRACT_NONE, &folder));
    EXPECT_EQ("hello", Slurp(folder + "/content/a.txt"));
    std::istringstream line(root.Tool_Surroundings());
    long pid = 0;
    long group = 0;
    int nice_value = 0;
    std::string input;
    std::string ids;
    line >> pid >> group >> nice_value >> input;
    std::getline(line, ids);
    EXPECT_EQ(pid, group);
    EXPECT_NE(getpgrp(), group);
    EXPECT_EQ(std::min(19, getpriority(PRIO_PROCESS, 0) + 10), nice_value);
    EXPECT_EQ("/dev/null", input);
    EXPECT_EQ(" Uid: 1001 1001 1001 1001", ids);
}

// A failed extraction ends the record, but never removes the archive, even with automatic
// removal on: a wrong password, a cut archive (some files came out: the tool's error status
// still counts), and a RAR archive, which this tool cannot read.
TEST_F(Extraction, FailuresKeepTheArchive) {
    Zip("Secret.zip", "right");
    Zip("Whole.zip");
    const std::string whole = Slurp(dl + "/Whole.zip");
    std::ofstream(dl + "/Cut.zip", std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
    std::ofstream(dl + "/Show.rar", std::ios::binary)
        << std::string("Rar!\x1a\x07\x01\x00", 8) << std::string(5000, 'r');
    struct Case {
        const char* title;
        int run_result;
    };
    const Case cases[] = {{"Secret.zip", DEREV_ERR_WRONG_PASSWORD},
                          {"Cut.zip", DEREV_ERR_DAMAGED_ARCHIVE},
                          {"Show.rar", DEREV_ERR_DAMAGED_ARCHIVE}};
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string folder;
        EXPECT_EQ(c.run_result, Extract_Once(c.title, "wrong", &folder));
        Remove_Folder_Tree(folder.c_str());
        root.Prepare_Pass(id++, c.title, "wrong", 1);
        json_object* list = Pass();
        json_object_put(list);
        EXPECT_TRUE(Exists(dl + "/" + c.title));
        std::string base(c.title);
        EXPECT_FALSE(Exists(dl + "/" + base.substr(0, base.rfind('.'))));
    }
    EXPECT_TRUE(Tree(root.Path("/volume1/.@tmp")).empty());
}

TEST_F(Extraction, WrongPasswordOfEncryptedHeaders) {
    Archive({"7z", "a", "-pright", "-mhe=on", "--", dl + "/hidden.7z", "content"});
    EXPECT_EQ(DEREV_ERR_WRONG_PASSWORD, Extract_Once("hidden.7z", "wrong"));
    EXPECT_EQ(DEREV_ERR_WRONG_PASSWORD, Extract_Once("hidden.7z", DEREV_EXTRACT_NONE));
    std::string folder;
    EXPECT_EQ(0, Extract_Once("hidden.7z", "right", &folder));
    EXPECT_EQ("hello", Slurp(folder + "/content/a.txt"));
}

// A target that fills up during the extraction gives -28 (the temporary folder is made on the
// target's file system, here a 1 MiB one of its own).
TEST_F(Extraction, FullVolume) {
    std::mt19937 random(11);
    std::string big(3 << 20, 'x');
    for (char& c : big)
        c = static_cast<char>(random());
    std::ofstream(root.Path("/src/content/big.bin"), std::ios::binary) << big;
    Zip("Big.zip");
    root.Add_Share("Small", R"({"*": "rw"})");
    const std::string small = root.Path("/volume1/Small");
    ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=1777"));
    _FILE_EXTRACTING_OP_ op{"/Download", "Big.zip", 0, nullptr, "/Small", DEREV_EXTRACT_NONE, 1};
    char result[4096] = "";
    EXPECT_EQ(-ENOSPC, File_Explorer_Extract_File_To_Temp_File("alice", result, &op));
    umount2(small.c_str(), MNT_DETACH);
}

// Passwords and archive names are data: no shell sees them, no switch is made of them.
TEST_F(Extraction, PasswordsAndNamesChangeNothingElse) {
    Zip("-x.zip");
    Zip("quoted.zip", "'$(touch x)'");
    Zip("switch.zip", "-aoa");
    fs::create_directories(root.Path("/volume1/.@tmp"));
    const std::vector<std::string> before = Tree(root.Dir());
    std::string folder;
    EXPECT_EQ(0, Extract_Once("-x.zip", "'$(touch x)'", &folder));
    EXPECT_EQ("hello", Slurp(folder + "/content/a.txt"));
    Remove_Folder_Tree(folder.c_str());
    EXPECT_EQ(0, Extract_Once("quoted.zip", "'$(touch x)'", &folder));
    EXPECT_EQ("hello", Slurp(folder + "/content/a.txt"));
    Remove_Folder_Tree(folder.c_str());
    EXPECT_EQ(DEREV_ERR_WRONG_PASSWORD, Extract_Once("quoted.zip", "-aoa", &folder));
    Remove_Folder_Tree(folder.c_str());
    EXPECT_EQ(0, Extract_Once("switch.zip", "-aoa", &folder));
    Remove_Folder_Tree(folder.c_str());
    EXPECT_EQ(before, Tree(root.Dir()));
    EXPECT_FALSE(Exists("x"));
    EXPECT_FALSE(Exists("/x"));
}

// An archive entry that is a link is moved as a link: its target is never entered or copied.
TEST_F(Extraction, LinksAreNotFollowedWhenMoved) {
    fs::create_directories(root.Path("/outside"));
    std::ofstream(root.Path("/outside/private")) << "not for the archive";
    fs::create_directory_symlink(root.Path("/outside"), root.Path("/src/content/link"));
    Archive({"7z", "a", "-tzip", "-snl", "--", dl + "/Linked.zip", "content"});
    root.Prepare_Pass(20, "Linked.zip", "", 0);
    json_object* list = Pass();
    json_object_put(list);
    EXPECT_EQ("hello", Slurp(dl + "/Linked/content/a.txt"));
    EXPECT_TRUE(fs::is_symlink(dl + "/Linked/content/link"));
    EXPECT_EQ((std::vector<std::string>{"private"}), Tree(root.Path("/outside")));
}

// Each run's progress segment is gone when the run ends.
TEST_F(Extraction, NoSharedMemoryLeftAfterTenRuns) {
    Zip("Small.zip");
    for (int i = 0; i < 10; ++i) {
        std::string folder;
        ASSERT_EQ(0, Extract_Once("Small.zip", DEREV_EXTRACT_NONE, &folder));
        Remove_Folder_Tree(folder.c_str());
    }
    EXPECT_GE(access("/usr/bin/ipcs", X_OK), 0);
    FILE* ipcs = popen("ipcs -m", "r");
    ASSERT_NE(nullptr, ipcs);
    char line[512];
    int segments = 0;
    while (fgets(line, sizeof line, ipcs) != nullptr)
        segments += strncmp(line, "0x", 2) == 0;
    pclose(ipcs);
    EXPECT_EQ(0, segments);
}

TEST_F(Extraction, AutomaticExtractionOffOnlyEndsTheRecord) {
    Zip("Off.zip");
    root.Prepare_Pass(30, "Off.zip", "", 0);
    ASSERT_EQ(0, Set_DEREV_Extract_Setting("alice", nullptr, 0, -1));
    json_object* list = root.List();
    json_object* files = nullptr;
    Json_Dict_Find_List(list, "files", &files);
    Json_Dict_Add_Int(Json_List_Get(files, 0), "enable_auto_extract", 0);
    EXPECT_EQ(0, DEREV_Check_File_To_Extract(list));
    EXPECT_EQ(1, Record_Flag(list, 0, "is_done"));
    EXPECT_EQ(0, Record_Flag(list, 0, "is_extracted"));
    EXPECT_FALSE(Exists(dl + "/Off"));
    // Nothing left to do: the pass reports the record count and changes nothing.
    EXPECT_EQ(1, DEREV_Check_File_To_Extract(list));
    json_object_put(list);
}

TEST_F(Extraction, NotYetMovedIsLeftForALaterPass) {
    Zip("Later.zip");
    root.Prepare_Pass(31, "Later.zip", "", 0);
    ASSERT_EQ(0, DEREV_Set_Complete_Conf_Value_Bool("is_move_to_tar_dir", "31", 0));
    json_object* list = Pass();
    EXPECT_EQ(0, Record_Flag(list, 0, "is_done"));
    EXPECT_FALSE(Exists(dl + "/Later"));
    ASSERT_EQ(0, DEREV_Set_Complete_Conf_Value_Bool("is_move_to_tar_dir", "31", 1));
    EXPECT_EQ(0, DEREV_Check_File_To_Extract(list));
    EXPECT_EQ(1, Record_Flag(list, 0, "is_done"));
    EXPECT_EQ("hello", Slurp(dl + "/Later/content/a.txt"));
    json_object_put(list);
}

}  // namespace
