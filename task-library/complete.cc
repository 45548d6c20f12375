#include "task-library/complete.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"
#include "task-library/owned-path.h"

namespace complete_file {

int Load(const char* fixed_path, json_object** doc) {
    return Json_From_File(Nas_Path(fixed_path).c_str(), doc);
}

int Save(const char* fixed_path, json_object* doc) {
    return Json_To_File(Nas_Path(fixed_path).c_str(), doc);
}

int Save_Extract_List(json_object* doc) {
    return Json_To_File_Mode(Nas_Path(DEREV_EXTRACT_LIST_FILE).c_str(), doc, 0600);
}

json_object* Files_Made(json_object* doc) {
    if (doc == nullptr || !Json_Is_Dict(doc))
        return nullptr;
    json_object* files = nullptr;
    if (Json_Dict_Find_List(doc, "files", &files))
        return files;
    files = Json_List_Init();
    if (files == nullptr || Json_Dict_Add_List(doc, "files", files) != 0)
        return nullptr;
    return files;
}

std::string Text(json_object* dict, const char* key) {
    const char* value = nullptr;
    return Json_Dict_Find_Str(dict, key, &value) ? std::string(value) : std::string();
}

std::string Torrent_Id(json_object* torrent) {
    int id = 0;
    if (Json_Dict_Find_Int(torrent, "id", &id)) {
        char text[16];
        snprintf(text, sizeof text, "%d", id);
        return text;
    }
    return Text(torrent, "id");
}

namespace {

// The text with its ASCII letters in lower case (as strcasecmp compares them).
std::string Lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string Torrent_Hash(json_object* torrent) {
    const std::string hash = Text(torrent, DEREV_KEY_HASH);
    return Lowered(hash.empty() ? Text(torrent, "hashString") : hash);
}

namespace {

// The two sets of the index a record is entered in, by its id and hash as they are now.
std::array<std::set<int>*, 2> Sets_Of(Record_Index* index, json_object* record) {
    const std::string hash = Torrent_Hash(record);
    const std::string id = Text(record, DEREV_KEY_ID);
    return {&index->by_id[id], hash.empty() ? &index->unhashed[id] : &index->hashed[hash]};
}

}  // namespace

void Index_Add(Record_Index* index, json_object* record, int i) {
    for (std::set<int>* set : Sets_Of(index, record))
        set->insert(i);
}

void Index_Remove(Record_Index* index, json_object* record, int i) {
    for (std::set<int>* set : Sets_Of(index, record))
        set->erase(i);
}

Record_Index Index_Records(json_object* files) {
    Record_Index index;
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i)
        Index_Add(&index, Json_List_Get(files, i), i);
    return index;
}

namespace {

int First_Of(const std::unordered_map<std::string, std::set<int>>& keyed, const std::string& key) {
    const auto found = keyed.find(key);
    return found == keyed.end() || found->second.empty() ? -1 : *found->second.begin();
}

}  // namespace

int Index_Find(const Record_Index& index, json_object* torrent) {
    const std::string hash = Torrent_Hash(torrent);
    const std::string id = Torrent_Id(torrent);
    if (hash.empty())
        return First_Of(index.by_id, id);
    // A record that knows the hash wins over one that merely shares the id; a record with
    // another hash is another torrent's.
    const int by_hash = First_Of(index.hashed, hash);
    return by_hash >= 0 ? by_hash : First_Of(index.unhashed, id);
}

std::set<int> Index_Find_All(const Record_Index& index, json_object* torrent) {
    const std::string hash = Torrent_Hash(torrent);
    const std::string id = Torrent_Id(torrent);
    std::set<int> all;
    auto take = [&](const std::unordered_map<std::string, std::set<int>>& keyed,
                    const std::string& key) {
        const auto found = keyed.find(key);
        if (found != keyed.end())
            all.insert(found->second.begin(), found->second.end());
    };
    if (hash.empty()) {
        take(index.by_id, id);
    } else {
        take(index.hashed, hash);
        take(index.unhashed, id);
    }
    return all;
}

int Find_Record(json_object* files, json_object* torrent) {
    return Index_Find(Index_Records(files), torrent);
}

std::string Cut_Unwanted(const std::string& list) {
    if (list.size() <= DEREV_FILE_UNWANTED_MAX)
        return list;
    // Cutting inside a number would name another file: keep whole numbers only.
    const size_t comma = list.rfind(',', DEREV_FILE_UNWANTED_MAX);
    return comma == std::string::npos ? std::string() : list.substr(0, comma);
}

}  // namespace complete_file

