// Paths and files: folders, loading, and moving a file by rename or by copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

namespace fs = std::filesystem;

namespace {

// These tests run the path and file helpers against real folders under /tmp. UtilFiles makes a new
// folder before each test and removes it afterwards; MoveAcrossDevices adds a second folder on
// another device, so that cx_moveFile has to copy instead of rename. Log text is checked through
// Logged, which drains the queue, so a test calls it after the failure it wants to see. Strings
// that the library allocates go through Take, which copies and frees them.
std::string Take(char* s) {
    // A null result turns into readable text, so the comparison fails cleanly; building a
    // std::string from a null pointer would be undefined.
    std::string out = s != nullptr ? s : "(null)";
    cx_free(s);
    return out;
}

void WriteFile(const std::string& path, const std::string& data) {
    // The stream closes when the function returns, so the data has reached the file before the
    // caller moves or loads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder under parent, removed at the end; the log is queued so that tests can read it.
class UtilFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeDir("/tmp");
        // Queuing is a setting of the library, not of this object, so TearDown has to switch it
        // off again.
        cx_setMessageQueuing(true);
    }
    void TearDown() override {
        cx_freeMessageList(cx_getQueuedMessages());
        cx_setMessageQueuing(false);
        for (const std::string& d : made_)
            fs::remove_all(d);
    }
    std::string MakeDir(const std::string& parent) {
        std::string templ = parent + "/cx-utils-XXXXXX";
        // The X characters are replaced in place, which needs a writable buffer; afterwards templ
        // itself holds the real path.
        const char* made = cx_mkdtemp(templ.data());
        EXPECT_NE(made, nullptr);
        made_.push_back(templ);
        return templ;
    }
    // The text of every queued message, joined by newlines.
    static std::string Logged() {
        std::string all;
        // The caller owns the fetched list. It is freed below, and the fetch in TearDown then gets
        // only what was logged later.
        cx_msg_list* list = cx_getQueuedMessages();
        for (cx_msg_list* m = list; m != nullptr; m = m->next)
            all += std::string(m->message) + "\n";
        cx_freeMessageList(list);
        return all;
    }
    std::string dir_;
    // Holds the folders from MakeDir for both fixtures, so the one in /dev/shm is also removed
    // without a second TearDown.
    std::vector<std::string> made_;
};

TEST(UtilPaths, BuildBaseAndDirName) {
    // The argument list has no count; the null pointer marks its end.
    EXPECT_EQ(Take(cx_buildPath("a", "b", "c.txt", nullptr)), "a/b/c.txt");
    EXPECT_EQ(Take(cx_buildPath("/root", nullptr)), "/root");
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {{"/a/b/c", "c", "/a/b"}, {"c", "c", "."}, {"/a/b/", "b", "/a"}, {"/", "/", "/"}};
    // A trailing slash is not part of the name: "/a/b/" gives "b" and "/a". A name without a slash
    // lies in ".", and the root is its own base and parent.
    for (const Case& c : cases) {
        EXPECT_EQ(Take(cx_basename(c.path)), c.base) << c.path;
        EXPECT_EQ(Take(cx_dirname(c.path)), c.dir) << c.path;
    }
}

