/*
 * Edits two stores by loading them whole, changing them in memory and writing them back: the
 * settings file, with one section a site, and the JSON file with each user's switch and account
 * per site. Writers hold the lock of the store they change from before the load until after the
 * save; listing, reading an account and testing one take no lock. Installing a package unpacks it
 * to a temporary folder, checks it, updates the section in memory, swaps the module folder and
 * writes the settings last. Deleting needs both locks and takes the users' one first. Upkeep
 * rebuilds the settings from the packaged and built-in sites.
 */
#include "task-library/search-site.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "nas/owner.h"
#include "task-library/user-exec.h"
#include "task-library/user-settings.h"

// Passwords already stored under "Passwd" were enciphered with this value, so a new key would no
// longer match them.
const char G_SZ_KEY[] = "w83n.57e/6hq1";

// The order matters: Install_Section treats entry 0 differently from the other two, and the upkeep
// adds the sites in this sequence.
const T_SEARCH_BUILTIN_SITE g_atSearchBuiltinSites[SEARCH_BUILTIN_SITE_COUNT] = {
    {SEARCH_SITE_BUILTIN_RSS_1, "https://torvane.example/rss/search/", "rss", 0, nullptr},
    {SEARCH_SITE_BUILTIN_RSS_2, "https://seedmark.example/rss/?q=%s", "rss", 1, nullptr},
    {SEARCH_SITE_BUILTIN_MODULE, "https://brackenhub.example/", "other", 0,
     "/usr/local/Vantorium/pelloran/bin/brackenhub.php"},
};

