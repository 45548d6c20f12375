#include "nas/model.h"

#include "nas/json-file.h"
#include "nas/root.h"

#include <cerrno>
#include <cstring>

int Nas_Model_Load(const char* name, Nas_Json_Ptr& out) {
    const std::string path = Nas_Path(std::string("/etc/nas/") + name);
    json_object* doc = nullptr;
    const int rc = Json_From_File(path.c_str(), &doc);
    if (rc == -ENOENT) {
        out.reset(json_object_new_object());
        return out ? 0 : -ENOMEM;
    }
    if (rc != 0 || !json_object_is_type(doc, json_type_object)) {
        json_object_put(doc);
        return -61;
    }
    out.reset(doc);
    return 0;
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
    if (text.size() >= out_len)
        return -75;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}
