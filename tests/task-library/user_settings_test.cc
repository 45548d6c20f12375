// Per-user settings: saving with its checks, reading, the watch-folder hand-shake and the
// registration of the users' shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/register.h"
#include "nas/share.h"
#include "task-library/user-settings.h"
#include "tests/nas/child.h"
#include "tests/task-library/task-root.h"

namespace {

const char kUserFile[] = DEREV_USER_SETTING_FILE;

// A record whose texts are owned by the test (never freed through User_Setting_Free).
struct Record {
    std::string user, download, watch, incomplete;
    // When false, Get hands over a null incomplete_dir, which stands for a record without that
    // folder rather than one with an empty name.
    bool has_incomplete = true;
    _T_USER_SETTING_ r{};

    // The incomplete folder starts as a copy of the download folder. This reads the member, not
    // the moved-from parameter, and works because download is declared before incomplete.
    Record(std::string u, int uid, std::string dl, std::string w, bool watch_on)
        : user(std::move(u)), download(std::move(dl)), watch(std::move(w)), incomplete(download) {
        r.user_id = uid;
        r.watch_dir_enabled = watch_on;
    }
    // The pointers are set anew on each call, because a copied Record would still point into the
    // texts of its source and a test may change a text after construction. The result is valid
    // only while this Record lives and its texts stay unchanged.
    _T_USER_SETTING_* Get() {
        r.user_name = user.data();
        r.download_dir = download.data();
        r.watch_dir = watch.data();
        r.incomplete_dir = has_incomplete ? incomplete.data() : nullptr;
        return &r;
    }
};

class UserSettingsTest : public testing::Test {
protected:
    // Layout comes first since it empties the share list; the two home shares added before it
    // would be lost from the file.
    void SetUp() override {
        root.Layout();
        root.Add_Share("home", R"({"*": "rw"})");
        root.Add_Share("User Homes", R"({"*": "rw"})");
        // Folders shared by everyone are writable by all; alice's own is hers alone.
        for (const char* dir :
             {"/volume1/Watch/shared", "/volume1/home/watch", "/volume1/User Homes/watch"})
            Folder(dir, 0, 0, 0777);
        Folder("/volume1/Download/alice", 1001, 100, 0755);
    }
    // Giving folders to other users needs root rights, so these tests must run as root. The
    // explicit chmod sets the exact mode whatever the umask left.
    void Folder(const std::string& fixed, int uid, int gid, mode_t mode) const {
        root.Make_Dir(fixed);
        ASSERT_EQ(chown(root.Path(fixed).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(root.Path(fixed).c_str(), mode), 0);
    }
    Task_Nas_Root root;
};

// Frees the list when the scope ends, also when a failed ASSERT leaves the test early.
struct Users {
    _T_USER_SETTING_* list = nullptr;
    ~Users() { User_Setting_Free(list); }
};

TEST_F(UserSettingsTest, SaveResults) {
    // Carol holds a watch folder below "/User Homes", and dave, who is not among the model's
    // users, holds one below "/Watch". Both are switched on, so they count when another user's
    // watch folder is compared.
    root.Write(kUserFile, R"({
        "carol": {"download-dir": "/Download", "watch-dir": "/User Homes/watch",
                  "watch-dir-enabled": true, "enable_auto_remove": false},
        "dave": {"download-dir": "/Download", "watch-dir": "/Watch/shared",
                 "watch-dir-enabled": true, "enable_auto_remove": false}})");
    // The cases run in order on one settings file, so a later case meets the entries saved by
    // earlier ones. In the first, alice's "/home/watch" collides with carol's "/User Homes/watch",
    // the same folder name under the other home share; written exactly as carol's it passes.
    const struct {
        const char* what;
        Record rec;
        int expected;
    } cases[] = {
        {"watch folder of another user, other form",
         Record("alice", 1001, "/Download", "/home/watch", true), DEREV_ERR_WATCH_DIR_TAKEN},
        {"the same form is not compared",
         Record("alice", 1001, "/Download", "/User Homes/watch", true), 0},
        {"shared watch folder outside the homes",
         Record("alice", 1001, "/Download", "/Watch/shared", true), 0},
        {"second user on it too", Record("bob", 1002, "/Download", "/Watch/shared", true), 0},
        {"switched off, not checked", Record("alice", 1001, "/Download", "/home/watch", false), 0},
        {"read-only download folder", Record("bob", 1002, "/Public", "/Watch", false), -13},
        {"no access at all", Record("carol", 1003, "/Public", "/Watch", false), -13},
        {"read-write", Record("alice", 1001, "/Public", "/Watch", false), 0},
        {"missing folder", Record("alice", 1001, "/Download/missing", "/Watch", false), -2},
        {"no such share", Record("alice", 1001, "/NoShare/x", "/Watch", false),
         DEREV_ERR_NO_VIRTUAL_PATH},
        {"dot-dot out of the share", Record("bob", 1002, "/Download/../Public", "/Watch", false),
         -13},
        {"dot component", Record("alice", 1001, "/Download/./alice", "/Watch", false), -13},
        {"watch folder with dot-dot", Record("alice", 1001, "/Download", "/Watch/..", true), -13},
        // A watch folder that is off still names a share's folder: its share is registered.
        {"off, with dot-dot", Record("alice", 1001, "/Download", "/Watch/..", false), -13},
        {"off, no such share", Record("alice", 1001, "/Download", "/NoShare/w", false),
         DEREV_ERR_NO_VIRTUAL_PATH},
        {"off and empty", Record("alice", 1001, "/Download", "", false), 0},
        {"off, not yet made", Record("alice", 1001, "/Download", "/Watch/later", false), 0},
    };
    for (const auto& c : cases) {
        // The table is const and Get stores pointers into the record, so each case works on its
        // own copy.
        Record rec = c.rec;
        EXPECT_EQ(Set_DEREV_User_Setting(rec.Get()), c.expected) << c.what;
    }
    // The third argument is a web path and the fourth an absolute one. With neither there is
    // nothing to check, which has a result of its own, -22, apart from the -13 of a refusal.
    EXPECT_EQ(Check_Folder_Accessible("alice", 1001, nullptr, nullptr), -22);
    EXPECT_EQ(Check_Folder_Accessible("alice", 1001, nullptr, "/volume1/Download"), 0);
    EXPECT_EQ(Check_Folder_Accessible("bob", 1002, nullptr, "/volume1/Public"), -13);
    EXPECT_EQ(Check_Folder_Accessible("bob", 1002, nullptr, "/volume1/Download/../Public"), -13);
    // The incomplete folder is checked too.
    Record rec("bob", 1002, "/Download", "/Watch", false);
    // Bob may write to "/Download" and his watch folder is off, so only the incomplete folder can
    // cause the refusal.
    rec.incomplete = "/Public";
    EXPECT_EQ(Set_DEREV_User_Setting(rec.Get()), -13);

