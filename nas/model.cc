/*
 * Reads and changes JSON documents in the NAS configuration folder. A load goes straight to the
 * file or, in read-once mode, through a mutex-guarded list of kept documents shared by reference
 * count. An update bypasses that list: it takes the file lock, reads afresh, runs the callback,
 * saves, and then drops the kept copy. The helpers below point into such a document or copy values
 * out of it.
 */
#include "nas/model.h"

#include "nas/file-io.h"
#include "nas/json-file.h"
#include "nas/lock.h"
#include "nas/root.h"
#include "nas/owner.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A model file as this process first read it (Nas_Model_Read_Once): its document, or the
// error of a file that does not parse.
struct Kept_Model {
    std::string path;
    Json_Ptr doc;
    // Either 0 with doc set, or -61 with doc empty; other errors are not kept.
    int rc = 0;
};

std::atomic<bool> g_readOnce{false};
std::mutex g_keptMutex;
std::vector<Kept_Model> g_kept;

std::string Model_Path(const char* name) {
    return Nas_Path(std::string("/etc/nas/") + name);
}

int Read_Model(const std::string& path, Json_Ptr& out) {
    json_object* doc = nullptr;
    const int rc = Json_From_File(path.c_str(), &doc);
    if (rc == -ENOENT) {
        out.reset(json_object_new_object());
        return out ? 0 : -ENOMEM;
    }
    // Other failures, an unreadable file included, end as -61 and not as an empty object, so
    // Nas_Model_Update stops instead of saving over a file it could not read.
    if (rc != 0 || !json_object_is_type(doc, json_type_object)) {
        json_object_put(doc);
        return -61;
    }
    out.reset(doc);
    return 0;
}

void Forget_Model(const std::string& path) {
    const std::lock_guard<std::mutex> lock(g_keptMutex);
    std::erase_if(g_kept, [&](const Kept_Model& kept) { return kept.path == path; });
}

}  // namespace

void Nas_Model_Read_Once(int on) {
    g_readOnce = on != 0;
    if (on == 0) {
        const std::lock_guard<std::mutex> lock(g_keptMutex);
        g_kept.clear();
    }
}

int Nas_Model_Load(const char* name, Json_Ptr& out) {
    const std::string path = Model_Path(name);
    if (!g_readOnce)
        return Read_Model(path, out);
    // Held during the read too, so that two threads loading a file for the first time share one
    // document.
    const std::lock_guard<std::mutex> lock(g_keptMutex);
    for (const Kept_Model& kept : g_kept) {
        if (kept.path == path) {
            // The caller gets a reference of its own, so its document outlives Forget_Model and
            // the clearing of the list.
            if (kept.rc == 0)
                out.reset(json_object_get(kept.doc.get()));
            return kept.rc;
        }
    }
    Json_Ptr doc;
    const int rc = Read_Model(path, doc);
    if (rc != 0 && rc != -61)
        return rc;  // out of memory: not an answer to keep
    if (rc == 0)
        out.reset(json_object_get(doc.get()));
    g_kept.push_back({path, std::move(doc), rc});
    return rc;
}

int Nas_Model_Load_Entries(const char* name, const char* key, Json_Ptr& doc,
                           std::vector<json_object*>& entries) {
    const int rc = Nas_Model_Load(name, doc);
    if (rc != 0)
        return rc;
    json_object* list = Nas_Model_Array(doc.get(), key);
    const size_t count = list ? json_object_array_length(list) : 0;
    // Appends without clearing entries first. A JSON null element arrives as nullptr, which the
    // typed field readers below accept.
    for (size_t i = 0; i < count; ++i)
        entries.push_back(json_object_array_get_idx(list, i));
    return 0;
}

int Nas_Model_Update(const char* name, const std::function<int(json_object* doc)>& change) {
    const std::string path = Model_Path(name);
    // The folder must exist before the lock is taken: the lock's name uses the folder resolved
    // through links, which fails for a missing one, and two names would mean two locks.
    const int made = Nas_Make_Folders(Nas_Path("/etc/nas").c_str(), 0755);
    if (made != 0)
        return made;
    // Held until return, so past the save. change must not update the same file itself: the inner
    // call would open the lock file anew, wait 15 seconds and answer -37.
    File_Lock_Guard lock;
    if (lock.Take(path.c_str(), 15000) != 0)
        return -37;
    // Always the file as it is now, under the lock, and a document of its own to change.
    Json_Ptr doc;
    int rc = Read_Model(path, doc);
    if (rc == 0)
        rc = change(doc.get());
    if (rc == 0)
        rc = Json_To_File(path.c_str(), doc.get());
    Forget_Model(path);  // this process reads its own change back
    return rc;
}

json_object* Nas_Model_Array_Made(json_object* doc, const char* key) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(doc, key, &value)) {
        value = json_object_new_array();
        if (value == nullptr || json_object_object_add(doc, key, value) != 0)
            return nullptr;
        return value;
    }
    // A value of another type, JSON null included, is left in place rather than replaced.
    return json_object_is_type(value, json_type_array) ? value : nullptr;
}

json_object* Nas_Model_Array(json_object* doc, const char* key) {
    json_object* value = nullptr;
    if (doc == nullptr || !json_object_object_get_ex(doc, key, &value) ||
        !json_object_is_type(value, json_type_array))
        return nullptr;
    return value;
}

bool Nas_Model_Int(json_object* entry, const char* key, long long& out) {
    json_object* value = nullptr;
    if (entry == nullptr || !json_object_object_get_ex(entry, key, &value) ||
        !json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

bool Nas_Model_Str(json_object* entry, const char* key, std::string& out) {
    json_object* value = nullptr;
    if (entry == nullptr || !json_object_object_get_ex(entry, key, &value) ||
        !json_object_is_type(value, json_type_string))
        return false;
    // Copied by length, so an embedded NUL survives and Nas_Copy_Text can refuse it.
    out.assign(json_object_get_string(value),
               static_cast<size_t>(json_object_get_string_len(value)));
    return true;
}

bool Nas_Model_Bool(json_object* entry, const char* key, bool& out) {
    json_object* value = nullptr;
    if (entry == nullptr || !json_object_object_get_ex(entry, key, &value) ||
        !json_object_is_type(value, json_type_boolean))
        return false;
    out = json_object_get_boolean(value) != 0;
    return true;
}

int Nas_Copy_Text(const std::string& text, char* out, size_t out_len) {
    if (out == nullptr || out_len == 0)
        return -22;
    out[0] = '\0';
    if (text.find('\0') != std::string::npos)
        return -22;
    // The ending NUL needs a byte too: "abc" fits an out_len of 4, while 3 gives -75.
    if (text.size() >= out_len)
        return -75;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

int Nas_Hand_Out_Strings(const std::vector<std::string>& names, char*** out, int* count) {
    // The extra zeroed slot ends the array and gives an empty list a non-null array as well.
    char** array = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    if (array == nullptr)
        return -ENOMEM;
    for (size_t i = 0; i < names.size(); ++i) {
        array[i] = strdup(names[i].c_str());
        if (array[i] == nullptr) {
            for (size_t j = 0; j < i; ++j)
                free(array[j]);
            free(array);
            return -ENOMEM;
        }
    }
    *out = array;
    *count = static_cast<int>(names.size());
    return 0;
}