using namespace complete_file;

namespace {

// The record of id in files (ids compared ignoring case), or -1.
int Find_Id_Caseless(json_object* files, const char* id) {
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        const char* rid = nullptr;
        if (Json_Dict_Find_Str(Json_List_Get(files, i), DEREV_KEY_ID, &rid) &&
            strcasecmp(rid, id) == 0)
            return i;
    }
    return -1;
}

// The record of id compared exactly, stopping at the first record without "id": the record,
// or NULL with *rc -1 (none) or -61 (no list).
json_object* Find_Id_Exact(json_object* doc, const char* id, int* rc) {
    json_object* files = nullptr;
    if (doc == nullptr || !Json_Dict_Find_List(doc, "files", &files)) {
        *rc = DEREV_ERR_NO_LIST;
        return nullptr;
    }
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        json_object* record = Json_List_Get(files, i);
        const char* rid = nullptr;
        if (!Json_Dict_Find_Str(record, DEREV_KEY_ID, &rid))
            break;
        if (strcmp(rid, id) == 0) {
            *rc = 0;
            return record;
        }
    }
    *rc = DEREV_ERR_NO_RECORD;
    return nullptr;
}

const char* Or_Empty(const char* text) {
    return text != nullptr ? text : "";
}

int Valid_Hash(const char* hash) {
    if (hash == nullptr || strlen(hash) != 40)
        return 0;
    for (const char* p = hash; *p != '\0'; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

}  // namespace

namespace {

// What this process last wrote to the completion file by an add. While the file still holds
// exactly that text, the next add of a new id appends its record's text rather than parsing
// the whole file and writing it out again: the same bytes that rewrite gives, at a cost that
// does not grow with the records parsed and written.
struct Written_Text {
    std::string text;                     // "" when nothing is known
    std::string read;                     // the file as the add found it (its room kept)
    std::unordered_set<std::string> ids;  // its records' ids, lower-case (strcasecmp's match)
    bool appendable = false;              // "files" its last key, with a record in it
};

std::mutex g_written_guard;
Written_Text g_written;

// How a pretty document whose last key is a list of records ends.
constexpr char kListTail[] = "\n  ]\n}\n";
constexpr size_t kMaxFile = 64 << 20;

void Remember(json_object* doc, json_object* files, std::string text) {
    g_written.ids.clear();
    const int count = Json_List_Length(files);
    for (int i = 0; i < count; ++i) {
        const char* id = nullptr;
        if (Json_Dict_Find_Str(Json_List_Get(files, i), DEREV_KEY_ID, &id))
            g_written.ids.insert(Lowered(id));
    }
    const char* last_key = nullptr;
    json_object_object_foreach(doc, key, value) {
        (void)value;
        last_key = key;
    }
    const size_t tail = sizeof kListTail - 1;
    g_written.appendable = count > 0 && last_key != nullptr && strcmp(last_key, "files") == 0 &&
                           text.size() > tail &&
                           text.compare(text.size() - tail, tail, kListTail) == 0;
    g_written.text = std::move(text);
}

void Forget_Written() {
    g_written.text.clear();
    g_written.ids.clear();
    g_written.appendable = false;
}

// The record's text as the pretty writer puts it into the list: one level of a record in a
// list of the document deeper (a string's newline is escaped, so every line is the layout's).
int Listed_Record_Text(json_object* record, std::string* out) {
    std::string alone;
    const int rc = Json_Pretty_Text(record, alone);
    if (rc != 0)
        return rc;
    alone.pop_back();  // the file's final newline
    out->assign(",\n    ");
    out->reserve(alone.size() * 5 / 4 + 8);
    for (char c : alone) {
        *out += c;
        if (c == '\n')
            out->append("    ");
    }
    return 0;
}

// The new record of an add.
json_object* New_Record(const char* title, const char* tar_dir, const std::string& unwanted,
                        const char* save_path, const char* id, const char* incomplete_dir) {
    json_object* record = Json_Dict_Init();
    Json_Dict_Add_Str(record, DEREV_KEY_TITLE, Or_Empty(title));
    Json_Dict_Add_Str(record, DEREV_KEY_FILENAME, Or_Empty(title));
    Json_Dict_Add_Str(record, DEREV_KEY_FILE_UNWANTED, unwanted.c_str());
    Json_Dict_Add_Str(record, DEREV_KEY_TAR_DIR, Or_Empty(tar_dir));
    Json_Dict_Add_Str(record, DEREV_KEY_SAVE_PATH, Or_Empty(save_path));
    Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR, Or_Empty(incomplete_dir));
    Json_Dict_Add_Str(record, DEREV_KEY_ID, id);
    Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 0);
    return record;
}