TEST_F(UtilFiles, MkdirpMakesEveryFolderAndStopsAtAFile) {
    // The doubled slash must act as one separator and not produce an empty folder name.
    const std::string deep = dir_ + "/a/b//c";
    EXPECT_EQ(cx_mkdirp(deep.c_str(), 0777), 0);
    EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
    EXPECT_EQ(cx_mkdirp(deep.c_str(), 0777), 0) << "existing folders are fine";

    WriteFile(dir_ + "/file", "x");
    // A regular file cannot hold a folder. The log must name the part of the path that blocks, not
    // just the full path asked for.
    const std::string through = dir_ + "/file/sub";
    errno = 0;
    EXPECT_EQ(cx_mkdirp(through.c_str(), 0777), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(Logged(),
              "Couldn't create \"" + through + "\": File \"" + dir_ + "/file\" is in the way\n");
}

TEST_F(UtilFiles, LoadFile) {
    size_t size = 99;
    errno = 0;
    EXPECT_EQ(cx_loadFile(dir_.c_str(), &size), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(Logged(), "Couldn't read \"" + dir_ + "\": Not a regular file\n");

    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(cx_loadFile(missing.c_str(), &size), nullptr);
    EXPECT_EQ(errno, ENOENT);

    const std::string empty = dir_ + "/empty";
    WriteFile(empty, "");
    uint8_t* data = cx_loadFile(empty.c_str(), &size);
    // An empty file is a success: the pointer is not null and size is 0, so callers tell failure
    // by the pointer and not by the size.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0);
    cx_free(data);

    // The explicit length keeps the bytes after the embedded zero; without it the string would end
    // at "ab".
    const std::string bytes("ab\0cd", 5);
    const std::string full = dir_ + "/full";
    WriteFile(full, bytes);
    data = cx_loadFile(full.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), bytes);
    // One zero byte follows the data and is not counted in size: here size is 5 and data[5] is 0.
    EXPECT_EQ(data[size], 0);
    cx_free(data);
}

TEST_F(UtilFiles, FileTests) {
    const std::string file = dir_ + "/f";
    WriteFile(file, "x");
    time_t mtime = 0;
    EXPECT_TRUE(cx_fileExists(file.c_str(), &mtime));
    EXPECT_GT(mtime, 0);
    EXPECT_FALSE(cx_fileExists((dir_ + "/none").c_str(), nullptr));
    // A hard link gives the same file a second name, so comparing path text would not be enough.
    ASSERT_EQ(link(file.c_str(), (dir_ + "/g").c_str()), 0);
    EXPECT_TRUE(cx_is_same_file(file.c_str(), (dir_ + "/g").c_str()));
    EXPECT_FALSE(cx_is_same_file(file.c_str(), dir_.c_str()));
}

TEST_F(UtilFiles, MoveFileByRename) {
    const std::string from = dir_ + "/from";
    WriteFile(from, "data");
    bool renamed = false;
    // Neither "new" nor "deeper" exists yet, so the move has to create them. Both ends are on one
    // device, so a rename is possible.
    EXPECT_EQ(cx_moveFile(from.c_str(), (dir_ + "/new/deeper/to").c_str(), &renamed), 0);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(ReadFile(dir_ + "/new/deeper/to"), "data");
    EXPECT_FALSE(fs::exists(from));

    errno = 0;
    EXPECT_EQ(cx_moveFile(dir_.c_str(), (dir_ + "/x").c_str(), &renamed), -1);
    EXPECT_EQ(errno, ENOENT) << "a folder is not moved";
    EXPECT_EQ(cx_moveFile((dir_ + "/none").c_str(), (dir_ + "/x").c_str(), &renamed), -1);
    EXPECT_EQ(errno, ENOENT);
}

// /dev/shm is a file system of its own here: moving there copies.
class MoveAcrossDevices : public UtilFiles {
protected:
    void SetUp() override {
        // The base fixture goes first because dir_ is needed for the device comparison. Equal
        // st_dev values would mean a rename, which these tests are not about.
        UtilFiles::SetUp();
        struct stat a, b;
        if (stat("/dev/shm", &b) != 0 || stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        other_ = MakeDir("/dev/shm");
    }
    std::string other_;
};

TEST_F(MoveAcrossDevices, CopyTruncatesTheTargetAndKeepsOwnerAndMode) {
    const std::string from = dir_ + "/from";
    // That is 307217 bytes. The extra 17 leave a partial last block for any buffer that is a
    // multiple of 1024.
    const std::string data(300 * 1024 + 17, 'd');  // more than one copy buffer
    WriteFile(from, data);
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);
    // Giving a file to another user normally needs root, so ownership is set and checked only
    // then.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(from.c_str(), 1234, 4321), 0);
    }

    // An older, longer file at the target must not leave its tail behind.
    const std::string to = other_ + "/to";
    WriteFile(to, std::string(500 * 1024, 'o'));

    // Starts as the wrong answer, so the check below proves that the call wrote it.
    bool renamed = true;
    ASSERT_EQ(cx_moveFile(from.c_str(), to.c_str(), &renamed), 0);
    EXPECT_FALSE(renamed);
    EXPECT_EQ(ReadFile(to), data);
    EXPECT_FALSE(fs::exists(from));
    struct stat sb;
    ASSERT_EQ(stat(to.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(sb.st_uid, 1234u);
        EXPECT_EQ(sb.st_gid, 4321u);
    }
}

TEST_F(MoveAcrossDevices, OnlyFoldersItMakesGetTheSourcesOwnerAndMode) {
    const std::string from = dir_ + "/from";
    WriteFile(from, "x");
    // The execute bits matter: a folder made with this mode can still be entered by its owner.
    ASSERT_EQ(chmod(from.c_str(), 0750), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(from.c_str(), 1234, 4321), 0);
    }
    const std::string existing = other_ + "/existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);

    ASSERT_EQ(cx_moveFile(from.c_str(), (existing + "/made/to").c_str(), nullptr), 0);
    struct stat kept, made;
    ASSERT_EQ(stat(existing.c_str(), &kept), 0);
    ASSERT_EQ(stat((existing + "/made").c_str(), &made), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0700u) << "a folder that was there keeps its mode";
    EXPECT_EQ(made.st_mode & 07777, 0750u);
    if (root) {
        EXPECT_EQ(kept.st_uid, 0u) << "and its owner";
        EXPECT_EQ(made.st_uid, 1234u);
        EXPECT_EQ(made.st_gid, 4321u);
    }
}

TEST_F(MoveAcrossDevices, AFailedCopyLeavesTheSourceAndNoPartialTarget) {
    const std::string from = dir_ + "/from";
    const std::string data(1024 * 1024, 's');
    WriteFile(from, data);
    const std::string to = other_ + "/to";

    // A file-size limit makes the copy fail part-way, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Only the soft limit drops, to 204800 bytes of the 1048576 to copy. The hard limit stays, so
    // the old value can be restored without privileges.
    small.rlim_cur = 200 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const int rc = cx_moveFile(from.c_str(), to.c_str(), nullptr);
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    // The limit covers the whole process; it is lifted before any check can end the test, or later
    // tests could not write large files.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    EXPECT_FALSE(fs::exists(to)) << "no half-written target";
    EXPECT_EQ(ReadFile(from), data) << "the source stays whole";
}

}  // namespace
