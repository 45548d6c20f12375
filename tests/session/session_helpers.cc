/*
 * A private home folder is made before main runs, and temporary folders live under it, away from
 * the user's own configuration. A session gets its settings in layers: what the library loads for
 * its folder, then the quiet values, then what the test passes. Once it runs, tests hand closures
 * to its event thread and block until they are done. Results are read back as file text, as JSON
 * dicts, or as port numbers taken from the output of ss.
 */
#include "session_helpers.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libcorvex/bencode.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/formatter.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/utils.h"

namespace {

// The library caches its folders on first use, so the test's home is set before main runs.
struct TestHome {
    std::string home;
    TestHome() {
        const char* tmp = getenv("TMPDIR");
        // mkdtemp writes the chosen name over the X's in place, hence a mutable string; a TMPDIR
        // that is not an absolute path is ignored.
        std::string templ =
            std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/session-test-home-XXXXXX";
        home = mkdtemp(templ.data());
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        unsetenv("CORVEX_HOME");
        setenv("TZ", "UTC", 1);
        tzset();
        // With 1000 for speeds, a limit of 100 KB/s is 100000 bytes a second, the figure the limit
        // tests compare with.
        cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
        cx_formatter_mem_init(1024, "KiB", "MiB", "GiB", "TiB");
        cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");
    }
    ~TestHome() {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

TestHome g_home;

}  // namespace

TempDir::TempDir() {
    std::string templ = g_home.home + "/dir-XXXXXX";
    path_ = mkdtemp(templ.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string defaultDownloadDir() {
    return g_home.home + "/Downloads";
}

void quietSettings(cx_benc* dict, int peerPort, const cx_benc* extra) {
    if (!cx_bencIsDict(dict))
        cx_bencInitDict(dict, 0);
    cx_bencDictAddBool(dict, "dht-enabled", false);
    cx_bencDictAddStr(dict, "dht-bootstrap-host", "");
    cx_bencDictAddBool(dict, "lpd-enabled", false);
    cx_bencDictAddBool(dict, "port-forwarding-enabled", false);
    // The fake peers of these tests speak TCP only; uTP has tests of its own.
    cx_bencDictAddBool(dict, "utp-enabled", false);
    cx_bencDictAddInt(dict, "peer-port", peerPort);
    cx_bencDictAddInt(dict, "message-level", 1);
    // Merged last, so a key in extra beats the quiet value and the port above.
    if (extra != nullptr)
        cx_bencMergeDicts(dict, extra);
}

cx_session* startSession(const std::string& dir, int peerPort, const cx_benc* extra) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, dir.c_str(), nullptr);
    quietSettings(&settings, peerPort, extra);
    cx_session* session = cx_sessionInit("test", dir.c_str(), false, &settings);
    cx_bencFree(&settings);
    return session;
}

namespace {
struct Work {
    const std::function<void()>* work;
    std::atomic<bool> done;
};
void runWork(void* vw) {
    auto* w = static_cast<Work*>(vw);
    (*w->work)();
    w->done.store(true);
}
}  // namespace

void onEventThread(cx_session* session, const std::function<void()>& work) {
    // w lives on this stack and is used by the event thread, so the wait has no timeout: returning
    // early would leave runWork with a dangling pointer.
    Work w{&work, {false}};
    cx_runInEventThread(session, runWork, &w);
    while (!w.done.load())
        cx_wait_msec(1);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, not a failure.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void loadJson(cx_benc* setme, const std::string& path) {
    ASSERT_EQ(0, cx_bencLoadFile(setme, CX_FMT_JSON, path.c_str())) << path;
    ASSERT_TRUE(cx_bencIsDict(setme)) << path;
}

std::string jsonOf(const cx_benc* value) {
    int len = 0;
    char* text = cx_bencToStr(value, CX_FMT_JSON, &len);
    std::string out = text != nullptr ? std::string(text, static_cast<size_t>(len)) : "";
    cx_free(text);
    return out;
}

std::vector<int> socketPorts(const char* ssCommand) {
    std::vector<int> ports;
    FILE* ss = popen(ssCommand, "r");
    if (ss == nullptr)
        return ports;
    char line[512];
    while (fgets(line, sizeof(line), ss) != nullptr) {
        char state[32], local[256];
        int recvq = 0, sendq = 0;
        if (sscanf(line, "%31s %d %d %255s", state, &recvq, &sendq, local) != 4)
            continue;
        // The last colon, since an IPv6 address such as [::]:23100 holds colons of its own.
        const char* colon = strrchr(local, ':');
        if (colon != nullptr)
            ports.push_back(atoi(colon + 1));
    }
    pclose(ss);
    return ports;
}

std::vector<int> boundUdpPorts() {
    return socketPorts("ss -uanH");
}
