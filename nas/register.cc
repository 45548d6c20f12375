/*
 * Keeps two registers for apps, the ports and the shares held by each key, in JSON documents, and
 * logs the calls that query or change them. A logged function builds a record from its raw
 * arguments, an unlogged worker validates them and does the work, and Log_Call adds the result,
 * writes the line and hands the result back. Queries load a document, while changes run in a
 * callback given to Nas_Model_Update. Nas_Get_Registered_Shares is the one public function that
 * writes no log line.
 */
#include "nas/register.h"

#include "nas/file-io.h"
#include "nas/model.h"
#include "nas/root.h"
#include "nas/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr char kLogFile[] = "/etc/nas/registry.log";
// A log grown past this is moved aside to "registry.log.1" (the one before goes).
constexpr off_t kLogMax = 1 << 20;
constexpr int kPortReserved = -319;
constexpr int kPortInUse = -318;

bool Valid_Port(int port) {
    return port >= 1 && port <= 65535;
}
// Accepts 1 to 127 bytes; the null test has to come before the text is read.
bool Valid_Key(const char* key) {
    return key != nullptr && *key != '\0' && strlen(key) < 128;
}

bool Is_Reserved(json_object* doc, int port) {
    json_object* reserved = Nas_Model_Array(doc, "reserved");
    const size_t count = reserved ? json_object_array_length(reserved) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object* item = json_object_array_get_idx(reserved, i);
        // Only integer items count, so a port written as a string reserves nothing, and neither
        // does a missing array.
        if (json_object_is_type(item, json_type_int) && json_object_get_int64(item) == port)
            return true;
    }
    return false;
}

// The key of the app that registered port, or empty.
std::string Port_Owner(json_object* doc, int port) {
    json_object* registered = Nas_Model_Array(doc, "registered");
    const size_t count = registered ? json_object_array_length(registered) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object* entry = json_object_array_get_idx(registered, i);
        long long value = 0;
        std::string owner;
        // An entry lacking its port or key is passed over; if several entries name the port, the
        // first one decides.
        if (Nas_Model_Int(entry, "port", value) && value == port &&
            Nas_Model_Str(entry, "key", owner))
            return owner;
    }
    return {};
}

void Remove_Port(json_object* registered, const char* key, int port) {
    // Runs backwards because a deletion moves the later entries down by one; going forwards would
    // skip the entry after each deleted one. Another key's entry for the same port stays.
    for (size_t i = json_object_array_length(registered); i > 0; --i) {
        json_object* entry = json_object_array_get_idx(registered, i - 1);
        long long value = 0;
        std::string owner;
        if (Nas_Model_Int(entry, "port", value) && value == port &&
            Nas_Model_Str(entry, "key", owner) && owner == key)
            json_object_array_del_idx(registered, i - 1, 1);
    }
}

int Add_Port(json_object* registered, const char* key, int port) {
    json_object* entry = json_object_new_object();
    if (entry == nullptr)
        return -ENOMEM;
    json_object_object_add(entry, "key", json_object_new_string(key));
    json_object_object_add(entry, "port", json_object_new_int(port));
    // On success the array takes over the entry, which must not be released separately.
    return json_object_array_add(registered, entry) == 0 ? 0 : -ENOMEM;
}

// Stops at the first bad name, when out may already hold earlier ones, so callers use out only
// after a 0. A negative result of Is_Share_Exist is passed on as it is.
int Check_Names(int count, const char* const* names, std::vector<std::string>& out) {
    if (count < 0 || (count > 0 && names == nullptr))
        return -EINVAL;
    for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr)
            return -EINVAL;
        const int exists = Is_Share_Exist(names[i]);
        if (exists != 1)
            return exists == 0 ? -ENOENT : exists;
        out.emplace_back(names[i]);
    }
    return 0;
}

// The key's entry of registered-shares.json, made when missing.
json_object* Share_Entry(json_object* doc, const char* key, bool make) {
    json_object* list =
        make ? Nas_Model_Array_Made(doc, "registered") : Nas_Model_Array(doc, "registered");
    const size_t count = list ? json_object_array_length(list) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object* entry = json_object_array_get_idx(list, i);
        std::string owner;
        if (Nas_Model_Str(entry, "key", owner) && owner == key)
            return entry;
    }
    // Null means that the key has no entry when make is false, and that the list could not be had
    // when it is true.
    if (!make || list == nullptr)
        return nullptr;
    json_object* entry = json_object_new_object();
    json_object_object_add(entry, "key", json_object_new_string(key));
    json_object_object_add(entry, "shares", json_object_new_array());
    json_object_array_add(list, entry);
    // The list now owns the entry, so the returned pointer is borrowed and lives only as long as
    // doc.
    return entry;
}

