// The site list, the users' switches and accounts, plug-in packages and the upkeep of the
// built-in sites.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/search-site.h"
#include "tests/search/search-root.h"

namespace fs = std::filesystem;

namespace {

const char kSettings[] = "/usr/local/Vantorium/pelloran/etc/plugin/search/setting.conf";
const char kPlugins[] = "/usr/local/Vantorium/pelloran/etc/plugin/search/";

class Search_Site_Test : public testing::Test {
protected:
    Search_Root root;

    // Makes and installs a sample package: the install's result.
    int Install(const std::string& name, const std::string& version, bool account = true) {
        const std::string package = root.Path("/tmp/pkg " + name + " '" + version + "'.tvm");
        root.Make_Package(package, Search_Root::Info(name, version, account));
        return Cx_Search_Add_TVM(package.c_str());
    }
    bool Module_Exists(const std::string& name) const {
        return fs::exists(root.Path(kPlugins + name + "/module.php"));
    }
    // The site list items as "name enable custom account_support version url" lines.
    std::vector<std::string> List(const char* user, int* rc_out = nullptr) const {
        Benc_Reply reply;
        const int rc = Cx_Search_Site_List(user, nullptr, &reply.dict);
        if (rc_out != nullptr)
            *rc_out = rc;
        std::vector<std::string> lines;
        cx_benc* items = nullptr;
        if (rc != 0 || !cx_bencDictFindList(reply.dict, "items", &items))
            return lines;
        for (size_t i = 0; i < cx_bencListSize(items); ++i) {
            cx_benc* item = cx_bencListChild(items, i);
            const char* name = "";
            const char* version = "";
            const char* url = "";
            bool enable = false, custom = false, account = false;
            cx_bencDictFindStr(item, "name", &name);
            cx_bencDictFindStr(item, "version", &version);
            cx_bencDictFindStr(item, "url", &url);
            cx_bencDictFindBool(item, "enable", &enable);
            cx_bencDictFindBool(item, "custom", &custom);
            cx_bencDictFindBool(item, "account_support", &account);
            lines.push_back(std::string(name) + " " + std::to_string(enable) + " " +
                            std::to_string(custom) + " " + std::to_string(account) + " " + version +
                            " " + url);
        }
        return lines;
    }
};

TEST_F(Search_Site_Test, PackageInstallReinstallUpgradeAndDelete) {
    // No settings file yet: the install makes it. The package path holds a blank and a quote.
    ASSERT_FALSE(fs::exists(root.Path(kSettings)));
    ASSERT_EQ(0, Install("Sample", "1.0"));
    EXPECT_TRUE(Module_Exists("Sample"));
    EXPECT_EQ(std::vector<std::string>{"Sample 1 1 1 1.0 http://127.0.0.1:1/"}, List("alice"));
    // The module folder takes the users' output files but nobody's replacement of the module.
    struct stat st {};
    ASSERT_EQ(0, stat(root.Path(std::string(kPlugins) + "Sample").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(root.Path(std::string(kPlugins) + "Sample/module.php").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 022);
    EXPECT_EQ(0u, st.st_uid);

    // Equal and older versions are not installed again: the module folder stays as it is.
    root.Write(std::string(kPlugins) + "Sample/marker", "");
    EXPECT_EQ(SEARCH_ERR_NOT_NEWER, Install("Sample", "1.0"));
    EXPECT_EQ(SEARCH_ERR_NOT_NEWER, Install("Sample", "0.9"));
    EXPECT_TRUE(fs::exists(root.Path(std::string(kPlugins) + "Sample/marker")));

    // An upgrade replaces the folder and the section's values.
    ASSERT_EQ(0, Install("Sample", "1.10", false));
    EXPECT_FALSE(fs::exists(root.Path(std::string(kPlugins) + "Sample/marker")));
    EXPECT_TRUE(Module_Exists("Sample"));
    EXPECT_EQ(std::vector<std::string>{"Sample 1 1 0 1.10 http://127.0.0.1:1/"}, List("alice"));

    // Deleting takes the section, the folder and the users' entries; no temporary folder is
    // left by any of the installs.
    ASSERT_EQ(0, Cx_Search_Site_Enable("Sample", "alice", 0));
    ASSERT_NE(std::string::npos, root.Users_Text().find("Sample"));
    ASSERT_EQ(0, Cx_Search_Delete_TVM("Sample"));
    EXPECT_TRUE(List("alice").empty());
    EXPECT_FALSE(fs::exists(root.Path(std::string(kPlugins) + "Sample")));
    EXPECT_EQ(std::string::npos, root.Users_Text().find("Sample"));
    for (const auto& entry : fs::directory_iterator(root.Path("/tmp")))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("btsearch."))
            << entry.path();
}

TEST_F(Search_Site_Test, HostileOrBrokenPackagesChangeNothing) {
    ASSERT_EQ(0, Install("Sample", "1.0"));
    ASSERT_EQ(0, Cx_Search_Site_Upkeep());
    const std::string settings = root.Read(kSettings);
    struct Case {
        const char* what;
        std::string info;
        int expected;
    } cases[] = {
        {"empty name", Search_Root::Info("", "2.0"), SEARCH_ERR_BAD_NAME},
        {"dot", Search_Root::Info(".", "2.0"), SEARCH_ERR_BAD_NAME},
        {"dot dot", Search_Root::Info("..", "2.0"), SEARCH_ERR_BAD_NAME},
        {"slash", Search_Root::Info("../Sample", "2.0"), SEARCH_ERR_BAD_NAME},
        {"backslash", Search_Root::Info("a\\\\b", "2.0"), SEARCH_ERR_BAD_NAME},
        {"newline", Search_Root::Info("a\\nb", "2.0"), SEARCH_ERR_BAD_NAME},
        {"control", Search_Root::Info("a\\u0001b", "2.0"), SEARCH_ERR_BAD_NAME},
        {"brackets", Search_Root::Info("Sample]\\n[x", "2.0"), SEARCH_ERR_BAD_NAME},
        {"first built-in", Search_Root::Info(g_atSearchBuiltinSites[0].name, "9.0"),
         SEARCH_ERR_BUILTIN_NAME},
        {"long version", Search_Root::Info("Other", "1.2.3.4.5.6"), -EINVAL},
        {"lacks a key", R"({"name": "Other", "version": "1.0"})", SEARCH_ERR_INFO_LACKS_KEY},
        {"not JSON", "name = Other", SEARCH_ERR_INFO_LACKS_KEY},
    };
    for (const Case& c : cases) {
        const std::string package = root.Path("/tmp/bad.tvm");
        root.Make_Package(package, c.info);
        EXPECT_EQ(c.expected, Cx_Search_Add_TVM(package.c_str())) << c.what;
        EXPECT_EQ(settings, root.Read(kSettings)) << c.what;
        EXPECT_TRUE(Module_Exists("Sample")) << c.what;
    }
    // Not a package at all, or one without INFO.
    root.Write("/tmp/junk.tvm", "junk");
    EXPECT_EQ(-ENOENT, Cx_Search_Add_TVM(root.Path("/tmp/junk.tvm").c_str()));
    EXPECT_EQ(-ENOENT, Cx_Search_Add_TVM(root.Path("/tmp/missing.tvm").c_str()));
    // A package holding a link is refused before the old module is touched.
    const std::string work = root.Path("/tmp/linkpkg");
    fs::create_directories(work);
    root.Write("/tmp/linkpkg/INFO", Search_Root::Info("Sample", "3.0"));
    fs::create_symlink("/etc/passwd", work + "/module.php");
    const std::string package = root.Path("/tmp/link.tvm");
    const char* argv[] = {"/bin/tar",      "-C",   work.c_str(), "-czf",
                          package.c_str(), "INFO", "module.php", nullptr};
    ASSERT_EQ(0, Nas_Run_Program(argv, nullptr, 0));
    EXPECT_EQ(-EINVAL, Cx_Search_Add_TVM(package.c_str()));
    EXPECT_EQ(settings, root.Read(kSettings));
    EXPECT_TRUE(Module_Exists("Sample"));
    // A section without a version cannot be told older or newer.
    root.Write(kSettings, settings + "[Other]\nUrl = http://x/\nCustom = Yes\n");
    EXPECT_EQ(SEARCH_ERR_NO_VERSION, Install("Other", "1.0"));
}

TEST_F(Search_Site_Test, SiteListAndSwitches) {
    root.Write(kSettings,
               "[Shown]\nUrl = http://a/\nVersion = 2\nCustom = Yes\nAccountSupport = Yes\n"
               "[NoVersion]\nUrl = http://b/\n"
               "[NoUrl]\nVersion = 1\n"
               "[Builtin]\nEnable = Yes\nUrl = http://c/\nVersion = 1.0\n");
    // A user without "SearchSite" sees every listed site enabled.
    const std::vector<std::string> all = {"Shown 1 1 1 2 http://a/", "Builtin 1 0 0 1.0 http://c/"};
    EXPECT_EQ(all, List("alice"));
    ASSERT_EQ(0, Cx_Search_Site_Enable("Builtin", "alice", 0));
    EXPECT_EQ((std::vector<std::string>{"Shown 1 1 1 2 http://a/", "Builtin 0 0 0 1.0 http://c/"}),
              List("alice"));
    EXPECT_EQ(all, List("bob"));
    ASSERT_EQ(0, Cx_Search_Site_Enable("Builtin", "alice", 1));
    EXPECT_EQ(all, List("alice"));
    // Users without an entry in the per-user file.
    int rc = 0;
    List("carol", &rc);
    EXPECT_EQ(SEARCH_ERR_NO_USER, rc);
    EXPECT_EQ(SEARCH_ERR_NO_USER, Cx_Search_Site_Enable("Shown", "carol", 0));
    EXPECT_EQ(-EINVAL, Cx_Search_Site_Enable("../x", "alice", 0));
    // Other keys of the users' entries survive the switches.
    EXPECT_NE(std::string::npos, root.Users_Text().find("\"download-dir\""));
}

TEST_F(Search_Site_Test, AccountsRoundTripWithEncipheredPasswords) {
    char* account = nullptr;
    ASSERT_EQ(0, Cx_Search_Get_Account("Sample", "alice", &account));
    EXPECT_STREQ("", account);
    free(account);
    account = nullptr;
    EXPECT_EQ(SEARCH_ERR_NO_USER, Cx_Search_Get_Account("Sample", "carol", &account));
    EXPECT_EQ(nullptr, account);

    // The file was readable by everyone; once it holds a password only its owner reads it.
    const std::string users_file = root.Path("/usr/local/Vantorium/pelloran/etc/tvk_user.json");
    ASSERT_EQ(0, chmod(users_file.c_str(), 0644));
    const char password[] = "pa'ss $(x)";
    ASSERT_EQ(0, Cx_Search_Set_Account("Sample", "alice", "me", password));
    struct stat st {};
    ASSERT_EQ(0, stat(users_file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, Cx_Search_Get_Account("Sample", "alice", &account));
    EXPECT_STREQ("me", account);
    free(account);
    json_object* users = nullptr;
    ASSERT_EQ(0, Search_Load_Users(&users));
    const char* stored = nullptr;
    ASSERT_TRUE(Json_Dict_Find_Str(Search_User_Site(users, "alice", "Sample"), "Passwd", &stored));
    EXPECT_EQ(nullptr, strstr(stored, "pa'ss"));
    char* plain = nullptr;
    ASSERT_EQ(0, Decrypt_Str(stored, G_SZ_KEY, &plain));
    EXPECT_STREQ(password, plain);
    free(plain);
    Json_Free(users);
    // A new account name alone keeps the password; bob's entry is his own.
    ASSERT_EQ(0, Cx_Search_Set_Account("Sample", "alice", "me2", nullptr));
    ASSERT_EQ(0, Search_Load_Users(&users));
    ASSERT_TRUE(Json_Dict_Find_Str(Search_User_Site(users, "alice", "Sample"), "Passwd", &stored));
    EXPECT_EQ(nullptr, Search_User_Site(users, "bob", "Sample"));
    Json_Free(users);
    EXPECT_EQ(SEARCH_ERR_NO_USER, Cx_Search_Set_Account("Sample", "carol", "me", "x"));
}

TEST_F(Search_Site_Test, VerifyRunsTheModuleAsTheUser) {
    ASSERT_EQ(0, Install("Sample", "1.0"));
    ASSERT_EQ(0, Install("NoAccounts", "1.0", false));
    // The password reaches the module as it is: no shell reads it.
    EXPECT_EQ(0, Cx_Search_Test_Account("Sample", "good", "pa'ss $(x)", "alice", 1001));
    EXPECT_EQ(1, Cx_Search_Test_Account("Sample", "good", "wrong", "alice", 1001));
    EXPECT_EQ("verify|good|pa'ss $(x)|1001\nverify|good|wrong|1001\n", root.Module_Log());
    EXPECT_EQ(SEARCH_ERR_NO_ACCOUNT,
              Cx_Search_Test_Account("NoAccounts", "good", "x", "alice", 1001));
    EXPECT_EQ(-ENOENT, Cx_Search_Test_Account("Missing", "good", "x", "alice", 1001));
    EXPECT_EQ(-EINVAL, Cx_Search_Test_Account("..", "good", "x", "alice", 1001));
}

TEST_F(Search_Site_Test, UpkeepKeepsInstalledAndBuiltInSites) {
    // A missing settings file is made with the three built-in sites.
    ASSERT_EQ(0, Cx_Search_Site_Upkeep());
    const std::string b1 = g_atSearchBuiltinSites[0].name;
    const std::string b2 = g_atSearchBuiltinSites[1].name;
    const std::string b3 = g_atSearchBuiltinSites[2].name;
    EXPECT_EQ((std::vector<std::string>{b3, b2, b1}), root.Sections());
    // One custom site, one neither custom nor built in, a built-in switched off.
    root.Write(kSettings,
               "[Mine]\nCustom = Yes\nUrl = http://m/\nVersion = 1\n"
               "[Stray]\nUrl = http://s/\nVersion = 1\n"
               "[" +
                   b2 +
                   "]\nEnable = No\nUrl = http://local/\nVersion = 1.0\n"
                   "[Yours]\nCustom = TRUE\nUrl = http://y/\nVersion = 1\n");
    ASSERT_EQ(0, Cx_Search_Site_Upkeep());
    EXPECT_EQ((std::vector<std::string>{b3, b2, b1, "Yours", "Mine"}), root.Sections());
    T_SECT_NODE* list = nullptr;
    ASSERT_EQ(0, Read_Conf_File(root.Path(kSettings).c_str(), &list));
    char value[128];
    ASSERT_EQ(0, Get_Sect_String_Value(list, b2.c_str(), "Url", value, sizeof value));
    EXPECT_STREQ("http://local/", value);
    int enable = 1;
    ASSERT_EQ(0, Get_Sect_Boolean_Value(list, b2.c_str(), "Enable", &enable));
    EXPECT_EQ(0, enable);
    ASSERT_EQ(0, Get_Sect_String_Value(list, b1.c_str(), "Url", value, sizeof value));
    EXPECT_STREQ(g_atSearchBuiltinSites[0].url, value);
    Release_Sect_List(list);
}

TEST_F(Search_Site_Test, DeletesTakeOnlyTheirKind) {
    ASSERT_EQ(0, Install("Sample", "1.0"));
    ASSERT_EQ(0, Cx_Search_Site_Upkeep());
    const std::string b1 = g_atSearchBuiltinSites[0].name;
    ASSERT_EQ(0, Cx_Search_Site_Enable(b1.c_str(), "bob", 0));
    const std::string before = root.Read(kSettings);
    EXPECT_EQ(SEARCH_ERR_NOT_THAT_KIND, Cx_Search_Delete_TVM(b1.c_str()));
    EXPECT_EQ(SEARCH_ERR_NOT_THAT_KIND, Cx_Search_Delete_Default_Site("Sample"));
    EXPECT_EQ(before, root.Read(kSettings));
    EXPECT_TRUE(Module_Exists("Sample"));
    EXPECT_EQ(-EINVAL, Cx_Search_Delete_TVM(nullptr));
    EXPECT_EQ(-EINVAL, Cx_Search_Delete_TVM(".."));
    EXPECT_EQ(-ENOENT, Cx_Search_Delete_TVM("Missing"));
    // A built-in site without a "Custom" key counts as built in.
    ASSERT_EQ(0, Cx_Search_Delete_Default_Site(b1.c_str()));
    const std::vector<std::string> sections = root.Sections();
    EXPECT_EQ(sections.end(), std::find(sections.begin(), sections.end(), b1));
    EXPECT_EQ(std::string::npos, root.Users_Text().find(b1));
    EXPECT_TRUE(Module_Exists("Sample"));
}

}  // namespace
