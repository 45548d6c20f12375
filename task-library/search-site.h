#pragma once
// The search sites: the site list of the search settings file (one section a site), each
// user's switches and site accounts in the per-user file, and the plug-in packages that
// install, upgrade and remove module sites. Three built-in sites are kept in the settings file
// by the service daemon's upkeep. Package names become a section and a folder name: names
// that could be anything else ("", ".", "..", "/", "\", "[", "]", control characters) are
// refused before anything is changed.
#include <json-c/json.h>

struct cx_benc;
typedef struct _T_BT_ENGINE_SETTING_ _T_BT_ENGINE_SETTING_;

#define SEARCH_SETTING_FILE "/usr/local/Vantorium/pelloran/etc/plugin/search/setting.conf"
#define SEARCH_PLUGIN_DIR "/usr/local/Vantorium/pelloran/etc/plugin/search"
#define SEARCH_PHP "/usr/local/bin/php"
#define SEARCH_SCRIPT "/usr/local/Vantorium/pelloran/bin/btsearch.php"
#define SEARCH_LOCK_WAIT_MS 15000

// Results beyond negative errno values.
#define SEARCH_ERR_LOCK (-37)            // a file lock was not had within 15000 ms
#define SEARCH_ERR_NO_USER (-280)        // the user has no entry in the per-user file
#define SEARCH_ERR_NO_ACCOUNT (-195)     // the site takes no account
#define SEARCH_ERR_BAD_NAME (-192)       // a package name that cannot name a site
#define SEARCH_ERR_NO_TEMP (-193)        // no temporary folder for unpacking
#define SEARCH_ERR_BUILTIN_NAME (-232)   // a package named as the first built-in site
#define SEARCH_ERR_NO_VERSION (-234)     // the installed section has no version
#define SEARCH_ERR_NOT_NEWER (-421)      // the package is not newer than the installed one
#define SEARCH_ERR_INFO_LACKS_KEY (-61)  // the package's INFO lacks a key
#define SEARCH_ERR_NOT_THAT_KIND (-1)    // delete of a site of the other kind

// The built-in sites: two RSS sites and a module site with a script of its own.
#define SEARCH_SITE_BUILTIN_RSS_1 "Torvane"
#define SEARCH_SITE_BUILTIN_RSS_2 "Seedmark"
#define SEARCH_SITE_BUILTIN_MODULE "Brackenhub"

#define SEARCH_VERSION_MAX 9
#define SEARCH_URL_MAX 127
#define SEARCH_NAME_MAX 255

#ifdef __cplusplus
extern "C" {
#endif

// The key that enciphers the site passwords kept in the per-user file.
extern const char G_SZ_KEY[];

// The built-in sites, in the order of the engine list. Their search address is the "Url" of
// their section, which the upkeep writes with the address below when the section is missing.
typedef struct _T_SEARCH_BUILTIN_SITE_ {
    const char* name;
    const char* url;     // an RSS site's address: the query is appended, or put at its "%s"
    const char* type;    // "rss", or "other" for a module site
    int url_is_format;   // the address holds one "%s" for the query
    const char* script;  // a module site's own script (a fixed path), else NULL
} T_SEARCH_BUILTIN_SITE;
#define SEARCH_BUILTIN_SITE_COUNT 3
extern const T_SEARCH_BUILTIN_SITE g_atSearchBuiltinSites[SEARCH_BUILTIN_SITE_COUNT];

// A package's INFO file as read.
typedef struct _T_SEARCH_PACKAGE_INFO_ {
    char name[SEARCH_NAME_MAX + 1];
    char version[SEARCH_VERSION_MAX + 1];
    char site[SEARCH_URL_MAX + 1];
    int account_support;
} T_SEARCH_PACKAGE_INFO;

// The site list for the user: *out a new dict {"items": [...], "success": true} (free with
// cx_bencFree and free); engines is not used. 0, -280, or the settings reader's error.
int Cx_Search_Site_List(const char* user, _T_BT_ENGINE_SETTING_** engines, struct cx_benc** out);
// Switches a site on or off for the user: 0, -37, -280, -22.
int Cx_Search_Site_Enable(const char* site, const char* user, int enable);
// *account (malloc'd) the user's account name for the site, "" when none: 0, -280, -22.
int Cx_Search_Get_Account(const char* site, const char* user, char** account);
// Stores the user's account for the site and, when password is not NULL, the password
// enciphered with G_SZ_KEY: 0, -37, -280, -22, or the cipher's error (nothing written then).
int Cx_Search_Set_Account(const char* site, const char* user, const char* account,
                          const char* password);
// Runs the site module's "verify" command as the user: the command's exit code; -195 when
// the site takes no account; -2 no such site; -22 a bad argument; -156 php could not be run.
int Cx_Search_Test_Account(const char* site, const char* account, const char* password,
                           const char* user, int uid);
// Installs or upgrades a package (a gzip-compressed tar holding "INFO" and the module): 0,
// -37, -2 (no INFO, or the package could not be unpacked), -61, -192, -193, -232, -234, -421,
// -22 (a value too long, or an entry that is neither a file nor a folder), or another error.
int Cx_Search_Add_TVM(const char* package);
// Removes an installed site (section, module folder, every user's entry for it): 0; -22; -37;
// -1 the site is not installed from a package; another error of the settings file.
int Cx_Search_Delete_TVM(const char* site);
// Removes a built-in site's section and every user's entry for it: 0; -22; -37; -1 the site
// is installed from a package; another error of the settings file.
int Cx_Search_Delete_Default_Site(const char* site);
// The service daemon's start step: keeps the installed sections, adds the built-in sites that
// are missing (a missing settings file is made), drops every other section. 0; -37; another
// error of the settings file (the file is then left as it is).
int Cx_Search_Site_Upkeep(void);

// Reads a package's INFO text: 0; -61 not a JSON object or a key missing; -192 a name that
// cannot name a site; -22 a version or address too long.
int Search_Read_Package_Info(const char* text, T_SEARCH_PACKAGE_INFO* info);
// 1 when name can name a site (a section and a folder), else 0.
int Search_Site_Name_Ok(const char* name);
// Loads the per-user file without its lock: 0 and *users (a dict; missing file: empty), or a
// negative error.
int Search_Load_Users(json_object** users);
// The user's entry for the site in the loaded per-user file ("SearchSite" member), or NULL.
json_object* Search_User_Site(json_object* users, const char* user, const char* site);

#ifdef __cplusplus
}
#endif