    // A folder that leaves its share through a link.
    ASSERT_EQ(
        symlink(root.Path("/volume1/Public").c_str(), root.Path("/volume1/Download/out").c_str()),
        0);
    // Bob has write permission on the share that holds the link but only read permission on the
    // share it leads to, so judging by the path's text alone would let him through.
    Record linked("bob", 1002, "/Download/out", "/Watch", false);
    EXPECT_EQ(Set_DEREV_User_Setting(linked.Get()), -13);
    EXPECT_EQ(Check_Folder_Accessible("bob", 1002, nullptr, "/volume1/Download/out"), -13);

    // An enabled entry of another user without "watch-dir" fails every save with a watch
    // folder on.
    root.Write(kUserFile, R"({"carol": {"download-dir": "/Download", "watch-dir-enabled": true,
                              "enable_auto_remove": false}})");
    Record on("alice", 1001, "/Download", "/Watch", true);
    EXPECT_EQ(Set_DEREV_User_Setting(on.Get()), DEREV_ERR_ENTRY_LACKS_KEY);
    // With the watch folder off, alice's save is not compared with other entries, and carol's
    // incomplete one does no harm.
    Record off("alice", 1001, "/Download", "/Watch", false);
    EXPECT_EQ(Set_DEREV_User_Setting(off.Get()), 0);
}

