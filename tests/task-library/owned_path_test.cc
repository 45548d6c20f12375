// The walker of users' folders: folders reached from the share without links, who may create
// in a folder, and files and folders made, reopened and removed only when they are the task's.
#include "task-library/owned-path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nas/owner.h"
#include "tests/task-library/task-root.h"

namespace {

// Each test builds a small tree of folders, files and links and checks the exact code every call
// returns, then looks at the disk to see what changed or stayed. A folder is first opened by its
// full path, and the descriptor then serves as the base for creating, reopening and removing names
// in it. Creating fills a mark that the later calls must be given back, so the steps within a test
// depend on their order. The tree is owned by several users, so the tests need the right to change
// owners.
constexpr int kAlice = 1001, kBob = 1002, kUsers = 100;
// Both users are in group 100, so in a folder of that group the group digit decides for the one
// who is not its owner. In alice's 0755 that digit is 5, without write, and bob gets -13 there.
const Owned_User kAliceUser{kAlice, kUsers}, kBobUser{kBob, kUsers};

// Alice and bob each own a folder below the share Download, with a real "sub" in each. The links
// sit at different depths, leading from bob's folder into alice's and out of the share, so a walk
// that followed one would end somewhere a test can notice.
class OwnedPathTest : public testing::Test {
protected:
    void SetUp() override {
        root.Layout();
        root.Add_Share("Linked", R"({"*": "rw"})");
        Folder("/volume1/Download/alice", kAlice, kUsers, 0755);
        Folder("/volume1/Download/alice/sub", kAlice, kUsers, 0755);
        Folder("/volume1/Download/bob", kBob, kUsers, 0755);
        Folder("/volume1/Download/bob/sub", kBob, kUsers, 0755);
        Folder("/outside", 0, 0, 0700);
        root.Write("/outside/secret", "root only");
        root.Write("/volume1/Download/bob/file", "a file");
        Link("/volume1/Download/alice", "/volume1/Download/link");
        Link("/volume1/Download/alice", "/volume1/Download/bob/deep");
        Link("/outside", "/volume1/Download/bob/sub/out");
        // A share whose own folder is a link.
        rmdir(root.Path("/volume1/Linked").c_str());
        // symlink() refuses a name that exists, so the share's folder has to be gone before this.
        Link("/outside", "/volume1/Linked");
    }

