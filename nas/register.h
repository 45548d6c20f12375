#pragma once
// Registration of apps' ports and shares with the NAS ("/etc/nas/ports.json",
// "/etc/nas/registered-shares.json"; formats in nas/README.md). Apps are named by a key such
// as "app#pelloran". Every call below but the last is appended with its arguments and result
// to the registry's log "/etc/nas/registry.log", one JSON object a line.
#ifdef __cplusplus
extern "C" {
#endif

// One change of a registered port.
typedef struct _T_PORT_CHANGE_ {
    int old_port;
    int new_port;
} T_PORT_CHANGE;

// 1 when port is taken for the key's app: reserved by the NAS or registered by another app
// (owner, when not null, gets "system" or that app's key); 0 when free or the key's own;
// -22 bad port or key; -61 the ports file unreadable. protocol: -1 any (the only kind kept).
int Is_Port_Registered(int port, int protocol, const char* key, char* owner, int owner_len);

// Applies count changes to the key's registered ports: each old port of the key's (if
// registered) is let go and the new port registered. All or nothing: 0; -319 a new port is
// reserved by the NAS; -318 a new port is registered by another app; -22 bad arguments;
// -37 the ports file is busy; -61 unreadable.
int Change_Registered_Port_Number(const char* key, int count, const T_PORT_CHANGE* changes);

// The key's registered shares become exactly these names: 0; -2 a share that does not exist;
// -22 bad arguments; -37 busy; -61 unreadable.
int Set_Share_Register(const char* key, int count, const char* const* shares);
// Adds the shares of both lists to the key's registered shares (those registered stay):
// 0 or an error as above.
int Nas_Share_Register_Add(const char* key, int kept_count, const char* const* kept, int add_count,
                           const char* const* add);

// The key's registered shares, as a malloc'd array of malloc'd names: 0, *shares and *count
// (free with Release_Share_String_Array); -22, -61, -12.
int Nas_Get_Registered_Shares(const char* key, char*** shares, int* count);

#ifdef __cplusplus
}

// The registration program's form: the shares it had registered and the shares to add.
inline int Set_Share_Register(const char* key, int kept_count, const char* const* kept,
                              int add_count, const char* const* add) {
    return Nas_Share_Register_Add(key, kept_count, kept, add_count, add);
}
#endif