// Beyond the share's permission, the folder itself must let the user create in it, as file
// sharing would: its owner, group and mode, reached without a link on the way.
TEST_F(UserSettingsTest, FolderMustBeWritableByTheUserAsFileSharingWould) {
    // boss: an administrator with a uid of his own, in the users' group.
    std::string users = root.Read("/etc/nas/users.json");
    // 27 is the length of the replaced text, from the quote before administrators to the closing
    // bracket. A change to how Layout writes that member must be followed here.
    users.replace(users.find(R"("administrators": ["admin"])"), 27,
                  R"("administrators": ["admin", "boss"])");
    // The first bracket in the file opens the user list, so boss goes in front of the existing
    // users, hence the trailing comma.
    users.insert(users.find('[') + 1, R"({"name": "boss", "uid": 1004, "gid": 100}, )");
    root.Write("/etc/nas/users.json", users);
    // Names, uids and the four expected results of each row below share one index order.
    const char* const kUsers[] = {"alice", "bob", "admin", "boss"};
    const int kUids[] = {1001, 1002, 0, 1004};
    // One class of bits decides: the owner's, else the group's, else the others'. For 1002/300
    // with 0577 bob is the owner and gets 5, which lacks write, so he is refused although others
    // have 7. Admin passes each row through uid 0, while boss, an administrator with uid 1004, is
    // bound by the mode like a plain user.
    const struct {
        int uid, gid;
        mode_t mode;
        int expected[4];  // alice, bob, admin, boss
    } modes[] = {
        {1001, 100, 0755, {0, -13, 0, -13}},    // alice's own
        {1001, 100, 0775, {0, 0, 0, 0}},        // her group's too
        {1001, 300, 0757, {0, 0, 0, 0}},        // anyone's
        {1001, 300, 0753, {0, 0, 0, 0}},        // creating needs no read
        {1001, 300, 0756, {0, -13, 0, -13}},    // but search
        {1001, 100, 0555, {-13, -13, 0, -13}},  // no one's but root's
        {0, 0, 0755, {-13, -13, 0, -13}},       // root's
        {0, 0, 01777, {0, 0, 0, 0}},            // sticky: still anyone may create
        {1002, 300, 0577, {0, -13, 0, 0}},      // others' bits do not help the owner
    };
    for (const auto& m : modes) {
        Folder("/volume1/Download/case", m.uid, m.gid, m.mode);
        for (int u = 0; u < 4; ++u) {
            // The mode appears in decimal in a failure message: 0755 reads as 493.
            const std::string what = std::string(kUsers[u]) + " in " + std::to_string(m.uid) + "/" +
                                     std::to_string(m.gid) + " " + std::to_string(m.mode);
            EXPECT_EQ(Check_Folder_Accessible(kUsers[u], kUids[u], "/Download/case", nullptr),
                      m.expected[u])
                << what;
            // The same folder named by its absolute path must give the same answer as by its web
            // path.
            EXPECT_EQ(Check_Folder_Accessible(kUsers[u], kUids[u], nullptr,
                                              root.Path("/volume1/Download/case").c_str()),
                      m.expected[u])
                << what << " (absolute)";
        }
    }

    // The share's permission still counts, but an administrator may use every share.
    Folder("/volume1/Public/open", 0, 0, 0777);
    // Open to all by its own mode, and its parent's 0755 lets others pass through, so bob is
    // accepted here. The refusal of the same folder through "linked" can then only come from the
    // link.
    Folder("/volume1/Download/alice/sub", 1001, 100, 0777);
    root.Write("/volume1/Download/file", "not a folder");
    ASSERT_EQ(symlink(root.Path("/volume1/Download/alice").c_str(),
                      root.Path("/volume1/Download/linked").c_str()),
              0);
    // The target is writable by all in a share open to all, so a refusal shows that the link
    // itself counts, not where it leads.
    ASSERT_EQ(symlink(root.Path("/volume1/Watch/shared").c_str(),
                      root.Path("/volume1/Download/alice/inner").c_str()),
              0);
    // In "/Public/open" the mode allows everyone, which leaves the share's permission to decide:
    // bob has read only, while admin and boss pass as administrators although the share gives them
    // nothing by name. Links are refused even for them, and a plain file gives the same -2 as a
    // missing folder.
    const struct {
        const char* folder;
        int expected[4];
    } paths[] = {
        {"/Public/open", {0, -13, 0, 0}},
        {"/Download/alice/sub", {0, 0, 0, 0}},
        {"/Download/linked", {-13, -13, -13, -13}},      // a link to a folder in the share
        {"/Download/linked/sub", {-13, -13, -13, -13}},  // one on the way
        {"/Download/alice/inner", {-13, -13, -13, -13}},
        {"/Download/file", {-2, -2, -2, -2}},
        {"/Download/none", {-2, -2, -2, -2}},
    };
    for (const auto& p : paths)
        for (int u = 0; u < 4; ++u)
            EXPECT_EQ(Check_Folder_Accessible(kUsers[u], kUids[u], p.folder, nullptr),
                      p.expected[u])
                << kUsers[u] << " " << p.folder;

    // Saving: no folder of alice's becomes bob's download or watch folder.
    Record watch("bob", 1002, "/Download", "/Download/alice", true);
    EXPECT_EQ(Set_DEREV_User_Setting(watch.Get()), -13);
    Record download("bob", 1002, "/Download/alice", "/Watch", false);
    EXPECT_EQ(Set_DEREV_User_Setting(download.Get()), -13);
    Record incomplete("bob", 1002, "/Download", "/Watch", false);
    incomplete.incomplete = "/Download/alice";
    EXPECT_EQ(Set_DEREV_User_Setting(incomplete.Get()), -13);
    Record own("alice", 1001, "/Download/alice", "/Download/alice", true);
    EXPECT_EQ(Set_DEREV_User_Setting(own.Get()), 0);
    // Only alice's save succeeded, so a count of 1 shows that the three refused saves left no
    // entry for bob.
    Users saved;
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&saved.list, nullptr), 1);
}