std::vector<std::string> Entry_Shares(json_object* entry) {
    std::vector<std::string> names;
    json_object* shares = Nas_Model_Array(entry, "shares");
    const size_t count = shares ? json_object_array_length(shares) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object* item = json_object_array_get_idx(shares, i);
        if (json_object_is_type(item, json_type_string))
            names.emplace_back(json_object_get_string(item));
    }
    return names;
}

// Either replaces the key's shares or adds to them, keeping order and dropping repeats. With a and
// b stored and names b and c, the result is a, b, c when keep_registered is true, else b, c.
int Store_Shares(const char* key, const std::vector<std::string>& names, bool keep_registered) {
    return Nas_Model_Update("registered-shares.json", [&](json_object* doc) {
        json_object* entry = Share_Entry(doc, key, true);
        if (entry == nullptr)
            return -61;
        std::vector<std::string> all =
            keep_registered ? Entry_Shares(entry) : std::vector<std::string>();
        for (const std::string& name : names)
            if (std::find(all.begin(), all.end(), name) == all.end())
                all.push_back(name);
        json_object* shares = json_object_new_array();
        for (const std::string& name : all)
            json_object_array_add(shares, json_object_new_string(name.c_str()));
        // Adding under an existing name releases the old array. Its names were copied into strings
        // before, so nothing still points into it.
        json_object_object_add(entry, "shares", shares);
        return 0;
    });
}

// Runs on arguments not yet validated, so a null list or a negative count gives an empty array and
// null names are left out.
json_object* Name_Array(int count, const char* const* names) {
    json_object* list = json_object_new_array();
    for (int i = 0; names != nullptr && i < count; ++i)
        if (names[i] != nullptr)
            json_object_array_add(list, json_object_new_string(names[i]));
    return list;
}

// Appends one call with its arguments and result to the registry's log, a JSON object a line,
// so that what apps asked of the registry, in which order, can be seen afterwards.
int Log_Call(json_object* call, int result) {
    json_object_object_add(call, "result", json_object_new_int(result));
    // The text belongs to call, so it is copied into line before json_object_put releases the
    // record. Log_Call thus consumes the record, and callers must not use it afterwards.
    std::string line = json_object_to_json_string_ext(call, JSON_C_TO_STRING_PLAIN);
    json_object_put(call);
    line += '\n';
    const std::string path = Nas_Path(kLogFile);
    struct stat st {};
    // The size is tested before appending, so the line that takes the log past 1048576 bytes still
    // lands in the old file and the next call moves it.
    if (lstat(path.c_str(), &st) == 0 && st.st_size > kLogMax)
        rename(path.c_str(), (path + ".1").c_str());
    // O_APPEND places each write at the current end, also when several processes log. With
    // O_NOFOLLOW a symbolic link at that path makes open fail; the line is then dropped, and the
    // caller's result is the same either way.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        Nas_Write_All(fd, line.data(), line.size());
        close(fd);
    }
    return result;
}

json_object* Call(const char* name, const char* key) {
    json_object* call = json_object_new_object();
    json_object_object_add(call, "call", json_object_new_string(name));
    json_object_object_add(call, "key", json_object_new_string(key != nullptr ? key : ""));
    return call;
}

int Is_Port_Registered_Unlogged(int port, int protocol, const char* key, char* owner,
                                int owner_len) {
    if (!Valid_Port(port) || !Valid_Key(key) || protocol < -1)
        return -EINVAL;
    Json_Ptr doc;
    const int rc = Nas_Model_Load("ports.json", doc);
    if (rc != 0)
        return rc;
    std::string taken_by = Is_Reserved(doc.get(), port) ? "system" : Port_Owner(doc.get(), port);
    // A key's own registration counts as free. If "a" holds port 8080, asking as "a" gives 0 and
    // an empty owner, and asking as "b" gives 1 with owner "a".
    if (taken_by == key)
        taken_by.clear();
    if (owner != nullptr && owner_len > 0)
        Nas_Copy_Text(taken_by, owner, static_cast<size_t>(owner_len));
    return taken_by.empty() ? 0 : 1;
}