void Keep_Valid_Hash(json_object* record, const char* hash) {
    if (Valid_Hash(hash))
        Json_Dict_Add_Str(record, DEREV_KEY_HASH, Lowered(hash).c_str());
}

// An add of a new id to the text this process wrote last, which the file still holds: 0, or
// 1 when the text does not allow it (the whole file is then read and written). The text stays
// in its buffer from add to add: no fresh pages to fault in for each.
int Append_Record(const std::string& now, json_object* record, const char* id) {
    if (!g_written.appendable || now != g_written.text || g_written.ids.count(Lowered(id)) > 0)
        return 1;
    std::string listed;
    int rc = Listed_Record_Text(record, &listed);
    if (rc != 0)
        return rc;
    std::string& text = g_written.text;
    const size_t tail = sizeof kListTail - 1;
    text.erase(text.size() - tail);
    text.append(listed).append(kListTail, tail);
    rc = Nas_Save_File_Atomic(Nas_Path(DEREV_COMPLETE_FILE).c_str(), text.data(), text.size());
    if (rc != 0) {
        Forget_Written();
        return rc;
    }
    g_written.ids.insert(Lowered(id));
    return 0;
}

}  // namespace

int DEREV_Add_To_Complete_File_With_Hash(const char* title, const char* tar_dir,
                                         const char* file_unwanted, const char* save_path,
                                         const char* id, const char* incomplete_dir,
                                         const char* hash) {
    if (id == nullptr || *id == '\0')
        return -EINVAL;
    std::lock_guard<std::mutex> written(g_written_guard);
    File_Lock_Guard lock;
    if (lock.Take(DEREV_COMPLETE_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    const std::string path = Nas_Path(DEREV_COMPLETE_FILE);
    std::string& now = g_written.read;
    const bool read = Nas_Read_File(path.c_str(), kMaxFile, now) == 0;
    const std::string unwanted = Cut_Unwanted(Or_Empty(file_unwanted));
    if (read) {
        Json_Ptr record(New_Record(title, tar_dir, unwanted, save_path, id, incomplete_dir));
        Keep_Valid_Hash(record.get(), hash);
        const int rc = Append_Record(now, record.get(), id);
        if (rc != 1)
            return rc;
    }
    // The whole file: a missing or unreadable one is an empty one.
    json_object* parsed = nullptr;
    if (!read || now.find('\0') != std::string::npos ||
        Json_From_String(now.c_str(), &parsed) != 0 || !Json_Is_Dict(parsed)) {
        Json_Free(parsed);
        parsed = Json_Dict_Init();
    }
    Json_Ptr doc(parsed);
    json_object* files = Files_Made(doc.get());
    if (files == nullptr)
        return -ENOMEM;
    const int index = Find_Id_Caseless(files, id);
    json_object* record = nullptr;
    if (index < 0) {
        record = New_Record(title, tar_dir, unwanted, save_path, id, incomplete_dir);
        Json_List_Add(files, record);
    } else {
        record = Json_List_Get(files, index);
        Json_Dict_Add_Str(record, DEREV_KEY_FILE_UNWANTED, unwanted.c_str());
        Json_Dict_Add_Str(record, DEREV_KEY_SAVE_PATH, Or_Empty(save_path));
        Json_Dict_Add_Str(record, DEREV_KEY_INCOMPLETE_DIR, Or_Empty(incomplete_dir));
        Json_Dict_Add_Bool(record, DEREV_KEY_MOVED, 0);
    }
    Keep_Valid_Hash(record, hash);
    std::string text;
    int rc = Json_Pretty_Text(doc.get(), text);
    if (rc == 0)
        rc = Nas_Save_File_Atomic(path.c_str(), text.data(), text.size());
    if (rc == 0)
        Remember(doc.get(), files, std::move(text));
    else
        Forget_Written();
    return rc;
}

int DEREV_Add_To_Complete_File(const char* title, const char* tar_dir, const char* file_unwanted,
                               const char* save_path, const char* id, const char* incomplete_dir) {
    return DEREV_Add_To_Complete_File_With_Hash(title, tar_dir, file_unwanted, save_path, id,
                                                incomplete_dir, nullptr);
}

int DEREV_Id_To_Remove_Torrent_In_Extract_File(const char* ids) {
    if (ids == nullptr)
        return 0;
    File_Lock_Guard lock;
    if (lock.Take(DEREV_EXTRACT_LIST_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    json_object* doc = nullptr;
    json_object* files = nullptr;
    if (Load(DEREV_EXTRACT_LIST_FILE, &doc) != 0 || !Json_Dict_Find_List(doc, "files", &files)) {
        Json_Free(doc);
        return -1;
    }
    std::string all(ids);
    size_t start = 0;
    while (start <= all.size()) {
        const size_t comma = all.find(',', start);
        const std::string one =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const long id = strtol(one.c_str(), &end, 10);
        if (!one.empty() && *end == '\0') {
            const int count = Json_List_Length(files);
            for (int i = 0; i < count; ++i) {
                int rid = 0;
                if (Json_Dict_Find_Int(Json_List_Get(files, i), "id", &rid) && rid == id) {
                    Json_List_Remove(files, i);
                    break;
                }
            }
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const int rc = Save_Extract_List(doc);
    Json_Free(doc);
    return rc;
}

int DEREV_Set_Complete_Conf_Value_Bool(const char* key, const char* id, int value) {
    if (key == nullptr || id == nullptr)
        return -EINVAL;
    File_Lock_Guard lock;
    if (lock.Take(DEREV_COMPLETE_FILE, DEREV_COMPLETE_LOCK_WAIT_MS) != 0)
        return DEREV_ERR_LOCK;
    json_object* doc = nullptr;
    if (Load(DEREV_COMPLETE_FILE, &doc) != 0) {
        Json_Free(doc);
        return DEREV_ERR_NO_LIST;
    }
    int rc = 0;
    json_object* record = Find_Id_Exact(doc, id, &rc);
    if (record != nullptr) {
        Json_Dict_Add_Bool(record, key, value != 0);
        rc = Save(DEREV_COMPLETE_FILE, doc);
    }
    Json_Free(doc);
    return rc;
}

namespace {

// Reads the record of id in the completion file: 0 with read()'s result, -2 without such a
// record, DEREV_ERR_NO_LIST without a file.
template <typename Read>
int Read_Complete_Record(const char* id, Read read) {
    json_object* doc = nullptr;
    if (Load(DEREV_COMPLETE_FILE, &doc) != 0) {
        Json_Free(doc);
        return DEREV_ERR_NO_LIST;
    }
    int rc = 0;
    json_object* record = Find_Id_Exact(doc, id, &rc);
    if (record != nullptr)
        rc = read(record);
    Json_Free(doc);
    return rc;
}

}  // namespace

int DEREV_Get_Complete_Conf_Value_Bool(const char* key, const char* id, int& out) {
    if (key == nullptr || id == nullptr)
        return -EINVAL;
    return Read_Complete_Record(id, [&](json_object* record) {
        return Json_Dict_Find_Bool(record, key, &out) ? 0 : -ENOENT;
    });
}

int DEREV_Get_Complete_Conf_Value_String(const char* key, const char* id, char* buffer, int size) {
    if (key == nullptr || id == nullptr || buffer == nullptr || size < 1)
        return -EINVAL;
    buffer[0] = '\0';
    return Read_Complete_Record(id, [&](json_object* record) {
        const char* value = nullptr;
        if (!Json_Dict_Find_Str(record, key, &value))
            return -ENOENT;
        snprintf(buffer, static_cast<size_t>(size), "%s", value);
        return 0;
    });
}

int DEREV_Get_Extract_Conf_Value_Bool(const char* key, const char* id, int& out) {
    if (key == nullptr || id == nullptr)
        return -EINVAL;
    json_object* doc = nullptr;
    json_object* files = nullptr;
    if (Load(DEREV_EXTRACT_LIST_FILE, &doc) != 0 || !Json_Dict_Find_List(doc, "files", &files)) {
        Json_Free(doc);
        return DEREV_ERR_NO_LIST;
    }
    char* end = nullptr;
    const long wanted = strtol(id, &end, 10);
    int rc = DEREV_ERR_NO_LIST;
    const int count = Json_List_Length(files);
    for (int i = 0; *id != '\0' && *end == '\0' && i < count; ++i) {
        json_object* record = Json_List_Get(files, i);
        int rid = 0;
        if (!Json_Dict_Find_Int(record, "id", &rid)) {
            rc = DEREV_ERR_NO_RECORD;
            break;
        }
        if (rid != wanted)
            continue;
        int flag = 0;
        if (Json_Dict_Find_Int(record, key, &flag) || Json_Dict_Find_Bool(record, key, &flag)) {
            out = flag;
            rc = 0;
        }
        break;
    }
    Json_Free(doc);
    return rc;
}

int DEREV_Remove_Unnecessary_Info_From_Mem(json_object* complete, json_object* torrents) {
    json_object* records = nullptr;
    json_object* list = nullptr;
    if (complete == nullptr || torrents == nullptr ||
        !Json_Dict_Find_List(complete, "files", &records) ||
        !Json_Dict_Find_List(torrents, "files", &list))
        return -1;
    // The torrents' keys, once: a record is kept when some torrent has its hash, or its id where
    // one of the two has no hash.
    std::set<std::string> hashes, ids, unhashed_ids;
    const int torrent_count = Json_List_Length(list);
    for (int t = 0; t < torrent_count; ++t) {
        json_object* torrent = Json_List_Get(list, t);
        const std::string hash = Torrent_Hash(torrent);
        const std::string id = Torrent_Id(torrent);
        ids.insert(id);
        if (hash.empty())
            unhashed_ids.insert(id);
        else
            hashes.insert(hash);
    }
    for (int i = 0; i < Json_List_Length(records);) {
        json_object* record = Json_List_Get(records, i);
        const std::string hash = Torrent_Hash(record);
        const std::string id = Text(record, DEREV_KEY_ID);
        const bool kept =
            hash.empty() ? ids.count(id) > 0 : hashes.count(hash) > 0 || unhashed_ids.count(id) > 0;
        if (kept)
            ++i;
        else
            Json_List_Remove(records, i);  // the next record moved into its place
    }
    return 0;
}

namespace {

// The folder at an absolute path, walked from its share: 0 and *fd, or the walk's error.
int Open_Walked(const char* path, Unique_Fd* fd) {
    int raw = -1;
    const int rc = Owned_Open_Folder(Nas_Path(path), &raw);
    fd->reset(raw);
    return rc;
}

// The destination, made below its walked parent when missing: for the parent's owner, mode
// 0777, and only where that owner may create entries.
int Open_Or_Make_Destination(const std::string& destination, Unique_Fd* fd) {
    if (Open_Walked(destination.c_str(), fd) == 0)
        return 0;
    const size_t slash = destination.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return -EINVAL;
    Unique_Fd parent;
    int rc = Open_Walked(destination.substr(0, slash).c_str(), &parent);
    if (rc != 0)
        return rc;
    struct stat st {};
    if (fstat(parent.get(), &st) != 0)
        return -errno;
    const Owned_User owner{static_cast<int>(st.st_uid), static_cast<int>(st.st_gid)};
    int raw = -1;
    Owned_Mark mark;
    rc = Owned_Make_Folder(parent.get(), destination.substr(slash + 1), owner, 0777, &raw, &mark);
    fd->reset(raw);
    return rc;
}

}  // namespace

int DEREV_Mv_Folder_To_Destination(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr)
        return -EINVAL;
    Unique_Fd to;
    int rc = Open_Or_Make_Destination(Nas_Path(destination), &to);
    if (rc != 0)
        return rc;
    Unique_Fd from;
    rc = Open_Walked(source, &from);
    if (rc == -ENOENT || rc == -EACCES)
        return 0;  // an unreadable source does nothing
    if (rc != 0)
        return rc;
    return Owned_Move_Entries(from.get(), to.get(), true);
}