TEST_F(UserSettingsTest, SavedEntryReadsBack) {
    Record rec("alice", 1001, "/Download/alice", "/Watch", true);
    rec.r.enable_auto_remove = 0;
    rec.r.ignore_other_user = 1;
    rec.r.script_torrent_done_enabled = 1;
    rec.incomplete = "/Public";
    ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0);
    Record second("bob", 1002, "/Download", "/Watch", false);
    second.has_incomplete = false;  // saved without an incomplete folder: still readable
    ASSERT_EQ(Set_DEREV_User_Setting(second.Get()), 0);

    Users one;
    ASSERT_EQ(Get_DEREV_User_Setting_Conf(&one.list, "alice"), 1);
    EXPECT_STREQ(one.list->download_dir, "/Download/alice");
    EXPECT_STREQ(one.list->watch_dir, "/Watch");
    EXPECT_STREQ(one.list->incomplete_dir, "/Public");
    EXPECT_STREQ(one.list->user_name, "alice");
    EXPECT_EQ(one.list->watch_dir_enabled, 1);
    EXPECT_EQ(one.list->ignore_other_user, 0);  // not read back into the record
    EXPECT_EQ(one.list->next, nullptr);

    Users all;
    // A null name asks for all entries, and the result is their number; a single name gives 1 or
    // an error.
    ASSERT_EQ(Get_DEREV_User_Setting_Conf(&all.list, nullptr), 2);
    EXPECT_STREQ(all.list->user_name, "alice");
    EXPECT_STREQ(all.list->next->user_name, "bob");
    EXPECT_EQ(all.list->next->incomplete_dir, nullptr);
    Users none;
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&none.list, "carol"), -61);

    // The same entry is now read as a reply dictionary, which has its own key names and does carry
    // ignore_other_user, unlike the record list above.
    Benc_Reply b;
    ASSERT_EQ(Get_DEREV_User_Setting(&b.dict, "alice", 1001), 0);
    EXPECT_EQ(b.Str("default_dl_dir"), "/Download/alice");
    EXPECT_EQ(b.Str("incomplete_dir"), "/Public");
    EXPECT_EQ(b.Str("dropscout"), "/Watch");
    EXPECT_EQ(b.Flag("enable_watch"), 1);
    EXPECT_EQ(b.Flag("enable_apns"), 1);
    EXPECT_EQ(b.Flag("ignore_other_user"), 1);
    EXPECT_EQ(b.Flag("enable_auto_remove"), 0);
    cx_benc* list = nullptr;
    // With nothing to report the list is missing altogether, not present and empty.
    EXPECT_FALSE(cx_bencDictFindList(b.dict, "error_forder", &list));  // all accessible

    // Folders gone or taken away are listed by their web names.
    rmdir(root.Path("/volume1/Download/alice").c_str());
    // 13 is the length of the replaced text, quotes included. Alice drops to read only on Public,
    // which holds her incomplete folder, while the rmdir above took her download folder. Her watch
    // folder stays usable, so two names are expected.
    root.Write("/etc/nas/shares.json",
               root.Read("/etc/nas/shares.json")
                   .replace(root.Read("/etc/nas/shares.json").find(R"("alice": "rw")"), 13,
                            R"("alice": "ro")"));
    Benc_Reply e;
    ASSERT_EQ(Get_DEREV_User_Setting(&e.dict, "alice", 1001), 0);
    ASSERT_TRUE(cx_bencDictFindList(e.dict, "error_forder", &list));
    ASSERT_EQ(cx_bencListSize(list), 2u);
    const char* s = nullptr;
    EXPECT_TRUE(cx_bencGetStr(cx_bencListChild(list, 0), &s) && !strcmp(s, "default_dl_dir"));
    EXPECT_TRUE(cx_bencGetStr(cx_bencListChild(list, 1), &s) && !strcmp(s, "incomplete_dir"));
    Benc_Reply without;
    ASSERT_EQ(Get_DEREV_User_Setting(&without.dict, "bob", 1002), 0);
    // A folder that was never saved is an empty text in the dictionary, where the record list has
    // a null pointer, and it is not reported as inaccessible.
    EXPECT_EQ(without.Str("incomplete_dir"), "");
    EXPECT_FALSE(cx_bencDictFindList(without.dict, "error_forder", &list));
    Benc_Reply unknown;
    EXPECT_EQ(Get_DEREV_User_Setting(&unknown.dict, "carol", 1003), -61);

    // An entry lacking a key.
    root.Write(kUserFile, R"({"alice": {"download-dir": "/Download", "watch-dir-enabled": true,
                              "enable_auto_remove": false}})");
    Users lacking;
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&lacking.list, "alice"), DEREV_ERR_ENTRY_LACKS_KEY);
    // One incomplete entry fails the reading of the whole list, not just that of its own user.
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&lacking.list, nullptr), DEREV_ERR_ENTRY_LACKS_KEY);

    EXPECT_EQ(Delete_DEREV_User_Setting("alice"), 0);
    Users after;
    // An empty settings file is no error when all entries are asked for, whereas asking for one
    // absent user gives -61.
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&after.list, nullptr), 0);
}