namespace {

constexpr int kPathLen = 4096;
// Group for an account test when the user's own group cannot be looked up.
constexpr gid_t kEveryoneGid = 100;
// Bounds how much of a package's INFO is read into memory.
constexpr size_t kInfoMax = 64 * 1024;
// Each of these must be present in INFO as a string, though only name, version and site are kept;
// "accountsupport" is optional and so is not listed.
const char* const kInfoTexts[] = {"name", "displayname", "description", "version",
                                  "site", "module",      "type",        "class"};

// Removes a folder tree for a scope.
class Temp_Folder {
public:
    // Stays empty until the folder exists, so an early return before that removes nothing.
    std::string path;
    ~Temp_Folder() {
        if (!path.empty())
            Remove_Folder_Tree(path.c_str());
    }
};

std::string Setting_File() {
    return Nas_Path(SEARCH_SETTING_FILE);
}

// The site name becomes a path component as it is, so callers must have passed it through
// Search_Site_Name_Ok first.
std::string Module_Folder(const char* site) {
    return Nas_Path(SEARCH_PLUGIN_DIR) + "/" + site;
}

// Reads the settings file; a missing one reads as empty when missing_ok.
int Read_Settings(Sect_Ptr& list, bool missing_ok) {
    T_SECT_NODE* read = nullptr;
    Set_Pair_Format(0);
    int rc = Read_Conf_File(Setting_File().c_str(), &read);
    if (rc == -ENOENT && missing_ok) {
        // As a read of an empty file: one node for the (no) lines before the first section.
        read = static_cast<T_SECT_NODE*>(calloc(1, sizeof(T_SECT_NODE)));
        rc = read != nullptr ? 0 : -ENOMEM;
    }
    // Taken over before rc is looked at, so whatever a failed read left behind is freed with the
    // list.
    list.reset(read);
    return rc;
}

int Write_Settings(const T_SECT_NODE* list) {
    // The settings file lies inside the plug-in folder, so on a fresh system the folder has to
    // exist before the file can be made.
    Nas_Make_Folders(Nas_Path(SEARCH_PLUGIN_DIR).c_str(), 0755);
    const int rc = Update_Conf_File(Setting_File().c_str(), list);
    // A positive result counts as success; callers see just 0 or a negative error.
    return rc > 0 ? 0 : rc;
}

// The file holds the users' site passwords: only its owner reads it (its other writers carry
// the mode over).
int Save_Users(json_object* users) {
    return Json_To_File_Mode(Nas_Path(DEREV_USER_SETTING_FILE).c_str(), users, 0600);
}

// The user's "SearchSite" entry for the site, made when missing; NULL for an unknown user.
json_object* User_Site_Made(json_object* users, const char* user, const char* site) {
    json_object* entry = nullptr;
    if (!Json_Dict_Find_Dict(users, user, &entry))
        return nullptr;
    json_object* sites = nullptr;
    if (!Json_Dict_Find_Dict(entry, "SearchSite", &sites)) {
        sites = Json_Dict_Init();
        if (sites == nullptr || Json_Dict_Add_Dict(entry, "SearchSite", sites) != 0)
            return nullptr;
    }
    json_object* one = nullptr;
    if (!Json_Dict_Find_Dict(sites, site, &one)) {
        one = Json_Dict_Init();
        if (one == nullptr || Json_Dict_Add_Dict(sites, site, one) != 0)
            return nullptr;
    }
    return one;
}

// Changes the user's entry for the site under the per-user file's lock.
template <typename Change>
int Change_User_Site(const char* site, const char* user, Change change) {
    if (site == nullptr || user == nullptr || !Search_Site_Name_Ok(site))
        return -EINVAL;
    // Held from before the load until after the save, so that two writers cannot both start from
    // the same content and lose one change.
    File_Lock_Guard lock;
    if (lock.Take(DEREV_USER_SETTING_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    json_object* loaded = nullptr;
    const int rc = Search_Load_Users(&loaded);
    Json_Ptr users(loaded);
    if (rc != 0)
        return rc;
    json_object* entry = nullptr;
    // Looked up here as well as in User_Site_Made, so that a null from there can only mean that
    // memory ran out.
    if (!Json_Dict_Find_Dict(users.get(), user, &entry))
        return SEARCH_ERR_NO_USER;
    json_object* one = User_Site_Made(users.get(), user, site);
    if (one == nullptr)
        return -ENOMEM;
    const int changed = change(one);
    return changed != 0 ? changed : Save_Users(users.get());
}

// A missing or unreadable key counts as false, so a section without "Custom" is treated as
// built-in.
bool Flag_Of(const T_SECT_NODE* section, const char* key) {
    int value = 0;
    return Get_Pair_Boolean_Value(section->pairs, key, &value) == 0 && value != 0;
}

std::string Text_Of(const T_SECT_NODE* section, const char* key) {
    const T_PAIR_NODE* pair = Search_Pair_Node(section->pairs, key);
    return pair != nullptr && pair->value != nullptr ? pair->value : "";
}

// Every entry below folder is a plain folder or file (no links, devices or pipes), and none
// is writable by others than the owner, so that a module can be replaced only by a package.
bool Only_Plain_Entries(const std::string& folder, int depth) {
    // The top folder is depth 0, so folders nested up to 32 levels below it pass and a deeper one
    // fails the package. This bounds the recursion and the directories held open at once, one a
    // level.
    if (depth > 32)
        return false;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    for (dirent* e; ok && (e = readdir(dir)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = folder + "/" + e->d_name;
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link and report its target as a
        // plain file.
        if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            ok = false;
            break;
        }
        // The mask drops write permission for group and others and the set-id bits: 0666 becomes
        // 0644 and 04777 becomes 0755. It runs before the descent, on folders too.
        if (chmod(path.c_str(), st.st_mode & 07755 & ~(S_ISUID | S_ISGID)) != 0)
            ok = false;
        else if (S_ISDIR(st.st_mode))
            ok = Only_Plain_Entries(path, depth + 1);
    }
    closedir(dir);
    return ok;
}

// Unpacks the package into folder by argument vector, so its path is never read by a shell;
// the files belong to the installer, not to whoever made the archive.
int Unpack(const char* package, const std::string& folder) {
    std::string path = package;
    // A relative name is joined to the current directory: "site.tgz" in /tmp becomes
    // "/tmp/site.tgz". An absolute name also cannot begin with "-" and be taken for an option.
    if (path[0] != '/') {
        char cwd[kPathLen];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return -errno;
        path = std::string(cwd) + "/" + path;
    }
    const char* argv[] = {"/bin/tar",
                          "--no-same-owner",
                          "--no-same-permissions",
                          "-C",
                          folder.c_str(),
                          "-zxf",
                          path.c_str(),
                          nullptr};
    const int status = Nas_Run_Program(argv, nullptr, 0);
    // Whatever made tar fail, the caller sees the same error as for a package without INFO.
    return status == 0 ? 0 : -ENOENT;
}

// Loads and reads the unpacked INFO file.
int Read_Info_File(const std::string& folder, T_SEARCH_PACKAGE_INFO* info) {
    const std::string path = folder + "/INFO";
    struct stat st {};
    std::string text;
    // INFO is read before Only_Plain_Entries has run, so the check for a regular file is made here
    // too: a link named INFO is refused, not followed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        Nas_Read_File(path.c_str(), kInfoMax, text) != 0)
        return -ENOENT;
    return Search_Read_Package_Info(text.c_str(), info);
}

// Step of an install once the package is unpacked and read, under the settings lock.
int Install_Section(T_SECT_NODE* list, const T_SEARCH_PACKAGE_INFO& info) {
    T_SECT_NODE* section = Search_Sect_Node(list, info.name);
    if (section != nullptr) {
        // Applies while that built-in has a section. A package named as one of the other built-ins
        // goes on to the version check, and against the upkeep's "1.0" it must be newer than that.
        if (strcmp(info.name, g_atSearchBuiltinSites[0].name) == 0)
            return SEARCH_ERR_BUILTIN_NAME;
        const T_PAIR_NODE* version = Search_Pair_Node(section->pairs, "Version");
        if (version == nullptr || version->value == nullptr)
            return SEARCH_ERR_NO_VERSION;
        // strverscmp compares runs of digits as numbers: installed "1.9" against package "1.10" is
        // negative and goes on, where a plain text comparison would refuse it. Equal versions give
        // 0 and are refused.
        if (strverscmp(version->value, info.version) >= 0)
            return SEARCH_ERR_NOT_NEWER;
    }
    int rc = Set_Sect_Boolean_Value(list, info.name, "Enable", 1);
    // "Custom" is what later tells a packaged site from a built-in one, both for deleting and for
    // the upkeep.
    if (rc == 0)
        rc = Set_Sect_Boolean_Value(list, info.name, "Custom", 1);
    if (rc == 0)
        rc = Set_Sect_Boolean_Value(list, info.name, "AccountSupport", info.account_support);
    if (rc == 0)
        rc = Set_Sect_String_Value(list, info.name, "Version", info.version);
    if (rc == 0)
        rc = Set_Sect_String_Value(list, info.name, "Url", info.site);
    return rc;
}

// The old module is removed whole before the new one moves in, so files that the new version no
// longer has do not stay behind.
int Replace_Module_Folder(const char* name, const std::string& unpacked) {
    const std::string folder = Module_Folder(name);
    int rc = Remove_Folder_Tree(folder.c_str());
    if (rc != 0)
        return rc;
    Nas_Make_Folders(Nas_Path(SEARCH_PLUGIN_DIR).c_str(), 0755);
    // mkdir's mode is cut down by the process umask, so the chmod below is what really sets the
    // final mode.
    if (mkdir(folder.c_str(), 0777) != 0)
        return -errno;
    // Modules write their results here as the searching user; the sticky bit keeps each user
    // from replacing what the package or another user put there.
    if (chmod(folder.c_str(), 01777) != 0)
        return -errno;
    return Move_Folder_Content(unpacked.c_str(), folder.c_str());
}

// Removes the site's entry from every user's "SearchSite" object, under the per-user lock
// the caller holds.
int Forget_Site_For_All_Users(const char* site) {
    json_object* loaded = nullptr;
    int rc = Search_Load_Users(&loaded);
    // Owns the tree before rc is tested, so the early return frees it as well.
    Json_Ptr users(loaded);
    if (rc != 0)
        return rc;
    bool changed = false;
    json_object_object_foreach(users.get(), user, entry) {
        (void)user;
        json_object* sites = nullptr;
        // The removal is from the inner "SearchSite" object and not from the one being iterated,
        // so the loop stays valid. Users without an entry for the site are passed over, and if
        // nobody had one the file is not rewritten.
        if (Json_Is_Dict(entry) && Json_Dict_Find_Dict(entry, "SearchSite", &sites) &&
            Json_Dict_Remove(sites, site) == 0)
            changed = true;
    }
    return changed ? Save_Users(users.get()) : 0;
}

// Removes a site of one kind: installed (custom) or built-in.
int Delete_Site(const char* site, bool custom) {
    if (site == nullptr || !Search_Site_Name_Ok(site))
        return -EINVAL;
    // Both locks are held before anything is read. The other writers here take just one of them,
    // so this order cannot deadlock with them; new code that needs both must take them in the same
    // order.
    File_Lock_Guard users_lock;
    if (users_lock.Take(DEREV_USER_SETTING_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    File_Lock_Guard settings_lock;
    if (settings_lock.Take(SEARCH_SETTING_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Sect_Ptr list;
    int rc = Read_Settings(list, false);
    if (rc != 0)
        return rc;
    int is_custom = 0;
    rc = Get_Sect_Boolean_Value(list.get(), site, "Custom", &is_custom);
    // The section exists but has no "Custom" key, which means built-in. For "Torvane" as the
    // upkeep writes it, a built-in delete goes on with is_custom 0, while a package delete ends
    // with -1.
    if (rc == NAS_CONF_NO_KEY) {
        is_custom = 0;
        rc = custom ? SEARCH_ERR_NOT_THAT_KIND : 0;
    }
    if (rc != 0)
        return rc;
    if ((is_custom != 0) != custom)
        return SEARCH_ERR_NOT_THAT_KIND;
    // Removing the first section changes the head, so the list leaves its owner for the call and
    // the new head is given back.
    T_SECT_NODE* head = list.release();
    Remove_Sect_Node(&head, site);
    list.reset(head);
    if (custom) {
        // Done before the settings are written: if the folder cannot be removed, the section stays
        // in the file and the delete can be tried again.
        rc = Remove_Folder_Tree(Module_Folder(site).c_str());
        if (rc != 0)
            return rc;
    }
    rc = Write_Settings(list.get());
    if (rc != 0)
        return rc;
    // The settings are finished; the users' lock stays held for the rewrite of the per-user file.
    settings_lock.Release();
    return Forget_Site_For_All_Users(site);
}

}  // namespace

int Search_Site_Name_Ok(const char* name) {
    if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strlen(name) > SEARCH_NAME_MAX)
        return 0;
    // Bytes are read as unsigned so that UTF-8 names pass: as a signed char, 0xC3 would be -61 and
    // fail the control character test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f || *p == '/' || *p == '\\' || *p == '[' || *p == ']')
            return 0;
    return 1;
}

int Search_Read_Package_Info(const char* text, T_SEARCH_PACKAGE_INFO* info) {
    if (text == nullptr || info == nullptr)
        return -EINVAL;
    *info = T_SEARCH_PACKAGE_INFO{};
    json_object* parsed = nullptr;
    if (Json_From_String(text, &parsed) != 0)
        return SEARCH_ERR_INFO_LACKS_KEY;
    Json_Ptr doc(parsed);
    if (!Json_Is_Dict(doc.get()))
        return SEARCH_ERR_INFO_LACKS_KEY;
    // After this loop the three lookups below cannot fail, which is why their results are not
    // tested.
    for (const char* key : kInfoTexts) {
        const char* value = nullptr;
        if (!Json_Dict_Find_Str(doc.get(), key, &value))
            return SEARCH_ERR_INFO_LACKS_KEY;
    }
    const char* name = nullptr;
    const char* version = nullptr;
    const char* site = nullptr;
    Json_Dict_Find_Str(doc.get(), "name", &name);
    Json_Dict_Find_Str(doc.get(), "version", &version);
    Json_Dict_Find_Str(doc.get(), "site", &site);
    if (!Search_Site_Name_Ok(name))
        return SEARCH_ERR_BAD_NAME;
    // Both go into the settings file as values of one line.
    if (strlen(version) > SEARCH_VERSION_MAX || strlen(site) > SEARCH_URL_MAX ||
        strpbrk(version, "\r\n") != nullptr || strpbrk(site, "\r\n") != nullptr)
        return -EINVAL;
    // The limits checked above are one less than the array sizes, so none of these copies is cut:
    // a version has at most 9 characters in 10 bytes, and "2.10.12345" with its 10 was already
    // refused.
    snprintf(info->name, sizeof info->name, "%s", name);
    snprintf(info->version, sizeof info->version, "%s", version);
    snprintf(info->site, sizeof info->site, "%s", site);
    int flag = 0;
    // An absent "accountsupport" gives 0, the same as false.
    info->account_support = Json_Dict_Find_Bool(doc.get(), "accountsupport", &flag) && flag;
    return 0;
}

// The caller owns *users. A missing file yields an empty dict, so later lookups report an unknown
// user and not a file error.
int Search_Load_Users(json_object** users) {
    if (users == nullptr)
        return -EINVAL;
    *users = nullptr;
    const int rc = Json_From_File(Nas_Path(DEREV_USER_SETTING_FILE).c_str(), users);
    if (rc == -ENOENT) {
        *users = Json_Dict_Init();
        return *users != nullptr ? 0 : -ENOMEM;
    }
    // Valid JSON of another type, such as an array, is refused here so that callers can use the
    // result as a dict without checking.
    if (rc == 0 && !Json_Is_Dict(*users)) {
        Json_Free(*users);
        *users = nullptr;
        return SEARCH_ERR_INFO_LACKS_KEY;
    }
    return rc;
}

// Unlike User_Site_Made, creates nothing; the result is borrowed from users and must not be freed
// or outlive it.
json_object* Search_User_Site(json_object* users, const char* user, const char* site) {
    json_object* entry = nullptr;
    json_object* sites = nullptr;
    json_object* one = nullptr;
    if (users == nullptr || user == nullptr || site == nullptr ||
        !Json_Dict_Find_Dict(users, user, &entry) ||
        !Json_Dict_Find_Dict(entry, "SearchSite", &sites) ||
        !Json_Dict_Find_Dict(sites, site, &one))
        return nullptr;
    return one;
}

int Cx_Search_Site_List(const char* user, _T_BT_ENGINE_SETTING_**, cx_benc** out) {
    if (user == nullptr || out == nullptr)
        return -EINVAL;
    Sect_Ptr list;
    int rc = Read_Settings(list, false);
    if (rc != 0)
        return rc;
    json_object* loaded = nullptr;
    rc = Search_Load_Users(&loaded);
    Json_Ptr users(loaded);
    json_object* entry = nullptr;
    // A per-user file that cannot be loaded is answered like an unknown user.
    if (rc != 0 || !Json_Dict_Find_Dict(users.get(), user, &entry))
        return SEARCH_ERR_NO_USER;
    auto* dict = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
    if (dict == nullptr)
        return -ENOMEM;
    cx_bencInitDict(dict, 2);
    cx_benc* items = cx_bencDictAddList(dict, "items", 0);
    for (const T_SECT_NODE* s = list.get(); s != nullptr; s = s->next) {
        // Skips sections that are not complete sites, among them a nameless node for lines before
        // the first section. Both an install and the upkeep write "Url" and "Version".
        if (s->name == nullptr || Search_Pair_Node(s->pairs, "Url") == nullptr ||
            Search_Pair_Node(s->pairs, "Version") == nullptr)
            continue;
        // A site is on until the user has switched it off: no entry, or an entry with just an
        // account, reads as enabled.
        int enable = 1;
        json_object* mine = Search_User_Site(users.get(), user, s->name);
        if (mine != nullptr && !Json_Dict_Find_Bool(mine, "enable", &enable))
            enable = 1;
        cx_benc* item = cx_bencListAddDict(items, 6);
        cx_bencDictAddBool(item, "enable", enable != 0);
        cx_bencDictAddStr(item, "name", s->name);
        cx_bencDictAddStr(item, "url", Text_Of(s, "Url").c_str());
        cx_bencDictAddStr(item, "version", Text_Of(s, "Version").c_str());
        cx_bencDictAddBool(item, "custom", Flag_Of(s, "Custom"));
        cx_bencDictAddBool(item, "account_support", Flag_Of(s, "AccountSupport"));
    }
    cx_bencDictAddBool(dict, "success", true);
    *out = dict;
    return 0;
}

int Cx_Search_Site_Enable(const char* site, const char* user, int enable) {
    return Change_User_Site(site, user, [enable](json_object* one) {
        return Json_Dict_Add_Bool(one, "enable", enable != 0);
    });
}

int Cx_Search_Get_Account(const char* site, const char* user, char** account) {
    if (site == nullptr || user == nullptr || account == nullptr)
        return -EINVAL;
    json_object* loaded = nullptr;
    const int rc = Search_Load_Users(&loaded);
    Json_Ptr users(loaded);
    json_object* entry = nullptr;
    if (rc != 0 || !Json_Dict_Find_Dict(users.get(), user, &entry))
        return SEARCH_ERR_NO_USER;
    const char* name = "";
    json_object* mine = Search_User_Site(users.get(), user, site);
    // The name found belongs to the users tree, which is freed on return, so the caller gets a
    // copy of its own.
    if (mine != nullptr)
        Json_Dict_Find_Str(mine, "Account", &name);
    *account = strdup(name);
    return *account != nullptr ? 0 : -ENOMEM;
}

int Cx_Search_Set_Account(const char* site, const char* user, const char* account,
                          const char* password) {
    if (account == nullptr)
        return -EINVAL;
    char* cipher = nullptr;
    // A null password changes the account name and leaves a stored password as it was. Enciphering
    // comes before the lock is taken, so a cipher error ends the call with the file untouched.
    if (password != nullptr) {
        const int rc = Encrypt_Str(password, G_SZ_KEY, &cipher);
        if (rc != 0)
            return rc;
    }
    // Owns the cipher text until after Change_User_Site has returned, since the lambda holds just
    // the bare pointer.
    Text_Ptr owned(cipher);
    return Change_User_Site(site, user, [account, cipher](json_object* one) {
        int rc = Json_Dict_Add_Str(one, "Account", account);
        if (rc == 0 && cipher != nullptr)
            rc = Json_Dict_Add_Str(one, "Passwd", cipher);
        return rc;
    });
}

int Cx_Search_Test_Account(const char* site, const char* account, const char* password,
                           const char* user, int uid) {
    if (site == nullptr || account == nullptr || password == nullptr || user == nullptr ||
        uid < 0 || !Search_Site_Name_Ok(site))
        return -EINVAL;
    Sect_Ptr list;
    int rc = Read_Settings(list, false);
    if (rc != 0)
        return rc;
    int support = 0;
    rc = Get_Sect_Boolean_Value(list.get(), site, "AccountSupport", &support);
    // An unknown site keeps its own error; any other failure to read the flag, such as a missing
    // key, counts as taking no account.
    if (rc == -ENOENT)
        return rc;
    if (rc != 0 || support == 0)
        return SEARCH_ERR_NO_ACCOUNT;
    T_NAS_USER who{};
    const gid_t gid =
        Nas_Get_User_By_Name(user, &who) == 0 ? static_cast<gid_t>(who.gid) : kEveryoneGid;
    // These strings must outlive the run, because argv points into them.
    const std::string php = Nas_Path(SEARCH_PHP);
    const std::string script = Nas_Path(SEARCH_SCRIPT);
    const std::string folder = Module_Folder(site);
    const char* argv[] = {php.c_str(), script.c_str(), "verify", folder.c_str(),
                          account,     password,       nullptr};
    const T_USER_EXEC run{argv, "/", static_cast<uid_t>(uid), gid, -1, 022};
    pid_t pid = 0;
    rc = User_Exec_Start(&run, &pid);
    if (rc != 0)
        return rc;
    int status = 0;
    rc = User_Exec_Wait(pid, &status);
    // A failed wait is returned as its error; otherwise the result is the exit code of the script.
    return rc != 0 ? rc : User_Exec_Exit_Code(status);
}

int Cx_Search_Add_TVM(const char* package) {
    if (package == nullptr || *package == '\0')
        return -EINVAL;
    File_Lock_Guard lock;
    if (lock.Take(SEARCH_SETTING_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Sect_Ptr list;
    // No settings file yet (the service daemon has not run): the install makes it.
    int rc = Read_Settings(list, true);
    if (rc != 0)
        return rc;
    char base[kPathLen];
    rc = Get_Default_Temp_Folder(base, sizeof base);
    if (rc != 0)
        return rc;
    // Declared after the lock, so it is destroyed first: the leftovers are removed before another
    // install can begin.
    Temp_Folder unpacked;
    std::string tmpl = std::string(base) + "/btsearch.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return SEARCH_ERR_NO_TEMP;
    // mkdtemp fills in the X's within tmpl, so the name is taken over only after it has succeeded.
    unpacked.path = tmpl;
    rc = Unpack(package, unpacked.path);
    if (rc != 0)
        return rc;
    T_SEARCH_PACKAGE_INFO info{};
    rc = Read_Info_File(unpacked.path, &info);
    if (rc != 0)
        return rc;
    // Must come before the folder swap, since what passes here is moved into the plug-in folder as
    // it is.
    if (!Only_Plain_Entries(unpacked.path, 0))
        return -EINVAL;
    rc = Install_Section(list.get(), info);
    if (rc != 0)
        return rc;
    rc = Replace_Module_Folder(info.name, unpacked.path);
    if (rc != 0)
        return rc;
    return Write_Settings(list.get());
}

int Cx_Search_Delete_TVM(const char* site) {
    return Delete_Site(site, true);
}

// The removal lasts until the next upkeep, which finds the section missing and adds it again with
// its default values.
int Cx_Search_Delete_Default_Site(const char* site) {
    return Delete_Site(site, false);
}

int Cx_Search_Site_Upkeep(void) {
    File_Lock_Guard lock;
    if (lock.Take(SEARCH_SETTING_FILE, SEARCH_LOCK_WAIT_MS) != 0)
        return SEARCH_ERR_LOCK;
    Sect_Ptr old_list;
    const int rc = Read_Settings(old_list, true);
    if (rc != 0)
        return rc;
    // Each kept or added section goes in front of those before it.
    T_SECT_NODE* head = nullptr;
    // A null section means that memory ran out. With custom sections A and B and an unmarked
    // section X in the old file, the new order is built-in 3, 2, 1, then B, A; X is dropped.
    auto push = [&head](T_SECT_NODE* section) {
        if (section == nullptr)
            return false;
        section->next = head;
        head = section;
        return true;
    };
    bool ok = true;
    for (const T_SECT_NODE* s = old_list.get(); ok && s != nullptr; s = s->next) {
        if (s->name == nullptr || !Flag_Of(s, "Custom"))
            continue;
        T_SECT_NODE* copy = Create_Sect_Node(s->name);
        if ((ok = push(copy)))
            copy->pairs = Clone_Pair_List(s->pairs);
    }
    for (const T_SEARCH_BUILTIN_SITE& site : g_atSearchBuiltinSites) {
        if (!ok)
            break;
        T_SECT_NODE* kept = Search_Sect_Node(old_list.get(), site.name);
        if (kept != nullptr && Flag_Of(kept, "Custom"))
            continue;  // installed from a package under that name: kept above
        T_SECT_NODE* copy = Create_Sect_Node(site.name);
        if (!(ok = push(copy)))
            break;
        // An existing section keeps its pairs, so a changed "Url" or "Enable" survives the upkeep;
        // the defaults below are for a missing section.
        if (kept != nullptr) {
            copy->pairs = Clone_Pair_List(kept->pairs);
            continue;
        }
        ok = Set_Pair_String_Value(&copy->pairs, "Enable", "Yes") == 0 &&
             Set_Pair_String_Value(&copy->pairs, "Url", site.url) == 0 &&
             Set_Pair_String_Value(&copy->pairs, "Version", "1.0") == 0;
    }
    // Takes the sections over before ok is tested, so a half-built list is freed and the old file
    // stays in place.
    Sect_Ptr new_list(head);
    if (!ok)
        return -ENOMEM;
    return Write_Settings(new_list.get());
}
