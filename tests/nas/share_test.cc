/*
 * Exercises the share layer against a throwaway folder tree: mapping between virtual and real
 * paths, refusal of paths that leave a share, share and volume properties, access levels, new
 * shares, and moving or removing trees. The fixture first writes three JSON files and some folders
 * under its root, and the calls under test reach that root through NAS_ROOT. That variable belongs
 * to the whole process, so two of these tests must not run at once in one process. In these cases
 * -22 goes with input that is refused as such, -2 with something absent and -13 with a path that
 * resolves outside its share.
 */
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Download names two users and shuts out the rest through "*". Home is flagged as home yet gives
// volume 1, USB1 is external and gives no volume, and Broken has nothing but a name, which the
// tests expect to count as no share at all.
const char* const kShares = R"({ "shares": [
  { "name": "Download", "volume": 1, "permissions": { "alice": "rw", "bob": "ro", "*": "no" } },
  { "name": "Multimedia", "volume": 2, "permissions": { "*": "rw" } },
  { "name": "Home", "volume": 1, "home": true, "permissions": { "*": "rw" } },
  { "name": "USB1", "external": true, "permissions": { "*": "rw" } },
  { "name": "Broken" }
] })";
// home_volume is 2 while the Home share says volume 1, so mixing up the two values would show in
// the assertions. Ids 4, 7 and 9 must stay unlisted, because tests below use them as unknown
// volumes.
const char* const kVolumes =
    R"({ "volumes": [ { "id": 1 }, { "id": 2 }, { "id": 3, "readonly": true } ],
                                  "home_volume": 2 })";
// The names mallory and dave must stay out of this list: one is the unknown user of the permission
// cases, the other sits on a deny list without existing.
const char* const kUsers = R"({ "users": [ { "name": "admin", "uid": 0, "gid": 0 },
  { "name": "alice", "uid": 1001, "gid": 100 }, { "name": "bob", "uid": 1002, "gid": 100 },
  { "name": "carol", "uid": 1003, "gid": 100 } ], "administrators": [ "admin" ] })";

class NasShare : public ::testing::Test {
protected:
    // The root member is constructed before this runs, so NAS_ROOT is already set when the files
    // are written.
    void SetUp() override {
        root.Write("/etc/nas/shares.json", kShares);
        root.Write("/etc/nas/volumes.json", kVolumes);
        root.Write("/etc/nas/users.json", kUsers);
        root.Make_Dir("/volume1/Download/movies");
        root.Make_Dir("/volume2/Multimedia");
        // USB1 has no volume, so its folder lies under /share instead of a /volumeN folder.
        root.Make_Dir("/share/USB1");
    }
    // The result code goes out through rc. The buffer starts uninitialised, so it is read only on
    // success, and a failure gives an empty string.
    std::string Abs(const char* vpath, int* rc) const {
        char out[4096];
        *rc = Get_Abs_Path_From_Virtual_Path(vpath, out, sizeof out);
        return *rc == 0 ? out : "";
    }
    Temp_Nas_Root root;
};

TEST_F(NasShare, VirtualAndAbsolutePathsMapBothWays) {
    // Targets need not exist, as /Multimedia/not/yet/made shows. A name that merely contains two
    // dots, such as ..a, is an ordinary component and not a step upwards.
    struct Case {
        const char* vpath;
        const char* fixed;  // under the root
        const char* back;   // the virtual path it maps back to
    } const cases[] = {
        {"/Download/a", "/volume1/Download/a", "/Download/a"},
        {"/Download", "/volume1/Download", "/Download"},
        {"/Download/", "/volume1/Download", "/Download"},
        {"//Download//movies/x y.mkv", "/volume1/Download/movies/x y.mkv",
         "/Download/movies/x y.mkv"},
        {"/Multimedia/not/yet/made", "/volume2/Multimedia/not/yet/made",
         "/Multimedia/not/yet/made"},
        {"/USB1/photo.jpg", "/share/USB1/photo.jpg", "/USB1/photo.jpg"},
        {"/Download/..a/a..", "/volume1/Download/..a/a..", "/Download/..a/a.."},
    };
    // The way back yields a normal form and not always the input: "//Download//movies/x y.mkv"
    // returns as "/Download/movies/x y.mkv", and "/Download/" loses its trailing slash.
    for (const Case& c : cases) {
        int rc = 0;
        const std::string abs = Abs(c.vpath, &rc);
        EXPECT_EQ(rc, 0) << c.vpath;
        EXPECT_EQ(abs, root.Path(c.fixed)) << c.vpath;
        char back[4096];
        EXPECT_EQ(Physical_To_Virtual_Path(abs.c_str(), back, sizeof back), 0);
        EXPECT_STREQ(back, c.back) << c.vpath;
    }
    char back[64];
    // A path outside every share passes through unchanged and still counts as success, so a 0 here
    // does not prove that a share was found.
    EXPECT_EQ(Physical_To_Virtual_Path("/tmp/elsewhere", back, sizeof back), 0);
    EXPECT_STREQ(back, "/tmp/elsewhere");
    EXPECT_EQ(Physical_To_Virtual_Path("", back, sizeof back), -22);
    char tiny[8];
    // Eight bytes cannot hold even "/volume1/Download/a", and the call must report that instead of
    // succeeding with a cut path.
    int rc = Get_Abs_Path_From_Virtual_Path("/Download/a", tiny, sizeof tiny);
    EXPECT_EQ(rc, -75);
}

