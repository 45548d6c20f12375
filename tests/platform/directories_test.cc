#include "libcorvex/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

// Each test runs in its own process, so the first call of each cached lookup is the test's own.

struct ConfigDirCase {
    const char* corvexHome;  // nullptr: unset
    const char* xdgConfigHome;
    const char* appname;
    const char* expected;
};

void PrintTo(const ConfigDirCase& c, std::ostream* os) {
    *os << c.expected;
}

void setOrUnset(const char* name, const char* value) {
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

std::string configDirWith(const ConfigDirCase& c) {
    setenv("HOME", "/home/ann", 1);
    setOrUnset("CORVEX_HOME", c.corvexHome);
    setOrUnset("XDG_CONFIG_HOME", c.xdgConfigHome);
    return cx_getDefaultConfigDir(c.appname);
}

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
    EXPECT_EQ(std::string(cx_getDefaultConfigDir("changed")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Platform, ConfigDir, testing::ValuesIn(kConfigDirCases));

TEST(FreeSpace, ReportsTheFileSystemOrMinusOne) {
    EXPECT_GE(cx_getFreeSpace("/tmp"), 0);
    EXPECT_EQ(cx_getFreeSpace("/no/such/folder"), -1);
    EXPECT_EQ(cx_getFreeSpace(nullptr), -1);
}

}  // namespace
