#pragma once
// A NAS root for the search tests: the task library's test root with php linked at its fixed
// path, our own search script at the app's script path (it loads a plug-in's module and runs
// its "search" and "verify" commands, handing result batches over through the output file and
// the exchange lock), users with per-user entries, and sample plug-in packages made with tar.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/task-library/task-root.h"

class Search_Root : public Task_Nas_Root {
public:
    Search_Root();

    // Writes tvk_user.json with an entry for each user (folders under "/Download").
    void Write_Users(const std::vector<std::string>& users) const;
    // Makes a package at the real path package (a .tar.gz of INFO and module "module.php"):
    // info is the INFO object's JSON text; module the module's PHP text (the sample module
    // when empty).
    void Make_Package(const std::string& package, const std::string& info,
                      const std::string& module = "") const;
    // The INFO text of a sample package of that name and version.
    static std::string Info(const std::string& name, const std::string& version,
                            bool account_support = true);
    // The sections of setting.conf in file order ("name" each).
    std::vector<std::string> Sections() const;
    // The per-user file as text.
    std::string Users_Text() const {
        return Read("/usr/local/Vantorium/pelloran/etc/tvk_user.json");
    }
    // Lines the sample module logs ("verify|account|password|uid", "search|query|uid|...").
    std::string Module_Log() const { return Read("/tmp/module.log"); }

    // Serves the RSS sites with php -S on 127.0.0.1 (stopped with the root): "/one?q=" the
    // first built-in site's feed (two items), "/two/<query>/feed" the second's (one item),
    // "/fail" a server error. Every request line is logged to Rss_Log(). The port.
    int Start_Rss_Server();
    std::string Rss_Log() const { return Read("/tmp/rss.log"); }
    // Installs the built-in module site's own script (our search script) and its module folder
    // with the sample module.
    void Install_Builtin_Module_Site() const;
    // Points the built-in sites at the RSS server (module site 3 switched off for the users).
    void Use_Builtin_Sites(int port, const std::vector<std::string>& users) const;
    ~Search_Root();

private:
    pid_t server_ = -1;
};

// The sample module: "verify" accepts account "good" with password "pa'ss $(x)"; "search"
// hands out two batches of results for the query; a query "hang" sleeps forever in a child
// process ("sleep 1000") of php, a query "slow" waits 2 s before its batches.
extern const char kSampleModule[];
