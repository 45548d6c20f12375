/*
 * Builds a small NAS tree for the search tests and supplies what a search talks to: a PHP search
 * script, a sample module and a local RSS server. The constructor lays out directories, script and
 * users; other methods then add module packages and site settings to that tree. The PHP code finds
 * the tree through NAS_ROOT and appends what it was asked to log files under /tmp, where tests can
 * check it. The server has to be started before the sites are configured, because its port is part
 * of their URLs, and the destructor stops it.
 */
#include "tests/search/search-root.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nas/nas.h"
#include "task-library/search-site.h"
#include "tests/kit/slowdown.h"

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

// The RSS search sites.
const char kRssRouter[] = R"PHP(<?php
$uri = $_SERVER['REQUEST_URI'];
file_put_contents(getenv('NAS_ROOT') . '/tmp/rss.log', $uri . "\n", FILE_APPEND);
$path = parse_url($uri, PHP_URL_PATH);
function item($title, $extra) {
    return '<item><title>' . htmlspecialchars($title) . '</title><link>http://127.0.0.1:1/i</link>'
        . '<pubDate>Mon, 02 Nov 2026 10:00:00 +0000</pubDate>' . $extra . '</item>';
}
if (strpos($path, '/fail') === 0) {
    http_response_code(500);
    return true;
}
header('Content-Type: application/rss+xml');
$items = '';
if (strpos($path, '/one') === 0) {
    $q = $_GET['q'] ?? '';
    $items = item("$q one-a", '<enclosure url="http://127.0.0.1:1/a.torrent" length="10" '
                  . 'type="application/x-bittorrent"/><category>Video</category>')
           . item("$q one-b", '<size>2 MiB</size><seeders>5</seeders>');
} elseif (strpos($path, '/two/') === 0) {
    $items = item('two-a', '<description>Seeds: 9 , Leechers 2</description>'
                  . '<torrent><magnetURI>magnet:?xt=urn:btih:cc</magnetURI></torrent>');
}
echo '<?xml version="1.0"?><rss version="2.0"><channel><title>t</title>' . $items
    . '</channel></rss>';
)PHP";

}  // namespace

// The search script calls these functions. A search yields three results in two batches, so the
// exchange through the output file has to work more than once. The third result has an empty title
// and no category or date, which exercises the fallbacks. "hang" starts a child process that
// outlives any reasonable wait, and "slow" leaves time to act during a search. The log includes
// the effective uid, so a test can tell which user the module ran as. The one accepted password
// contains a quote and "$(x)", so it passes only if it arrives unchanged.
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
    // The script creates and removes its lock here as the searching user, so the directories must
    // be writable for all. The sticky bit keeps users from removing each other's files, as in a
    // normal /tmp.
    for (const char* dir : {"/var/lock", "/tmp"}) {
        Make_Dir(dir);
        chmod(Path(dir).c_str(), 01777);
    }
    // Searches under different uids append to this one log. It is created in advance and opened to
    // all, or the first module to write would own it and shut the others out.
    Write("/tmp/module.log", "");
    chmod(Path("/tmp/module.log").c_str(), 0666);
    Write_Users({"admin", "alice", "bob"});
}

// Builds one JSON object keyed by user name. Names are inserted without escaping, so they must not
// contain quotes or backslashes. An empty list gives "{}".
void Search_Root::Write_Users(const std::vector<std::string>& users) const {
    std::string text = "{";
    for (const std::string& user : users) {
        // A length above 1 means that an entry already follows the opening brace, so a comma is
        // due.
        if (text.size() > 1)
            text += ", ";
        text += "\"" + user +
                R"(": {"download-dir": "/Download", "watch-dir": "/Watch", )"
                R"("watch-dir-enabled": false, "enable_auto_remove": false})";
    }
    Write("/usr/local/Vantorium/pelloran/etc/tvk_user.json", text + "}");
}

