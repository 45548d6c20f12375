/*
 * Drives the lookups of the default config, download and web client folders through environment
 * variables, and the setup of a session's own folders through scratch trees on disk. Table rows
 * hold the inputs and the wanted path, and the parameterised tests set the variables and files
 * first and call the lookup last. That order matters because the config lookup keeps its first
 * answer. The last test builds an old layout beside a new config folder and checks which files
 * move, which stay and what is logged.
 */
#include "libcorvex/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "libcorvex/log.h"

namespace {

// Each test runs in its own process, so the first call of each cached lookup is the test's own.

struct ConfigDirCase {
    // An empty string is a case of its own: the variable is then set but has no value.
    const char* corvexHome;  // nullptr: unset
    const char* xdgConfigHome;
    const char* appname;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const ConfigDirCase& c, std::ostream* os) {
    *os << c.expected;
}

// The last argument of setenv makes it replace a value inherited from the shell that runs the
// tests.
void setOrUnset(const char* name, const char* value) {
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

// HOME is fixed so that the rows that fall through to it have a known answer.
std::string configDirWith(const ConfigDirCase& c) {
    setenv("HOME", "/home/ann", 1);
    setOrUnset("CORVEX_HOME", c.corvexHome);
    setOrUnset("XDG_CONFIG_HOME", c.xdgConfigHome);
    return cx_getDefaultConfigDir(c.appname);
}

// The rows give the order of precedence: CORVEX_HOME is taken as it is, without the application
// name; then XDG_CONFIG_HOME plus the name; then .config under HOME plus the name. A null or empty
// name becomes Corvex, and the last row shows that empty variables count as unset.
const ConfigDirCase kConfigDirCases[] = {
    {"/srv/corvex", "/xdg", "other", "/srv/corvex"},
    {nullptr, "/xdg", "app", "/xdg/app"},
    {nullptr, "/xdg", nullptr, "/xdg/Corvex"},
    {nullptr, nullptr, "app", "/home/ann/.config/app"},
    {"", "", "", "/home/ann/.config/Corvex"},
};

class ConfigDir : public testing::TestWithParam<ConfigDirCase> {};

TEST_P(ConfigDir, ComesFromTheEnvironment) {
    EXPECT_EQ(configDirWith(GetParam()), GetParam().expected);
    // The first call decides for the process.
    setenv("CORVEX_HOME", "/changed", 1);
    // Both the variable and the name differ from the first call, so a lookup that read either one
    // again would return another path.
    EXPECT_EQ(std::string(cx_getDefaultConfigDir("changed")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Platform, ConfigDir, testing::ValuesIn(kConfigDirCases));

TEST(CxFreeSpace, ReportsTheFileSystemOrMinusOne) {
    EXPECT_GE(cx_getFreeSpace("/tmp"), 0);
    EXPECT_EQ(cx_getFreeSpace("/no/such/folder"), -1);
    EXPECT_EQ(cx_getFreeSpace(nullptr), -1);
}

}  // namespace

namespace {

// A scratch folder removed with everything in it when the test ends.
struct ScratchDir {
    std::string path;
    // mkdtemp writes the real name over the X characters in place, so tmpl holds the folder's path
    // afterwards. On failure the path stays empty, which tests can assert on and which makes the
    // destructor remove nothing.
    ScratchDir() {
        std::string tmpl = testing::TempDir() + "corvex-dirs-XXXXXX";
        path = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    }
    ~ScratchDir() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// An ofstream does not create folders, so the parents come first. The temporary stream closes at
// the end of its statement, so the text is in the file before any lookup reads it.
void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

struct DownloadDirCase {
    const char* label;
    const char* userDirs;  // nullptr: no file
    bool underXdgConfigHome;
    const char* expected;  // "~" stands for the home folder
};

void PrintTo(const DownloadDirCase& c, std::ostream* os) {
    *os << c.label;
}

// The unterminated row guards against a value that runs on to the quote in the next line. That
// row, the empty value and the missing file all fall back to Downloads under the home folder.
const DownloadDirCase kDownloadDirCases[] = {
    {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", false,
     "~/Dl"},
    {"under XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", true, "~/Dl"},
    {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", false, "/srv/incoming"},
    {"comment skipped", "# XDG_DOWNLOAD_DIR=\"/old\"\nXDG_DOWNLOAD_DIR=\"$HOME/New\"\n", false,
     "~/New"},
    {"unterminated", "XDG_DOWNLOAD_DIR=\"/unterminated\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", false,
     "~/Downloads"},
    {"empty", "XDG_DOWNLOAD_DIR=\"\"\n", false, "~/Downloads"},
    {"no file", nullptr, false, "~/Downloads"},
};

class DownloadDir : public testing::TestWithParam<DownloadDirCase> {};

TEST_P(DownloadDir, ComesFromUserDirsOrDefaultsToDownloads) {
    const DownloadDirCase& c = GetParam();
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string home = scratch.path + "/home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    std::string configDir = home + "/.config";
    if (c.underXdgConfigHome) {
        configDir = scratch.path + "/xdg";
        setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    if (c.userDirs != nullptr)
        writeFile(configDir + "/user-dirs.dirs", c.userDirs);

    std::string expected = c.expected;
    // Only the tilde is cut off: "~/Dl" becomes the scratch home followed by "/Dl".
    if (expected[0] == '~')
        expected = home + expected.substr(1);
    EXPECT_EQ(cx_getDefaultDownloadDir(), expected);
}

INSTANTIATE_TEST_SUITE_P(Platform, DownloadDir, testing::ValuesIn(kDownloadDirCases));

TEST(WebClientDir, NamedByTheEnvironment) {
    setenv("MANTLE_HOME", "/opt/mantle", 1);
    setenv("CORVEX_WEB_HOME", "/opt/web", 1);
    // With both variables set MANTLE_HOME wins, and its value comes back unchanged.
    EXPECT_STREQ(cx_getWebClientDir(nullptr), "/opt/mantle");
}

TEST(WebClientDir, FoundInTheDataFolders) {
    ScratchDir scratch;
    unsetenv("MANTLE_HOME");
    // An empty value must not be taken as the answer, or the data folders would never be searched.
    setenv("CORVEX_WEB_HOME", "", 1);
    setenv("XDG_DATA_HOME", (scratch.path + "/empty").c_str(), 1);
    const std::string second = scratch.path + "/second";
    writeFile(second + "/corvex/web/index.html", "<html></html>");
    // Only the last of the three entries holds an index.html, so the search has to go on past a
    // missing folder and a relative name.
    setenv("XDG_DATA_DIRS", (scratch.path + "/first:x:" + second).c_str(), 1);
    const char* dir = cx_getWebClientDir(nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), second + "/corvex/web");
}

TEST(WebClientDir, NullWhenNowhere) {
    ScratchDir scratch;
    unsetenv("MANTLE_HOME");
    unsetenv("CORVEX_WEB_HOME");
    setenv("XDG_DATA_HOME", scratch.path.c_str(), 1);
    // Under the XDG rules the system data folders apply only when this variable is unset or empty,
    // so setting it keeps a client installed on the machine out of the result.
    setenv("XDG_DATA_DIRS", scratch.path.c_str(), 1);
    EXPECT_EQ(cx_getWebClientDir(nullptr), nullptr);
}

// A file that cannot be opened reads as an empty string, which differs from every text the tests
// expect.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SessionDirs, MadeAndFilledFromTheOldLayoutWithoutReplacingAnything) {
    ScratchDir scratch;
    const std::string home = scratch.path + "/home";
    setenv("HOME", home.c_str(), 1);
    // The old layout has a.torrent alone, b.torrent in both places and a resume file under cache,
    // which the new layout keeps under resume.
    writeFile(home + "/.corvex/torrents/a.torrent", "old a");
    writeFile(home + "/.corvex/torrents/b.torrent", "old b");
    writeFile(home + "/.corvex/cache/a.resume", "old resume");
    const std::string config = scratch.path + "/config";
    writeFile(config + "/torrents/b.torrent", "new b");

    cx_setMessageLevel(CX_MSG_INF);
    // Queuing has to be on before the config folder is set, since the migration reports itself
    // during that call.
    cx_setMessageQueuing(true);
    cx_sessionDirs dirs{};
    cx_setConfigDir(&dirs, config.c_str());
    EXPECT_STREQ(cx_sessionGetConfigDir(&dirs), config.c_str());
    EXPECT_EQ(std::string(cx_getResumeDir(&dirs)), config + "/resume");
    EXPECT_EQ(std::string(cx_getTorrentDir(&dirs)), config + "/torrents");
    EXPECT_TRUE(std::filesystem::is_directory(config + "/resume"));

    EXPECT_EQ(readFile(config + "/torrents/a.torrent"), "old a");
    EXPECT_EQ(readFile(config + "/torrents/b.torrent"), "new b");
    EXPECT_EQ(readFile(home + "/.corvex/torrents/b.torrent"), "old b");
    EXPECT_EQ(readFile(config + "/resume/a.resume"), "old resume");

    std::vector<std::string> messages;
    cx_msg_list* list = cx_getQueuedMessages();
    for (cx_msg_list* m = list; m != nullptr; m = m->next)
        messages.emplace_back(m->message);
    // The texts were copied into strings above because the list owns its messages.
    cx_freeMessageList(list);
    // The count is 1 and not 2: b.torrent already existed in the new folder and was left alone.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Migrated 1 files from \"" + home + "/.corvex/torrents\" to \"" + config +
                            "/torrents\""),
              messages.end());

    // Once per process: files that appear later stay where they are.
    writeFile(home + "/.corvex/torrents/c.torrent", "old c");
    cx_setConfigDir(&dirs, config.c_str());
    EXPECT_FALSE(std::filesystem::exists(config + "/torrents/c.torrent"));
    cx_clearConfigDir(&dirs);
    EXPECT_EQ(cx_sessionGetConfigDir(&dirs), nullptr);
}

}  // namespace
