/*
 * Exercises the registers of ports and shares that applications hold under a key, starting from
 * JSON files written into a temporary root. The steps within a test build on each other: a change
 * is made, then the register is read back, and a refused change must leave it as it was.
 * Reordering the calls would therefore change the expected results.
 */
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Registered(const char* key) {
    char** shares = nullptr;
    int count = 0;
    std::vector<std::string> out;
    // A failure gives a marker entry, so it cannot pass for an empty register.
    if (Nas_Get_Registered_Shares(key, &shares, &count) != 0)
        return {"(error)"};
    for (int i = 0; i < count; ++i)
        out.emplace_back(shares[i]);
    Release_Share_String_Array(shares, count);
    return out;
}

TEST(NasRegister, PortsAreReservedRegisteredAndMoved) {
    Temp_Nas_Root root;
    root.Write("/etc/nas/ports.json", R"({ "reserved": [ 80, 8080 ],
        "registered": [ { "key": "app#other", "port": 6881 }, { "key": "app#pelloran", "port": 55555 } ] })");
    const char* key = "app#pelloran";
    char owner[32];
    // The asking key's own registration does not count as a clash; asked for app#other further
    // down, the same port is taken.
    EXPECT_EQ(Is_Port_Registered(55555, -1, key, owner, sizeof owner), 0);  // our own
    EXPECT_EQ(Is_Port_Registered(51413, -1, key, nullptr, 0), 0);
    EXPECT_EQ(Is_Port_Registered(6881, -1, key, owner, sizeof owner), 1);
    EXPECT_STREQ(owner, "app#other");
    // A port on the reserved list has no key, so its owner is given as "system".
    EXPECT_EQ(Is_Port_Registered(8080, -1, key, owner, sizeof owner), 1);
    EXPECT_STREQ(owner, "system");
    // Ports 0 and 70000 lie outside 1 to 65535 and are errors, not free ports.
    EXPECT_EQ(Is_Port_Registered(0, -1, key, owner, sizeof owner), -22);
    EXPECT_EQ(Is_Port_Registered(70000, -1, key, owner, sizeof owner), -22);

    // Moving a port onto itself must neither clash with its own registration nor lose it.
    const T_PORT_CHANGE same{55555, 55555};
    EXPECT_EQ(Change_Registered_Port_Number(key, 1, &same), 0);
    EXPECT_EQ(Is_Port_Registered(55555, -1, "app#other", nullptr, 0), 1);
    const T_PORT_CHANGE move{55555, 51413};
    EXPECT_EQ(Change_Registered_Port_Number(key, 1, &move), 0);
    EXPECT_EQ(Is_Port_Registered(55555, -1, "app#other", nullptr, 0), 0);
    EXPECT_EQ(Is_Port_Registered(51413, -1, "app#other", nullptr, 0), 1);
    // The two refusals differ: -319 for a reserved port, -318 for one registered to another key.
    const T_PORT_CHANGE reserved{51413, 80};
    EXPECT_EQ(Change_Registered_Port_Number(key, 1, &reserved), -319);
    const T_PORT_CHANGE taken{51413, 6881};
    EXPECT_EQ(Change_Registered_Port_Number(key, 1, &taken), -318);
    // A refused change leaves the registration as it was.
    EXPECT_EQ(Is_Port_Registered(51413, -1, "app#other", nullptr, 0), 1);
    const T_PORT_CHANGE bad{0, 1};
    EXPECT_EQ(Change_Registered_Port_Number(key, 1, &bad), -22);
    EXPECT_EQ(Change_Registered_Port_Number(key, 0, &move), -22);
}

TEST(NasRegister, SharesAreRegisteredPerApp) {
    Temp_Nas_Root root;
    root.Write("/etc/nas/shares.json", R"({ "shares": [ { "name": "Download", "volume": 1 },
        { "name": "Watch", "volume": 1 }, { "name": "Movies", "volume": 1 } ] })");
    const char* key = "app#pelloran";
    EXPECT_EQ(Registered(key), std::vector<std::string>{});
    const char* first[] = {"Movies"};
    ASSERT_EQ(Set_Share_Register(key, 0, nullptr, 1, first), 0);
    const char* download[] = {"Download"};
    const char* watch[] = {"Watch"};
    // Both count-and-array pairs are registered, in order, behind the Movies entry already there.
    ASSERT_EQ(Set_Share_Register(key, 1, download, 1, watch), 0);
    EXPECT_EQ(Registered(key), (std::vector<std::string>{"Movies", "Download", "Watch"}));
    const char* all[] = {"Download", "Watch", "Download"};
    // With a single list the register is replaced: Movies goes, and the repeated Download is kept
    // once, at its first place.
    ASSERT_EQ(Set_Share_Register(key, 3, all), 0);
    EXPECT_EQ(Registered(key), (std::vector<std::string>{"Download", "Watch"}));
    const char* missing[] = {"Nope"};
    // A name absent from shares.json is refused, and the earlier registration stays.
    EXPECT_EQ(Set_Share_Register(key, 1, missing), -2);
    EXPECT_EQ(Registered(key), (std::vector<std::string>{"Download", "Watch"}));
    EXPECT_EQ(Registered("app#other"), std::vector<std::string>{});
    EXPECT_EQ(Set_Share_Register("", 1, all), -22);
}

}  // namespace