TEST_F(NasShare, RefusesPathsThatLeaveTheirShare) {
    root.Make_Dir("/etc/secret");
    root.Make_Dir("/volume1/Download/movies/inner");
    // The target and the secret folder beneath it both exist, so the refusals below cannot be
    // explained by a missing file.
    ASSERT_EQ(symlink(root.Path("/etc").c_str(), root.Path("/volume1/Download/out").c_str()), 0);
    // A relative target is resolved from the folder that holds the link: from /volume2/Multimedia,
    // ../Multimedia is that same folder, so this link stays inside its share.
    ASSERT_EQ(symlink("../Multimedia", root.Path("/volume2/Multimedia/loop").c_str()), 0);
    // This one climbs to the root and lands in Download. That is a share too, but a path that
    // begins in Multimedia may not end there, hence -13.
    ASSERT_EQ(symlink("../../volume1/Download", root.Path("/volume2/Multimedia/next").c_str()), 0);
    ASSERT_EQ(symlink("movies/inner", root.Path("/volume1/Download/in").c_str()), 0);
    // A link whose target is missing cannot be shown to stay in the share, so the link and
    // whatever is named below it give -13 and not -2.
    ASSERT_EQ(symlink("/nowhere/at/all", root.Path("/volume1/Download/dangling").c_str()), 0);
    struct Case {
        const char* vpath;
        int rc;
    } const cases[] = {
        {"/Download/../etc", -22},
        {"/Download/./a", -22},
        {"/Download/a/..", -22},
        {"Download/a", -22},
        {"", -22},
        {"/", -22},
        {"/Nope/a", -2},
        {"/Broken/a", -2},
        {"/Download/out", -13},
        {"/Download/out/secret", -13},
        {"/Download/dangling", -13},
        {"/Download/dangling/x", -13},
        {"/Download/in/file", 0},
        {"/Multimedia/loop/x", 0},
        {"/Multimedia/next/x", -13},
    };
    for (const Case& c : cases) {
        int rc = 1;
        Abs(c.vpath, &rc);
        EXPECT_EQ(rc, c.rc) << c.vpath;
    }
    char phy[4096];
    // The existing part is resolved and the rest is appended as text: "in" becomes movies/inner,
    // then /new/file follows although neither part exists.
    ASSERT_EQ(Get_Phy_Path("/Download/in/new/file", phy, sizeof phy), 0);
    // The expected side goes through canonical() because the temporary folder may itself be
    // reached through a symlink, which would make equal places compare as different strings.
    EXPECT_EQ(std::string(phy),
              std::filesystem::canonical(root.Path("/volume1/Download/movies/inner")).string() +
                  "/new/file");
}