// Name and version go into the JSON unescaped. The display name is "Sample" whatever the name is,
// and the module entry must match the file name that Make_Package writes.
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
    // Clears what an earlier call may have left if it stopped before its own cleanup.
    fs::remove_all(work);
    fs::create_directories(work);
    // The temporary streams are closed at the end of their statements, so both files are complete
    // on disk before tar reads them.
    std::ofstream(work + "/INFO") << info;
    std::ofstream(work + "/module.php") << (module.empty() ? kSampleModule : module);
    // With -C, tar stores INFO and module.php at the top level of the archive, without the work
    // directory in their names.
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

Search_Root::~Search_Root() {
    // fork returns -1 on failure, and kill with -1 would signal every process it is allowed to
    // reach, so only a positive pid may be used.
    if (server_ > 0) {
        kill(server_, SIGKILL);
        // Reaps the server so that no zombie stays behind in the test process.
        waitpid(server_, nullptr, 0);
    }
}

// Returns the port once the server accepts connections, or -1 if no port could be had or the
// server didn't come up in time.
int Search_Root::Start_Rss_Server() {
    Write("/srv/router.php", kRssRouter);
    Write("/tmp/rss.log", "");
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port is left at 0, so the kernel picks a free one, and getsockname writes it into addr.
    // The same addr serves for the connection attempts below.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    // The probe must let go of the port before php can listen on it.
    close(probe);
    const int port = ntohs(addr.sin_port);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string router = Path("/srv/router.php");
    server_ = fork();
    if (server_ == 0) {
        // Keeps the server's start message and request lines out of the test output.
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl("/usr/bin/php", "php", "-S", listen.c_str(), router.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit avoids running the test process's exit handlers and
        // flushing its copied buffers a second time.
        _exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + pelloranScaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, because one whose connect has failed can't be relied on
        // for another try. The bare connection sends no request, so it adds nothing to rss.log.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (up)
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Appends to the present settings, so the sections of modules added earlier are kept. Calling it
// twice would enter the built-in sites twice.
void Search_Root::Use_Builtin_Sites(int port, const std::vector<std::string>& users) const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string path = "/usr/local/Vantorium/pelloran/etc/plugin/search/setting.conf";
    std::string text = Read(path);
    // This URL has no placeholder, so the query is added at its end: "slow" asks for
    // "/one?q=slow".
    text += std::string("[") + g_atSearchBuiltinSites[0].name + "]\nEnable = Yes\nUrl = " + base +
            "/one?q=\nVersion = 1.0\n";
    // Here %s marks the place of the query, so "slow" asks for "/two/slow/feed". The two sites
    // thus cover both forms of search URL.
    text += std::string("[") + g_atSearchBuiltinSites[1].name + "]\nEnable = Yes\nUrl = " + base +
            "/two/%s/feed\nVersion = 1.0\n";
    text += std::string("[") + g_atSearchBuiltinSites[2].name + "]\nEnable = Yes\nUrl = " + base +
            "/three\nVersion = 1.0\n";
    Write(path, text);
    // The third site is listed but switched off for these users, so ordinary tests get results
    // only from the other two and their modules.
    for (const std::string& user : users)
        ASSERT_EQ(0, Cx_Search_Site_Enable(g_atSearchBuiltinSites[2].name, user.c_str(), 0));
}

void Search_Root::Install_Builtin_Module_Site() const {
    // The site has a script path of its own, so the search script is written there too, next to
    // the copy the constructor installed for modules.
    Write(g_atSearchBuiltinSites[2].script, kSearchScript);
    const std::string folder = std::string("/usr/local/Vantorium/pelloran/etc/plugin/search/") +
                               SEARCH_SITE_BUILTIN_MODULE;
    Write(folder + "/INFO", Info(SEARCH_SITE_BUILTIN_MODULE, "1.0"));
    Write(folder + "/module.php", kSampleModule);
    // The script creates its output file as the searching user, who therefore needs write access
    // to this folder. The files above come first, as the folder has to exist.
    chmod(Path(folder).c_str(), 01777);
}
