/*
 * Checks user lookup, administrator membership and web session lookup against JSON files under a
 * temporary root. Each test creates its Temp_Nas_Root first, because that sets the NAS_ROOT the
 * lookups depend on. Sessions name their user, so finding one also needs a matching entry in
 * users.json.
 */
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// bob's uid is a string and ghost is an administrator without a user entry; neither may count as
// an existing user. carol is an administrator with a nonzero uid, so membership cannot be taken
// from uid 0 alone.
const char* const kUsers = R"({
  "users": [
    { "name": "admin", "uid": 0, "gid": 0 },
    { "name": "alice", "uid": 1001, "gid": 100 },
    { "name": "bob", "uid": "1002", "gid": 100 },
    { "name": "carol", "uid": 1003, "gid": 100 }
  ],
  "administrators": [ "admin", "carol", "ghost" ]
})";

// Expiry times are built from the caller's clock, 600 seconds ahead or 1 second behind, so the
// cases hold whenever the test runs. desktop-carol carries no app.
std::string Sessions(long long now) {
    return R"({ "sessions": [
      { "cookie": "live-alice", "user": "alice", "expiry": )" +
           std::to_string(now + 600) +
           R"(, "app": "pelloran" },
      { "cookie": "desktop-carol", "user": "carol", "expiry": )" +
           std::to_string(now + 600) +
           R"( },
      { "cookie": "old-alice", "user": "alice", "expiry": )" +
           std::to_string(now - 1) +
           R"(, "app": "pelloran" },
      { "cookie": "other-app", "user": "alice", "expiry": )" +
           std::to_string(now + 600) +
           R"(, "app": "photos" },
      { "cookie": "gone-user", "user": "dave", "expiry": )" +
           std::to_string(now + 600) + R"( }
    ] })";
}

TEST(NasUser, FindsUsersByNameAndUid) {
    Temp_Nas_Root root;
    root.Write("/etc/nas/users.json", kUsers);
    T_NAS_USER user{};
    EXPECT_EQ(Nas_Get_User_By_Name("alice", &user), 0);
    EXPECT_STREQ(user.name, "alice");
    EXPECT_EQ(user.uid, 1001);
    EXPECT_EQ(user.gid, 100);
    EXPECT_EQ(Nas_Get_User_By_Uid(1003, &user), 0);
    EXPECT_STREQ(user.name, "carol");
    // An entry with a mistyped uid is not a user.
    EXPECT_EQ(Nas_Get_User_By_Name("bob", &user), -2);
    EXPECT_EQ(Nas_Get_User_By_Uid(4242, &user), -2);
    EXPECT_EQ(Nas_Get_User_By_Name("", &user), -22);

    char name[8];
    EXPECT_EQ(Resolve_Id_To_Name(1001, name, sizeof name), 0);
    EXPECT_STREQ(name, "alice");
    char tiny[3];
    // "alice" needs six bytes with its terminator: the 8-byte buffer above holds it, these three
    // do not.
    EXPECT_EQ(Resolve_Id_To_Name(1001, tiny, sizeof tiny), -75);
    EXPECT_EQ(Resolve_Id_To_Name(77, name, sizeof name), -2);
}

TEST(NasUser, AdministratorsAreListedExistingUsersWithMatchingUid) {
    Temp_Nas_Root root;
    root.Write("/etc/nas/users.json", kUsers);
    // When both are given, uid and name must agree: 1001 with "carol" fails although carol is
    // listed. A uid of -1 or a null name leaves the decision to the other value.
    struct Case {
        int uid;
        const char* name;
        int expected;
    } const cases[] = {
        {0, "admin", 1},    {1003, "carol", 1}, {-1, "carol", 1}, {1003, nullptr, 1},
        {1001, "alice", 0}, {1001, "carol", 0}, {0, "ghost", 0},  {99, nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Is_Nas_Administrators_Member(c.uid, c.name), c.expected)
            << c.uid << " " << (c.name ? c.name : "(null)");
}

TEST(NasUser, WebSessionsAreFoundByCookieAndExpire) {
    Temp_Nas_Root root;
    root.Write("/etc/nas/users.json", kUsers);
    root.Write("/etc/nas/sessions.json", Sessions(time(nullptr)));
    // A session without an app is accepted for pelloran, one made for photos is not. An expired
    // session gives -110 and not -2, so it can be told from an unknown cookie. Cookies must match
    // in full: one character fewer or more finds nothing.
    struct Case {
        const char* cookie;
        const char* app;
        int expected;
        const char* user;
    } const cases[] = {
        {"live-alice", "pelloran", 0, "alice"},   {"desktop-carol", "pelloran", 0, "carol"},
        {"old-alice", "pelloran", -110, nullptr}, {"other-app", "pelloran", -2, nullptr},
        {"gone-user", "pelloran", -2, nullptr},   {"live-alic", "pelloran", -2, nullptr},
        {"live-alicee", "pelloran", -2, nullptr}, {"", "pelloran", -2, nullptr},
    };
    for (const Case& c : cases) {
        T_NAS_WEB_SESSION session{};
        EXPECT_EQ(Nas_Find_Web_Session(c.cookie, c.app, &session), c.expected) << c.cookie;
        if (c.user != nullptr) {
            EXPECT_STREQ(session.user.name, c.user) << c.cookie;
        }
    }
    T_NAS_WEB_SESSION session{};
    ASSERT_EQ(Nas_Find_Web_Session("live-alice", "pelloran", &session), 0);
    EXPECT_EQ(session.user.uid, 1001);
    EXPECT_STREQ(session.app, "pelloran");
    // An oversized cookie is simply not found; it gets no error of its own.
    EXPECT_EQ(Nas_Find_Web_Session(std::string(4096, 'x').c_str(), "pelloran", &session), -2);
}

TEST(NasUser, MissingFilesMeanNobodyAndBrokenFilesAreErrors) {
    Temp_Nas_Root root;
    T_NAS_USER user{};
    EXPECT_EQ(Nas_Get_User_By_Name("alice", &user), -2);
    T_NAS_WEB_SESSION session{};
    EXPECT_EQ(Nas_Find_Web_Session("live-alice", "pelloran", &session), -2);
    // The text stops inside the array, so it does not parse. That gives -61, distinct from the -2
    // of a missing file.
    root.Write("/etc/nas/users.json", "{ \"users\": [ ");
    EXPECT_EQ(Nas_Get_User_By_Name("alice", &user), -61);
    // The membership check answers 0 here and not an error, so even admin is denied while the file
    // cannot be read.
    EXPECT_EQ(Is_Nas_Administrators_Member(0, "admin"), 0);
}

}  // namespace