TEST_F(UserSettingsTest, AutoRemoveOnSignalsTheServiceDaemonEachTime) {
    ASSERT_GT(root.Launch_Standin("tvk-daemon"), 0);
    Record rec("alice", 1001, "/Download", "/Watch", false);
    rec.r.enable_auto_remove = 1;
    // Each signal is awaited before the next save, since two pending SIGCONTs are one.
    const auto Wait_Log = [&](const std::string& expected) {
        // Gives up after about 5 seconds without failing by itself; a missing signal then shows in
        // the comparison of the whole log at the end.
        for (int i = 0; i < 500 && root.Standin_Log("tvk-daemon") != expected; ++i)
            usleep(10000);
    };
    ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0);
    Wait_Log("parent SIGCONT\n");
    ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0);  // on before: signalled again
    Wait_Log("parent SIGCONT\nparent SIGCONT\n");
    rec.r.enable_auto_remove = 0;
    ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0);
    // A signal sent by mistake needs time to reach the log, or the check below would pass too
    // early.
    usleep(200000);
    EXPECT_EQ(root.Standin_Log("tvk-daemon"), "parent SIGCONT\nparent SIGCONT\n");
}

// The monotonic clock is not moved by changes of the system time. The nanosecond part may be
// negative and still adds up: from 1.9 to 3.1 gives 2 - 0.8 = 1.2 seconds.
double Seconds_Since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST_F(UserSettingsTest, WatchFolderHandShake) {
    root.Standin_Control("dropscout", "workers");
    ASSERT_GT(root.Launch_Standin("dropscout"), 0);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(Set_Dropscout(), 0);
    // Far below the 10.5 seconds an unanswered hand-shake takes, so this bound tells an
    // acknowledged reload from one that merely ran out of time.
    EXPECT_LT(Seconds_Since(start), 3.0);
    // The parent daemon (not its worker) reloaded while the per-user file was locked; the
    // acknowledgement is cleared again.
    EXPECT_EQ(root.Standin_Log("dropscout"), "parent SIGHUP\nlock held\n");
    // An acknowledgement left behind would answer the next hand-shake before the daemon had
    // reloaded.
    EXPECT_NE(access(root.Path(DEREV_WATCH_ACK_FILE).c_str(), F_OK), 0);
}

