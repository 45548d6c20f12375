/*
 * Answers who a user is, whether they are an administrator and which session a cookie belongs to,
 * from the JSON model files. Each call loads what it needs through the Nas_Model functions, and no
 * state is kept here between calls. Session lookup goes from the cookie to a user name and from
 * there to the user's entry, so a session does not outlive its user. The administrator check
 * likewise finds the user's entry first and only then looks for its name in the list.
 */
#include "nas/user.h"

#include "nas/model.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A cookie longer than this is not one we issued; refusing it early bounds the work.
constexpr size_t kMaxCookieLen = 512;

// The longest name has 63 bytes, which leaves room for the NUL in T_NAS_USER and lets
// Read_User_Entry copy without a further check. A name with a NUL inside would compare as its
// shorter beginning later.
bool Valid_User_Name(const std::string& name) {
    return !name.empty() && name.size() < NAS_USER_NAME_LEN &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Reads one users.json entry; false when a field is missing, mistyped or out of range.
bool Read_User_Entry(json_object* entry, T_NAS_USER* user) {
    std::string name;
    long long uid = -1;
    long long gid = -1;
    if (!Nas_Model_Str(entry, "name", name) || !Valid_User_Name(name) ||
        !Nas_Model_Int(entry, "uid", uid) || !Nas_Model_Int(entry, "gid", gid) || uid < 0 ||
        gid < 0 || uid > 0x7fffffff || gid > 0x7fffffff)
        return false;
    memcpy(user->name, name.c_str(), name.size() + 1);
    // The range check above makes these casts lossless; 2147483648 would not fit an int.
    user->uid = static_cast<int>(uid);
    user->gid = static_cast<int>(gid);
    return true;
}

// Finds a user by name (when name is not null) or else by uid.
int Find_User(const char* name, int uid, T_NAS_USER* user) {
    if (user == nullptr)
        return -22;
    // The entries are raw pointers that nothing here releases, so doc has to stay in scope while
    // they are used.
    Json_Ptr doc;
    std::vector<json_object*> entries;
    const int rc = Nas_Model_Load_Entries("users.json", "users", doc, entries);
    if (rc != 0)
        return rc;
    for (json_object* entry : entries) {
        T_NAS_USER found{};
        if (!Read_User_Entry(entry, &found))
            continue;
        // With a name, uid plays no part. When entries share a name or uid, the first valid one
        // wins.
        if (name != nullptr ? strcmp(found.name, name) == 0 : found.uid == uid) {
            *user = found;
            return 0;
        }
    }
    return -2;
}

// Takes a name already found among the users. A load failure, a missing list or an item that is no
// string all lead to false, so an error does not grant rights.
bool Is_Listed_Administrator(const char* name) {
    Json_Ptr doc;
    if (Nas_Model_Load("users.json", doc) != 0)
        return false;
    json_object* admins = Nas_Model_Array(doc.get(), "administrators");
    const size_t count = admins ? json_object_array_length(admins) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object* item = json_object_array_get_idx(admins, i);
        if (json_object_is_type(item, json_type_string) &&
            strcmp(json_object_get_string(item), name) == 0)
            return true;
    }
    return false;
}

// Compares in a time that does not tell where the first difference is. Our own loop rather
// than libcrypto's: every web request checks its session, and taskcgi loads libcrypto only for
// the actions that need it.
bool Same_Cookie(const std::string& stored, const char* given, size_t given_len) {
    if (stored.size() != given_len)
        return false;
    // The differing bits are gathered over the whole length: "abc" against "abd" ends with 7.
    // volatile keeps the compiler from leaving the loop early.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < given_len; ++i)
        difference = difference | static_cast<unsigned char>(stored[i] ^ given[i]);
    return difference == 0;
}

}  // namespace

int Nas_Get_User_By_Name(const char* name, T_NAS_USER* user) {
    if (name == nullptr || *name == '\0')
        return -22;
    return Find_User(name, -1, user);
}

int Nas_Get_User_By_Uid(int uid, T_NAS_USER* user) {
    if (uid < 0)
        return -22;
    return Find_User(nullptr, uid, user);
}

int Is_Nas_Administrators_Member(int uid, const char* user) {
    T_NAS_USER found{};
    const bool by_name = user != nullptr && *user != '\0';
    if (by_name) {
        if (Nas_Get_User_By_Name(user, &found) != 0 || (uid >= 0 && found.uid != uid))
            return 0;
    } else if (Nas_Get_User_By_Uid(uid, &found) != 0) {
        return 0;
    }
    // Uses the name from the entry, because a lookup by uid has no other name to compare.
    return Is_Listed_Administrator(found.name) ? 1 : 0;
}

int Resolve_Id_To_Name(int uid, char* name, int name_len) {
    if (name == nullptr || name_len <= 0)
        return -22;
    name[0] = '\0';
    T_NAS_USER found{};
    int rc = Nas_Get_User_By_Uid(uid, &found);
    if (rc != 0)
        return rc;
    return Nas_Copy_Text(found.name, name, static_cast<size_t>(name_len));
}

int Nas_Find_Web_Session(const char* cookie, const char* app, T_NAS_WEB_SESSION* session) {
    if (cookie == nullptr || session == nullptr)
        return -22;
    // Reads at most 513 bytes: a count of 513 is enough to tell that the cookie is too long.
    const size_t cookie_len = strnlen(cookie, kMaxCookieLen + 1);
    if (cookie_len == 0 || cookie_len > kMaxCookieLen)
        return -2;
    Json_Ptr doc;
    std::vector<json_object*> entries;
    const int rc = Nas_Model_Load_Entries("sessions.json", "sessions", doc, entries);
    if (rc != 0)
        return rc;
    for (json_object* entry : entries) {
        std::string stored;
        std::string user;
        long long expiry = 0;
        if (!Nas_Model_Str(entry, "cookie", stored) || !Same_Cookie(stored, cookie, cookie_len))
            continue;
        // The cookie has matched from here on, so each failure ends the search instead of trying
        // later entries.
        if (!Nas_Model_Str(entry, "user", user) || !Nas_Model_Int(entry, "expiry", expiry))
            return -2;
        std::string session_app;
        if (!Nas_Model_Str(entry, "app", session_app))
            session_app.clear();
        if (app != nullptr && *app != '\0' && !session_app.empty() && session_app != app)
            return -2;
        // The second of expiry itself counts as expired. The app was checked first, so a session
        // of another app gives -2 even when it is also out of date.
        if (static_cast<long long>(time(nullptr)) >= expiry)
            return -110;
        // Built aside and copied when complete, so a failure leaves the caller's session
        // untouched.
        T_NAS_WEB_SESSION found{};
        if (Nas_Get_User_By_Name(user.c_str(), &found.user) != 0)
            return -2;
        found.expiry = expiry;
        if (Nas_Copy_Text(session_app, found.app, sizeof found.app) != 0)
            return -2;
        *session = found;
        return 0;
    }
    return -2;
}