    // The mode is set by chmod after the folder exists, so the umask has no say in it. Calling
    // this again for the same path gives the folder a new owner and mode. A failed ASSERT leaves
    // this helper only; the calling test goes on.
    void Folder(const std::string& fixed, int uid, int gid, mode_t mode) const {
        root.Make_Dir(fixed);
        ASSERT_EQ(chown(root.Path(fixed).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(root.Path(fixed).c_str(), mode), 0);
    }
    void Link(const std::string& target, const std::string& at) const {
        ASSERT_EQ(symlink(root.Path(target).c_str(), root.Path(at).c_str()), 0);
    }
    // A failed open is reported but does not stop the test, which then goes on with whatever the
    // call left in fd, -1 if untouched.
    Unique_Fd Open(const std::string& fixed) const {
        int fd = -1;
        EXPECT_EQ(Owned_Open_Folder(root.Path(fixed), &fd), 0) << fixed;
        return Unique_Fd(fd);
    }
    // lstat looks at a link itself, not at its target. Its result is ignored on purpose of the
    // callers' checks: for a missing name the struct stays zeroed, so st_ino == 0 means that
    // nothing is there.
    struct stat Stat(const std::string& fixed) const {
        struct stat st {};
        lstat(root.Path(fixed).c_str(), &st);
        return st;
    }

    Task_Nas_Root root;
};

TEST_F(OwnedPathTest, OpenFolderTakesOnlyRealFoldersBelowAShare) {
    const struct {
        std::string path;  // under the NAS root unless it begins with '!'
        int expected;
    } cases[] = {
        {"/volume1/Download", 0},
        {"/volume1/Download/alice/sub", 0},
        {"/volume1/Download/link", -40},          // a link right below the share
        {"/volume1/Download/link/sub", -40},      // ... and on the way
        {"/volume1/Download/bob/deep/sub", -40},  // a link one level deeper
        {"/volume1/Download/bob/sub/out", -40},   // and at the last component
        {"/volume1/Linked", -40},                 // the share's own folder
        {"/volume1/Linked/secret", -40},          //
        {"/volume1/Download/bob/file", -20},      // a file where a folder should be
        {"/volume1/Download/bob/file/x", -20},    //
        {"/volume1/Download/none", -2},           //
        {"/volume1/Download/none/x", -2},         //
        {"/outside", -22},                        // in no share
        {"/volume1", -22},                        //
        {"/volume2/Download", -22},               // another volume's folder of that name
        {"/volume1/Download/bob/../alice", -22},  // no "..", "." or empty components
        {"/volume1/Download/./bob", -22},         //
        {"/volume1/Download//bob", -22},          //
        {"/volume1/Download/bob/", -22},          //
        {"!volume1/Download", -22},               // relative
        {"!", -22},                               //
        {"!/volume1/Download", -22},              // a fixed path not under the NAS root
    };
    for (const auto& c : cases) {
        // The '!' is cut off and the rest is passed as it stands: "!volume1/Download" becomes the
        // relative "volume1/Download", and "!/volume1/Download" stays absolute but lacks the test
        // root's prefix.
        const std::string path = c.path[0] == '!' ? c.path.substr(1) : root.Path(c.path);
        int fd = -1;
        EXPECT_EQ(Owned_Open_Folder(path, &fd), c.expected) << c.path;
        const Unique_Fd owner(fd);
        if (c.expected != 0) {
            // A refusal must leave the caller's descriptor untouched, so there is nothing to
            // close.
            EXPECT_EQ(fd, -1) << c.path;
            continue;
        }
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        // The inode shows that the folder opened is the one named, not just some folder that
        // opened without an error.
        EXPECT_EQ(st.st_ino, Stat(c.path).st_ino) << c.path;
    }
    const Unique_Fd download = Open("/volume1/Download");
    int fd = -1;
    // Below an open folder the path is relative: a leading slash is refused with -22, and links
    // are refused with -40 as in the table above.
    EXPECT_EQ(Owned_Open_Below(download.get(), "bob/sub", &fd), 0);
    close(fd);
    EXPECT_EQ(Owned_Open_Below(download.get(), "bob/deep", &fd), -40);
    EXPECT_EQ(Owned_Open_Below(download.get(), "/bob", &fd), -22);
    EXPECT_EQ(Owned_Open_Below(download.get(), "", &fd), -22);
}

TEST_F(OwnedPathTest, CreatingFollowsOwnerGroupAndMode) {
    // The first class that fits a user decides alone: owner, then group, then others. With 0757
    // and group 100, bob gets the 5 of the group and -13, though others have 7; with group 300 he
    // gets that 7 and 0. Creating takes both write and search, so 3 is enough and 6 is not. User 0
    // passes even 0555.
    const struct {
        int uid, gid;
        mode_t mode;
        int alice, bob, admin;
    } cases[] = {
        {kAlice, kUsers, 0755, 0, -13, 0},    // the owner's own
        {kAlice, kUsers, 0555, -13, -13, 0},  // not even the owner's
        {kAlice, kUsers, 0775, 0, 0, 0},      // the group may
        {kAlice, kUsers, 0757, 0, -13, 0},    // others may, but bob is in the group
        {kAlice, 300, 0757, 0, 0, 0},         // another group: bob is among the others
        {kAlice, 300, 0773, 0, 0, 0},         // creating needs no read
        {kAlice, 300, 0776, 0, -13, 0},       // but it needs search
        {kBob, 300, 0577, 0, -13, 0},         // others' bits do not help the owner
        {0, 0, 0777, 0, 0, 0},                //
        {0, 0, 0700, -13, -13, 0},            //
    };
    for (const auto& c : cases) {
        // One folder serves all cases, so owner, group and mode are set anew before it is opened.
        Folder("/volume1/Download/case", c.uid, c.gid, c.mode);
        const Unique_Fd folder = Open("/volume1/Download/case");
        // The mode is printed in decimal: 0755 shows as 493.
        const std::string what =
            std::to_string(c.uid) + "/" + std::to_string(c.gid) + " " + std::to_string(c.mode);
        EXPECT_EQ(Owned_May_Create_In(folder.get(), kAliceUser), c.alice) << what;
        EXPECT_EQ(Owned_May_Create_In(folder.get(), kBobUser), c.bob) << what;
        EXPECT_EQ(Owned_May_Create_In(folder.get(), Owned_User{0, 0}), c.admin) << what;
        // The check by user name and path must agree with the one by descriptor and ids, so it
        // shares bob's column.
        EXPECT_EQ(Owned_Folder_Writable_By("bob", root.Path("/volume1/Download/case")), c.bob)
            << what;
    }
    // The folder exists here; -2 is for the unknown user. The next two show that a path refused by
    // the walker gives the walker's own code.
    EXPECT_EQ(Owned_Folder_Writable_By("nobody", root.Path("/volume1/Download")), -2);
    EXPECT_EQ(Owned_Folder_Writable_By("bob", root.Path("/volume1/Download/link")), -40);
    EXPECT_EQ(Owned_Folder_Writable_By("bob", root.Path("/outside")), -22);
    Owned_User user{};
    EXPECT_EQ(Owned_User_Of("bob", &user), 0);
    EXPECT_EQ(user.uid, kBob);
    EXPECT_EQ(user.gid, kUsers);
    EXPECT_EQ(Owned_User_Of("nobody", &user), -2);
}

TEST_F(OwnedPathTest, NewFilesOnlyAndOnlyTheTasksOwnReopenedOrRemoved) {
    const Unique_Fd bob = Open("/volume1/Download/bob");
    const Unique_Fd alice = Open("/volume1/Download/alice");
    root.Write("/volume1/Download/alice/notes.txt", "alice");
    chown(root.Path("/volume1/Download/alice/notes.txt").c_str(), kAlice, kUsers);
    int fd = -1;
    Owned_Mark mark;
    // Only where bob could create, only a name that is free, never through a link.
    EXPECT_EQ(Owned_Create_File(alice.get(), "new", kBobUser, 0777, &fd, &mark), -13);
    EXPECT_EQ(Owned_Create_File(bob.get(), "file", kBobUser, 0777, &fd, &mark), -17);
    // A link counts as a taken name, so nothing is made in the folder it points to.
    EXPECT_EQ(Owned_Create_File(bob.get(), "deep", kBobUser, 0777, &fd, &mark), -17);
    EXPECT_EQ(Owned_Create_File(bob.get(), "../x", kBobUser, 0777, &fd, &mark), -22);
    EXPECT_EQ(root.Read("/volume1/Download/bob/file"), "a file");
    ASSERT_EQ(Owned_Create_File(bob.get(), "data", kBobUser, 0777, &fd, &mark), 0);
    {
        // Closes the file at the end of the block. From there on the mark, not a descriptor, tells
        // which file is the task's.
        const Unique_Fd made(fd);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(kBob));
        // The exact mode asked for, with no bits lost to the umask.
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(st.st_ino, mark.ino);
        EXPECT_EQ(Owned_Mark_From_Text(Owned_Mark_Text(mark)).ino, mark.ino);
        EXPECT_EQ(Owned_Mark_From_Text(Owned_Mark_Text(mark)).dev, mark.dev);
    }
    // A text that is a number only in part gives no usable mark, rather than half of one.
    EXPECT_FALSE(Owned_Mark_Known(Owned_Mark_From_Text("12:x")));
    EXPECT_FALSE(Owned_Mark_Known(Owned_Mark_From_Text("")));