TEST_F(NasShare, SharesVolumesAndTheirProperties) {
    EXPECT_EQ(Is_Share_Exist("Download"), 1);
    EXPECT_EQ(Is_Share_Exist("download"), 0);
    EXPECT_EQ(Is_Share_Exist("Broken"), 0);
    EXPECT_EQ(Is_Share_Exist("a/b"), 0);
    char path[4096];
    ASSERT_EQ(Get_Share_Path("Multimedia", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root.Path("/volume2/Multimedia"));
    EXPECT_EQ(Get_Share_Path("Nope", path, sizeof path), -2);
    char share[NAS_SHARE_NAME_LEN];
    ASSERT_EQ(Get_Share_Name_From_Path("/Download/a/b", share, sizeof share), 0);
    EXPECT_STREQ(share, "Download");
    EXPECT_EQ(Get_Share_Name_From_Path("/", share, sizeof share), -22);
    EXPECT_EQ(Is_Home_Shared_Folder("Home"), 1);
    EXPECT_EQ(Is_Home_Shared_Folder("Download"), 0);
    EXPECT_EQ(Is_External_Device_Share("USB1"), 1);
    EXPECT_EQ(Is_External_Device_Share("Download"), 0);
    T_SAMBA_SHARE record{};
    ASSERT_EQ(Get_Samba_Share("Home", &record), 0);
    EXPECT_EQ(record.flags, NAS_SAMBA_ON_HOME_VOLUME);
    EXPECT_EQ(record.volume, 1);
    unsigned long long total = 0, free_bytes = 0, used = 0;
    EXPECT_EQ(Get_External_Device_Usage("USB1", &total, &free_bytes), 0);
    EXPECT_GT(total, 0u);
    // Download exists but is not external, so this call treats it as absent.
    EXPECT_EQ(Get_External_Device_Usage("Download", &total, &free_bytes), -2);

    // The id is read from the path and not checked against volumes.json: /volume12 gives 12 though
    // no such volume is configured. Zero and a non-numeric suffix are refused.
    struct Volume_Case {
        const char* path;
        int id;
    } const ids[] = {{"/volume1/Download", 1},
                     {"/volume12", 12},
                     {"/volume0/x", -22},
                     {"/volumes/x", -22},
                     {"/share/USB1", -22}};
    for (const Volume_Case& c : ids)
        EXPECT_EQ(Get_Volume_Id(c.path), c.id) << c.path;
    EXPECT_EQ(Get_Volume_Id(root.Path("/volume2/Multimedia").c_str()), 2);
    EXPECT_EQ(Get_Home_Volume_Id(), 2);
    EXPECT_EQ(Is_Volume_Readonly(1), 0);
    EXPECT_EQ(Is_Volume_Readonly(3), 1);
    // The result has three states, so an unknown volume must not be tested as a plain boolean: -2
    // is true in C++ as well.
    EXPECT_EQ(Is_Volume_Readonly(4), -2);
    EXPECT_EQ(Get_Volume_Size_Information(1, &total, &used, &free_bytes), 0);
    EXPECT_EQ(Get_Volume_Size_Information(9, &total, &used, &free_bytes), -2);

    char temp[4096];
    ASSERT_EQ(Get_Temp_Folder_Of_Volume_By_Id(1, temp, sizeof temp), 0);
    EXPECT_EQ(std::string(temp), root.Path("/volume1/.@tmp"));
    struct stat st {};
    ASSERT_EQ(stat(temp, &st), 0);
    // The mask keeps the sticky bit. 01777 lets everyone create files in the folder but stops
    // users from deleting those of others.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // No id is passed here, and the folder lands on volume 2, the configured home_volume.
    ASSERT_EQ(Get_Default_Temp_Folder(temp, sizeof temp), 0);
    EXPECT_EQ(std::string(temp), root.Path("/volume2/.@tmp"));
}

TEST_F(NasShare, PermissionsComeFromTheShareThatHoldsThePath) {
    root.Make_Dir("/volume2/Multimedia/deep");
    ASSERT_EQ(symlink(root.Path("/volume1/Download").c_str(),
                      root.Path("/volume2/Multimedia/dl").c_str()),
              0);
    // Level 2 corresponds to "rw", 1 to "ro" and 0 to no access. A null user is looked up by uid
    // alone. An unknown name gets 0 even in Multimedia, where "*" grants "rw" to known users.
    struct Case {
        int uid;
        const char* user;
        const char* fixed;
        int level;
    } const cases[] = {
        {1001, "alice", "/volume1/Download/movies", 2},
        {0, "alice", "/volume1/Download/movies", 2},  // the web API passes 0 with the name
        {1002, "bob", "/volume1/Download", 1},
        {1003, "carol", "/volume1/Download", 0},
        {1003, nullptr, "/volume2/Multimedia/deep", 2},
        {1003, "carol", "/volume2/Multimedia/dl", 0},  // a link into Download is Download's
        {0, "admin", "/volume1/Download", 2},
        {1001, "alice", "/volume1/Nope", 0},
        {1001, "alice", "/etc", 0},
        {1001, "mallory", "/volume2/Multimedia", 0},
        {1001, "alice", "/volume2/Download", 0},                // not where Download lives
        {1003, "carol", "/volume2/Multimedia/dl/new/file", 0},  // through the link, not yet made
        {1003, "carol", "/volume2/Multimedia/new/../../Multimedia", -22},  // cannot be judged
    };
    for (const Case& c : cases)
        EXPECT_EQ(Get_User_All_Perm_Info_Of_File(c.uid, c.user, root.Path(c.fixed).c_str()),
                  c.level)
            << (c.user ? c.user : "(uid)") << " " << c.fixed;
}

TEST_F(NasShare, AddsShareFolders) {
    T_SHARE_OPTIONS options{};
    options.default_access = NAS_PERM_READ_WRITE;
    // The lists make bob read-only and shut out carol and dave; alice is on none and gets
    // default_access. A space after the comma is accepted, and dave, who has no user entry, does
    // not make the call fail.
    EXPECT_EQ(Add_Share_Folder("Torrents", "comment", "/volume1/Torrents", 0, "bob", nullptr,
                               "carol, dave", &options),
              0);
    EXPECT_EQ(Is_Share_Exist("Torrents"), 1);
    struct stat st {};
    ASSERT_EQ(stat(root.Path("/volume1/Torrents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    const std::string folder = root.Path("/volume1/Torrents");
    EXPECT_EQ(Get_User_All_Perm_Info_Of_File(1001, "alice", folder.c_str()), 2);
    EXPECT_EQ(Get_User_All_Perm_Info_Of_File(1002, "bob", folder.c_str()), 1);
    EXPECT_EQ(Get_User_All_Perm_Info_Of_File(1003, "carol", folder.c_str()), 0);
    EXPECT_EQ(Add_Share_Folder("Torrents", "", "/volume1/Torrents", 0, nullptr, nullptr, nullptr,
                               &options),
              -17);
    // The last folder of the path must equal the share name, so X with /volume1/Y is refused. The
    // next call passes that check and fails on the unconfigured volume 7.
    EXPECT_EQ(Add_Share_Folder("X", "", "/volume1/Y", 0, nullptr, nullptr, nullptr, &options), -22);
    EXPECT_EQ(Add_Share_Folder("X", "", "/volume7/X", 0, nullptr, nullptr, nullptr, &options), -2);
    // Name and last folder agree here, so it is the name itself that gets refused.
    EXPECT_EQ(Add_Share_Folder("..", "", "/volume1/..", 0, nullptr, nullptr, nullptr, &options),
              -22);
    // The other shares are still there.
    EXPECT_EQ(Is_Share_Exist("Download"), 1);
}

TEST_F(NasShare, ChecksFilesAndMovesFolders) {
    root.Write("/volume1/src/a.txt", "new a");
    root.Write("/volume1/src/sub/b.txt", "new b");
    root.Write("/volume1/src/sub/c.txt", "new c");
    root.Write("/volume1/dst/a.txt", "old a");
    root.Write("/volume1/dst/sub/b.txt", "old b");
    EXPECT_EQ(Check_Folder(root.Path("/volume1/src").c_str()), 1);
    EXPECT_EQ(Check_Folder(root.Path("/volume1/src/a.txt").c_str()), -20);
    EXPECT_EQ(Check_Folder(root.Path("/volume1/none").c_str()), -2);
    EXPECT_EQ(Check_File(root.Path("/volume1/src/a.txt").c_str()), 1);
    EXPECT_EQ(Check_File(root.Path("/volume1/none").c_str()), 0);

    ASSERT_EQ(Move_Recursive_Without_Overwrite(root.Path("/volume1/src").c_str(),
                                               root.Path("/volume1/dst").c_str()),
              0);
    EXPECT_EQ(root.Read("/volume1/dst/a.txt"), "old a");
    EXPECT_EQ(root.Read("/volume1/dst/sub/b.txt"), "old b");
    EXPECT_EQ(root.Read("/volume1/dst/sub/c.txt"), "new c");
    EXPECT_EQ(root.Read("/volume1/src/a.txt"), "new a");  // not moved, not lost

    // Works on what the first move left in src, so the order of the two matters. This variant
    // replaces existing files, and the emptied sub folder is gone from src afterwards.
    ASSERT_EQ(
        Move_Folder_Content(root.Path("/volume1/src").c_str(), root.Path("/volume1/dst").c_str()),
        0);
    EXPECT_EQ(root.Read("/volume1/dst/a.txt"), "new a");
    EXPECT_EQ(root.Read("/volume1/dst/sub/b.txt"), "new b");
    EXPECT_EQ(Check_File(root.Path("/volume1/src/sub").c_str()), 0);

    ASSERT_EQ(symlink(root.Path("/volume2").c_str(), root.Path("/volume1/dst/link").c_str()), 0);
    EXPECT_EQ(Remove_Folder_Tree(root.Path("/volume1/dst").c_str()), 0);
    EXPECT_EQ(Check_File(root.Path("/volume1/dst").c_str()), 0);
    EXPECT_EQ(Check_Folder(root.Path("/volume2/Multimedia").c_str()), 1);  // link not followed
    // Removing a tree that no longer exists is a success, so the call can be repeated.
    EXPECT_EQ(Remove_Folder_Tree(root.Path("/volume1/dst").c_str()), 0);
}

TEST(NasShareStrings, SplitsPathsIntoComponents) {
    char** parts = nullptr;
    int count = 0;
    // Doubled and trailing slashes produce no empty components. The array carries a null entry
    // after the last part and goes back through Release_Share_String_Array with its count.
    ASSERT_EQ(Parse_Share_String_To_Array("/Download//a/b/", &parts, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(parts[0], "Download");
    EXPECT_STREQ(parts[2], "b");
    EXPECT_EQ(parts[3], nullptr);
    Release_Share_String_Array(parts, count);
}

}  // namespace