int Change_Port_Unlogged(const char* key, int count, const T_PORT_CHANGE* changes) {
    if (!Valid_Key(key) || count < 1 || changes == nullptr)
        return -EINVAL;
    // Checked before the document is opened, so one bad port refuses the whole batch.
    for (int i = 0; i < count; ++i)
        if (!Valid_Port(changes[i].old_port) || !Valid_Port(changes[i].new_port))
            return -EINVAL;
    return Nas_Model_Update("ports.json", [&](json_object* doc) {
        json_object* registered = Nas_Model_Array_Made(doc, "registered");
        if (registered == nullptr)
            return -61;
        // This pass only looks, so a port that is reserved or held by another key refuses the
        // batch before anything in doc is removed or added.
        for (int i = 0; i < count; ++i) {
            const int port = changes[i].new_port;
            if (Is_Reserved(doc, port))
                return kPortReserved;
            const std::string owner = Port_Owner(doc, port);
            if (!owner.empty() && owner != key)
                return kPortInUse;
        }
        for (int i = 0; i < count; ++i) {
            Remove_Port(registered, key, changes[i].old_port);
            // Dropping the key's own entry for the new port first keeps it from being listed twice
            // when the same change is made again. An old port the key does not hold removes
            // nothing, and the new one is still added.
            Remove_Port(registered, key, changes[i].new_port);
            const int rc = Add_Port(registered, key, changes[i].new_port);
            if (rc != 0)
                return rc;
        }
        return 0;
    });
}

int Set_Shares_Unlogged(const char* key, int count, const char* const* shares) {
    std::vector<std::string> names;
    if (!Valid_Key(key))
        return -EINVAL;
    const int rc = Check_Names(count, shares, names);
    // A count of 0 passes the check and stores an empty list, which clears the key's shares but
    // keeps its entry.
    return rc != 0 ? rc : Store_Shares(key, names, false);
}

int Add_Shares_Unlogged(const char* key, int kept_count, const char* const* kept, int add_count,
                        const char* const* add) {
    std::vector<std::string> names;
    if (!Valid_Key(key))
        return -EINVAL;
    // Names from both lists collect in one vector, kept ones first, and Store_Shares merges them
    // with those already stored. The added names are not looked at once a kept one fails.
    int rc = Check_Names(kept_count, kept, names);
    if (rc == 0)
        rc = Check_Names(add_count, add, names);
    return rc != 0 ? rc : Store_Shares(key, names, true);
}

}  // namespace

int Is_Port_Registered(int port, int protocol, const char* key, char* owner, int owner_len) {
    json_object* call = Call("Is_Port_Registered", key);
    json_object_object_add(call, "port", json_object_new_int(port));
    // The worker runs while the arguments are evaluated, so its result is ready before Log_Call
    // writes the line.
    return Log_Call(call, Is_Port_Registered_Unlogged(port, protocol, key, owner, owner_len));
}

int Change_Registered_Port_Number(const char* key, int count, const T_PORT_CHANGE* changes) {
    json_object* call = Call("Change_Registered_Port_Number", key);
    json_object* list = json_object_new_array();
    // Logged before validation, so refused calls leave a trace too; null changes or a count below
    // 1 give an empty list.
    for (int i = 0; changes != nullptr && i < count; ++i) {
        json_object* pair = json_object_new_array();
        json_object_array_add(pair, json_object_new_int(changes[i].old_port));
        json_object_array_add(pair, json_object_new_int(changes[i].new_port));
        json_object_array_add(list, pair);
    }
    json_object_object_add(call, "changes", list);
    return Log_Call(call, Change_Port_Unlogged(key, count, changes));
}

int Set_Share_Register(const char* key, int count, const char* const* shares) {
    json_object* call = Call("Set_Share_Register", key);
    json_object_object_add(call, "shares", Name_Array(count, shares));
    return Log_Call(call, Set_Shares_Unlogged(key, count, shares));
}

int Nas_Share_Register_Add(const char* key, int kept_count, const char* const* kept, int add_count,
                           const char* const* add) {
    // Logged under the same name as a plain Set_Share_Register call; the "kept" and "added"
    // fields, in place of "shares", tell the two apart.
    json_object* call = Call("Set_Share_Register", key);
    json_object_object_add(call, "kept", Name_Array(kept_count, kept));
    json_object_object_add(call, "added", Name_Array(add_count, add));
    return Log_Call(call, Add_Shares_Unlogged(key, kept_count, kept, add_count, add));
}

int Nas_Get_Registered_Shares(const char* key, char*** shares, int* count) {
    if (!Valid_Key(key) || shares == nullptr || count == nullptr)
        return -EINVAL;
    Json_Ptr doc;
    const int rc = Nas_Model_Load("registered-shares.json", doc);
    if (rc != 0)
        return rc;
    // Only looks the key up and makes no entry, so a key that never registered gets an empty list
    // rather than an error.
    json_object* entry = Share_Entry(doc.get(), key, false);
    return Nas_Hand_Out_Strings(entry ? Entry_Shares(entry) : std::vector<std::string>(), shares,
                                count);
}