    // Reopened while the name holds it.
    ASSERT_EQ(Owned_Reopen_File(bob.get(), "data", mark, kBobUser, &fd), 0);
    close(fd);
    // The right mark is not enough: the file must also belong to the user who asks.
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "data", mark, kAliceUser, &fd), -17);
    // Another file at the name (the task's own kept alive elsewhere), a link, nothing.
    const std::string data = root.Path("/volume1/Download/bob/data");
    // Moving the file keeps its inode in use. Were it deleted, the next file could get the same
    // inode number and match the mark by chance.
    ASSERT_EQ(rename(data.c_str(), (data + ".moved").c_str()), 0);
    root.Write("/volume1/Download/bob/data", "bob's other file");
    chown(data.c_str(), kBob, kUsers);
    // Owner and mode now equal those of the task's file, so the mark is what tells the two apart.
    chmod(data.c_str(), 0777);
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "data", mark, kBobUser, &fd), -17);
    EXPECT_EQ(Owned_Remove_File(bob.get(), "data", mark, kBobUser), -17);
    EXPECT_EQ(root.Read("/volume1/Download/bob/data"), "bob's other file");
    unlink(data.c_str());
    ASSERT_EQ(symlink(root.Path("/outside/secret").c_str(), data.c_str()), 0);
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "data", mark, kBobUser, &fd), -40);
    EXPECT_EQ(Owned_Remove_File(bob.get(), "data", mark, kBobUser), -40);
    unlink(data.c_str());
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "data", mark, kBobUser, &fd), -2);
    // A rename keeps the inode, so the mark fits again and the removal below succeeds.
    ASSERT_EQ(rename((data + ".moved").c_str(), data.c_str()), 0);
    EXPECT_EQ(Owned_Remove_File(bob.get(), "data", mark, kBobUser), 0);
    EXPECT_EQ(Stat("/volume1/Download/bob/data").st_ino, 0u);
    EXPECT_EQ(root.Read("/outside/secret"), "root only");

    // Without a mark (a task an earlier version started): only the owner's file of mode 0777
    // with one link, as that version left it.
    const Owned_Mark none;
    const std::string old = root.Path("/volume1/Download/bob/old");
    root.Write("/volume1/Download/bob/old", "resumed");
    chown(old.c_str(), kBob, kUsers);
    chmod(old.c_str(), 0777);
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "old", none, kAliceUser, &fd), -17);
    // A second hard link raises the link count to 2, which is refused; unlinking it brings the
    // count back to 1, and the same call then succeeds.
    ASSERT_EQ(link(old.c_str(), (old + ".2").c_str()), 0);
    EXPECT_EQ(Owned_Reopen_File(bob.get(), "old", none, kBobUser, &fd), -17);
    unlink((old + ".2").c_str());
    ASSERT_EQ(Owned_Reopen_File(bob.get(), "old", none, kBobUser, &fd), 0);
    close(fd);
    // Owner and link count still fit, so the mode alone causes the refusal.
    chmod(old.c_str(), 0644);
    EXPECT_EQ(Owned_Remove_File(bob.get(), "old", none, kBobUser), -17);
    EXPECT_EQ(Owned_Remove_File(alice.get(), "notes.txt", none, kBobUser), -17);
    EXPECT_EQ(root.Read("/volume1/Download/alice/notes.txt"), "alice");
}

