#pragma once
// Users, administrators and web sessions of the NAS, from "/etc/nas/users.json" and
// "/etc/nas/sessions.json" (formats in nas/README.md).
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAS_USER_NAME_LEN 64
#define NAS_APP_NAME_LEN 64

typedef struct _T_NAS_USER_ {
    char name[NAS_USER_NAME_LEN];
    int uid;
    int gid;
} T_NAS_USER;

typedef struct _T_NAS_WEB_SESSION_ {
    T_NAS_USER user;             // the session's user, as found in users.json
    long long expiry;            // seconds since the epoch
    char app[NAS_APP_NAME_LEN];  // "" for a desktop session valid for every app
} T_NAS_WEB_SESSION;

// The user of that name / uid: 0; -2 no such user; -22 bad argument; -61 users.json unreadable.
int Nas_Get_User_By_Name(const char* name, T_NAS_USER* user);
int Nas_Get_User_By_Uid(int uid, T_NAS_USER* user);

// 1 when the user is a member of the NAS administrators, 0 otherwise (also on any error).
// With a name, the name must exist and, when uid is 0 or above, have that uid; without a name
// (null or ""), the user is found by uid.
int Is_Nas_Administrators_Member(int uid, const char* user);

// The name of the user with that uid into name: 0; -2 no such user; -75 it does not fit.
int Resolve_Id_To_Name(int uid, char* name, int name_len);

// The web session of that cookie value, valid for app (null or "": any session): 0 and the
// session; -2 no such session (or its user is gone); -110 the session has expired; -22 bad
// argument; -61 a model file unreadable. Cookie values are compared in constant time.
int Nas_Find_Web_Session(const char* cookie, const char* app, T_NAS_WEB_SESSION* session);

#ifdef __cplusplus
}
#endif
