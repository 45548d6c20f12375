// The walker's tree operations that extraction and the completion move run as root: a folder
// emptied, entries moved between folders, a path of folders made; never through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nas/owner.h"
#include "task-library/owned-path.h"
#include "tests/task-library/task-root.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAlice = 1001, kBob = 1002, kUsers = 100;
const Owned_User kAliceUser{kAlice, kUsers};

class OwnedTree : public testing::Test {
protected:
    void SetUp() override {
        root.Layout();
        root.Make_Dir("/outside");
        root.Write("/outside/secret", "root only");
    }
    // A file or folder below Download, given to uid.
    void Put(const std::string& rel, int uid, const char* text = nullptr) const {
        const std::string fixed = "/volume1/Download/" + rel;
        if (text != nullptr)
            root.Write(fixed, text);
        else
            root.Make_Dir(fixed);
        ASSERT_EQ(0, lchown(root.Path(fixed).c_str(), uid, kUsers));
    }
    void Link(const std::string& rel) const {
        const std::string at = root.Path("/volume1/Download/" + rel);
        ASSERT_EQ(0, symlink(root.Path("/outside").c_str(), at.c_str()));
        ASSERT_EQ(0, lchown(at.c_str(), kAlice, kUsers));
    }
    Unique_Fd Open(const std::string& rel) const {
        int fd = -1;
        EXPECT_EQ(0, Owned_Open_Folder(root.Path("/volume1/Download/" + rel), &fd)) << rel;
        return Unique_Fd(fd);
    }
    std::string Read(const std::string& rel) const { return root.Read("/volume1/Download/" + rel); }
    bool Exists(const std::string& rel) const {
        struct stat st {};
        return lstat(root.Path("/volume1/Download/" + rel).c_str(), &st) == 0;
    }

    Task_Nas_Root root;
};

// What the owner put there goes, links as links; another's entry stays and is reported.
TEST_F(OwnedTree, EmptyingRemovesTheOwnersEntriesOnly) {
    Put("t", kAlice);
    Put("t/f", kAlice, "f");
    Put("t/sub", kAlice);
    Put("t/sub/g", kAlice, "g");
    Link("t/sub/out");
    Put("t/bobs", kBob);
    Put("t/bobs/h", kBob, "h");
    EXPECT_EQ(-EACCES, Owned_Empty_Folder(Open("t").get(), kAliceUser));
    EXPECT_FALSE(Exists("t/f"));
    EXPECT_FALSE(Exists("t/sub"));
    EXPECT_EQ("h", Read("t/bobs/h"));
    EXPECT_EQ("root only", root.Read("/outside/secret"));
    fs::remove_all(root.Path("/volume1/Download/t/bobs"));
    EXPECT_EQ(0, Owned_Empty_Folder(Open("t").get(), kAliceUser));
}

// Folders both sides hold are merged; a taken name keeps its entry unless replacing.
TEST_F(OwnedTree, MovingMergesFoldersAndKeepsOrReplacesFiles) {
    for (const char* folder : {"from", "from/d", "to", "to/d"})
        Put(folder, kAlice);
    Put("from/a", kAlice, "new");
    Put("from/d/x", kAlice, "x");
    Link("from/l");
    Put("to/a", kAlice, "old");
    Put("to/d/y", kAlice, "y");
    EXPECT_EQ(0, Owned_Move_Entries(Open("from").get(), Open("to").get(), false));
    EXPECT_EQ("old", Read("to/a"));
    EXPECT_EQ("new", Read("from/a"));
    EXPECT_EQ("x", Read("to/d/x"));
    EXPECT_EQ("y", Read("to/d/y"));
    EXPECT_FALSE(Exists("from/d"));
    EXPECT_TRUE(fs::is_symlink(root.Path("/volume1/Download/to/l")));
    EXPECT_EQ(0, Owned_Move_Entries(Open("from").get(), Open("to").get(), true));
    EXPECT_EQ("new", Read("to/a"));
    EXPECT_TRUE(fs::is_empty(root.Path("/volume1/Download/from")));
}

// Missing folders are made for the owner; a link on the way stops the walk.
TEST_F(OwnedTree, MakingAPathOfFolders) {
    Put("m", kAlice);
    Link("m/out");
    int fd = -1;
    ASSERT_EQ(0, Owned_Make_Folders_Below(Open("m").get(), "p/q", kAliceUser, 0755, &fd));
    close(fd);
    struct stat st {};
    ASSERT_EQ(0, stat(root.Path("/volume1/Download/m/p/q").c_str(), &st));
    EXPECT_EQ(static_cast<uid_t>(kAlice), st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(-ELOOP, Owned_Make_Folders_Below(Open("m").get(), "out/p", kAliceUser, 0755, &fd));
    EXPECT_FALSE(fs::exists(root.Path("/outside/p")));
}

}  // namespace