TEST_F(OwnedPathTest, FoldersMadeForTheOwnerAndExistingOnesLeftAsTheyAre) {
    const Unique_Fd bob = Open("/volume1/Download/bob");
    int fd = -1;
    Owned_Mark mark;
    EXPECT_EQ(Owned_Make_Folder(bob.get(), "sub", kBobUser, 0777, &fd, &mark), -17);
    // The existing folder keeps 0755; the 0777 asked for must not be applied to it.
    EXPECT_EQ(Stat("/volume1/Download/bob/sub").st_mode & 07777, 0755u);
    EXPECT_EQ(Owned_Make_Folder(bob.get(), "deep", kBobUser, 0777, &fd, &mark), -17);
    // Had the link been followed, alice's folder could now belong to bob.
    EXPECT_EQ(Stat("/volume1/Download/alice").st_uid, static_cast<uid_t>(kAlice));
    const Unique_Fd alice = Open("/volume1/Download/alice");
    EXPECT_EQ(Owned_Make_Folder(alice.get(), "new", kBobUser, 0777, &fd, &mark), -13);
    ASSERT_EQ(Owned_Make_Folder(bob.get(), "made", kBobUser, 0777, &fd, &mark), 0);
    const Unique_Fd made(fd);
    const struct stat st = Stat("/volume1/Download/bob/made");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kBob));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_ino, mark.ino);
    Owned_Mark file_mark;
    // Made through the new folder's own descriptor. fd may be overwritten, since "made" already
    // holds the folder's.
    ASSERT_EQ(Owned_Create_File(made.get(), "f", kBobUser, 0777, &fd, &file_mark), 0);
    close(fd);
    // The mark fits, but the folder still holds "f": removal does not empty a folder, and works
    // below once the file is gone.
    EXPECT_EQ(Owned_Remove_Folder(bob.get(), "made", mark, kBobUser), -39);
    // Bob owns "sub", yet the mark is that of "made", so ownership alone does not allow removal.
    EXPECT_EQ(Owned_Remove_Folder(bob.get(), "sub", mark, kBobUser), -17);
    // Removing reports a link as -40, while making a folder at the same name gave -17.
    EXPECT_EQ(Owned_Remove_Folder(bob.get(), "deep", mark, kBobUser), -40);
    EXPECT_EQ(Owned_Remove_File(made.get(), "f", file_mark, kBobUser), 0);
    EXPECT_EQ(Owned_Remove_Folder(bob.get(), "made", mark, kBobUser), 0);
    EXPECT_EQ(Stat("/volume1/Download/bob/made").st_ino, 0u);
    EXPECT_EQ(Stat("/volume1/Download/bob/sub").st_ino != 0, true);
}

}  // namespace
