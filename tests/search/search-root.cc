#include "tests/search/search-root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nas/nas.h"

namespace fs = std::filesystem;

namespace {

// The app's search script as our tests need it: it loads the module named by the plug-in's
// INFO and passes each batch of results through the output file, taking turns with the
// reader by creating the exchange lock exclusively.
const char kSearchScript[] = R"PHP(<?php
$cmd = $argv[1];
$folder = $argv[2];
$info = json_decode(file_get_contents("$folder/INFO"), true);
require "$folder/" . $info['module'];
if ($cmd == 'verify') {
    exit(module_verify($argv[3], $argv[4]) ? 0 : 1);
}
$out = $argv[3];
$lock = getenv('NAS_ROOT') . '/var/lock/' . basename($out) . '.lck';
function put_batch($out, $lock, $items) {
    for ($i = 0; $i < 400; $i++) {
        clearstatcache();
        if (!file_exists($lock) && (!file_exists($out) || filesize($out) == 0)) {
            $h = @fopen($lock, 'x');
            if ($h) {
                fclose($h);
                file_put_contents($out, json_encode(['list' => $items]));
                unlink($lock);
                return;
            }
        }
        usleep(50000);
    }
}
foreach (module_search($argv[4], $argv[5] ?? '', $argv[6] ?? '') as $batch) {
    put_batch($out, $lock, $batch);
}
)PHP";

}  // namespace

const char kSampleModule[] = R"PHP(<?php
function module_log($line) {
    file_put_contents(getenv('NAS_ROOT') . '/tmp/module.log', $line . "\n", FILE_APPEND);
}
function module_verify($account, $password) {
    module_log("verify|$account|$password|" . posix_geteuid());
    return $account == 'good' && $password == "pa'ss \$(x)";
}
function module_search($query, $account, $password) {
    module_log("search|$query|" . posix_geteuid() . "|$account|$password");
    if ($query == 'hang') {
        exec('sleep 1000');
    }
    if ($query == 'slow') {
        sleep(2);
    }
    $one = ['category' => 'Video', 'title' => "$query first", 'size' => '1.5 GB',
            'seeds' => 7, 'peers' => 3, 'date' => '2026-11-02',
            'torrent' => 'http://127.0.0.1:1/a.torrent', 'link' => 'http://127.0.0.1:1/a',
            'hash' => 'aaaa'];
    $two = ['category' => 'Music', 'title' => "$query second", 'size' => 2048,
            'seeds' => 1, 'peers' => 0, 'date' => '2026-11-03',
            'torrent' => 'magnet:?xt=urn:btih:bbbb', 'link' => 'http://127.0.0.1:1/b',
            'hash' => 'bbbb'];
    $three = ['title' => '', 'size' => '12 KB', 'seeds' => 0, 'peers' => 0,
              'torrent' => 'http://127.0.0.1:1/c.torrent', 'link' => '', 'hash' => ''];
    return [[$one, $two], [$three]];
}
)PHP";

Search_Root::Search_Root() {
    Layout();
    // php runs as the searching user, who must reach the script, the module and the locks.
    chmod(Dir().c_str(), 0755);
    Make_Dir("/usr/local/bin");
    fs::create_symlink("/usr/bin/php", Path("/usr/local/bin/php"));
    Write("/usr/local/Vantorium/pelloran/bin/btsearch.php", kSearchScript);
    for (const char* dir : {"/var/lock", "/tmp"}) {
        Make_Dir(dir);
        chmod(Path(dir).c_str(), 01777);
    }
    Write("/tmp/module.log", "");
    chmod(Path("/tmp/module.log").c_str(), 0666);
    Write_Users({"admin", "alice", "bob"});
}

void Search_Root::Write_Users(const std::vector<std::string>& users) const {
    std::string text = "{";
    for (const std::string& user : users) {
        if (text.size() > 1)
            text += ", ";
        text += "\"" + user +
                R"(": {"download-dir": "/Download", "watch-dir": "/Watch", )"
                R"("watch-dir-enabled": false, "enable_auto_remove": false})";
    }
    Write("/usr/local/Vantorium/pelloran/etc/tvk_user.json", text + "}");
}

std::string Search_Root::Info(const std::string& name, const std::string& version,
                              bool account_support) {
    return R"({"name": ")" + name +
           R"(", "displayname": "Sample", "description": "a test site", )"
           R"("version": ")" +
           version +
           R"(", "site": "http://127.0.0.1:1/", )"
           R"("module": "module.php", "type": "json", "class": "torrent", "accountsupport": )" +
           (account_support ? "true" : "false") + "}";
}

void Search_Root::Make_Package(const std::string& package, const std::string& info,
                               const std::string& module) const {
    const std::string work = Path("/tmp/package-work");
    fs::remove_all(work);
    fs::create_directories(work);
    std::ofstream(work + "/INFO") << info;
    std::ofstream(work + "/module.php") << (module.empty() ? kSampleModule : module);
    const char* argv[] = {"/bin/tar",      "-C",   work.c_str(), "-czf",
                          package.c_str(), "INFO", "module.php", nullptr};
    ASSERT_EQ(0, Nas_Run_Program(argv, nullptr, 0));
    fs::remove_all(work);
}

std::vector<std::string> Search_Root::Sections() const {
    std::vector<std::string> names;
    std::istringstream in(Read("/usr/local/Vantorium/pelloran/etc/plugin/search/setting.conf"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '[')
            names.push_back(line.substr(1, line.find(']') - 1));
    return names;
}