TEST_F(UserSettingsTest, UnacknowledgedHandShakeTimesOutAndKeepsTheSettings) {
    root.Standin_Control("dropscout", "mute");
    ASSERT_GT(root.Launch_Standin("dropscout"), 0);
    Record rec("alice", 1001, "/Download", "/Watch", true);
    // Saved before the hand-shake, so that the read at the end can show that a time-out does not
    // take the entry back.
    ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(Set_Dropscout(), -110);
    EXPECT_GE(Seconds_Since(start), 10.5);
    EXPECT_LT(Seconds_Since(start), 14.0);
    Users one;
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&one.list, "alice"), 1);
}

TEST_F(UserSettingsTest, StoppedWatchFolderDaemonIsStarted) {
    // Installed but not launched, so the hand-shake has to start the daemon itself.
    root.Install_Standin("dropscout");
    // Its pid file comes late: the start waits for it before the reload.
    root.Standin_Control("dropscout", "slowpid");
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(Set_Dropscout(), 0);
    EXPECT_GE(Seconds_Since(start), 1.5);
    EXPECT_EQ(root.Standin_Log("dropscout"), "parent SIGHUP\nlock held\n");
    int pid = -1;
    EXPECT_EQ(Start_Dropscout_Daemon(&pid), 0);  // a second start finds the first's pid file
    EXPECT_GT(pid, 0);
    // One that never writes its pid file: the start waits 11 seconds and fails.
    root.Standin_Control("dropscout", "nopid");
    // Removes the file the first process left, since the start would otherwise find it at once
    // instead of waiting for the new process.
    unlink(root.Path(DEREV_WATCH_PID_FILE).c_str());
    EXPECT_LT(Set_Dropscout(), 0);
}

TEST_F(UserSettingsTest, SharesOfAllUsersAreRegisteredOnce) {
    for (const char* user : {"alice", "bob", "carol"}) {
        Record rec(user, 0, "/Download", "/Download", false);
        // Each uid must match the one Layout gives that name; the 0 passed to the constructor is
        // only replaced here.
        rec.r.user_id = std::string(user) == "alice" ? 1001
                        : std::string(user) == "bob" ? 1002
                                                     : 1003;
        ASSERT_EQ(Set_DEREV_User_Setting(rec.Get()), 0) << user;
    }
    ASSERT_EQ(DEREV_Regist_Share_Folder(), 0);
    char** shares = nullptr;
    int count = 0;
    ASSERT_EQ(Nas_Get_Registered_Shares(DEREV_SHARE_REGISTER_KEY, &shares, &count), 0);
    // Three users with three folders each name nine paths, all in one share, which must be
    // registered a single time.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(shares[0], "Download");
    Release_Share_String_Array(shares, count);

    // Alice now uses three shares while bob and carol stay on Download, so the second registration
    // has to add Watch and Public and still list Download once.
    Record other("alice", 1001, "/Download", "/Watch", true);
    other.incomplete = "/Public";
    ASSERT_EQ(Set_DEREV_User_Setting(other.Get()), 0);
    ASSERT_EQ(DEREV_Regist_Share_Folder(), 0);
    ASSERT_EQ(Nas_Get_Registered_Shares(DEREV_SHARE_REGISTER_KEY, &shares, &count), 0);
    // The names are copied into strings before the array is released. The comparison below also
    // fixes their order.
    std::vector<std::string> names(shares, shares + count);
    Release_Share_String_Array(shares, count);
    EXPECT_EQ(names, (std::vector<std::string>{"Download", "Watch", "Public"}));
}

TEST_F(UserSettingsTest, ParallelSavesAreAllKept) {
    std::vector<pid_t> children;
    for (int i = 1; i <= 30; ++i) {
        // Each save runs in a process of its own, so the saves can only be kept apart by something
        // that works between processes. A failed expectation in a child would not reach this test,
        // so the result travels as the exit status.
        children.push_back(Start_Child([i] {
            char user[16];
            snprintf(user, sizeof user, "user%02d", i);
            // The uid follows Layout, user07 being 2007. Users with even numbers switch on the
            // same "/Watch", which is no conflict because equal forms are not compared.
            Record rec(user, 2000 + i, "/Download", "/Watch", i % 2 == 0);
            return Set_DEREV_User_Setting(rec.Get()) == 0 ? 0 : 1;
        }));
    }
    for (pid_t child : children)
        EXPECT_EQ(Wait_Child(child), 0);
    Users all;
    // Each save has to keep the entries of the others in the shared file; if two saves overlapped
    // and one overwrote the other's entry, fewer than 30 would remain.
    EXPECT_EQ(Get_DEREV_User_Setting_Conf(&all.list, nullptr), 30);
}

}  // namespace
