/*
 * Wraps json-c's reference-counted values in functions that mostly answer with status codes. Text
 * from a file or a string goes through one strict parser, and a save renders the whole document in
 * memory before the atomic saver gets the bytes. Typed lookups by key share one helper and return
 * borrowed pointers or plain copies, while additions pass the caller's reference on to the
 * container. Nothing is kept between calls, so a value lives as long as its reference count says.
 */
#include "nas/json-file.h"

#include "nas/atomic-save.h"
#include "nas/file-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

// 64 << 20 is 67108864 bytes, well under INT_MAX, so a length within the limit fits the tokener's
// int parameter.
constexpr size_t kMaxJsonFile = 64 << 20;
constexpr int kMaxDepth = 64;
constexpr int kTextFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// Sets *out only on success. Text that stops in the middle of a value, empty text included, gives
// -61, because the tokener is then still waiting for input.
int Parse_Text(const char* text, size_t len, json_object** out) {
    json_tokener* tok = json_tokener_new_ex(kMaxDepth);
    if (tok == nullptr)
        return -ENOMEM;
    // Only standard JSON: no trailing commas, single quotes or bare words.
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    // The status decides, not the pointer, since JSON null is a null pointer as well. Status and
    // end position live in the tokener, so both are read before it is freed.
    const bool complete = json_tokener_get_error(tok) == json_tokener_success;
    size_t used = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (!complete) {
        json_object_put(obj);
        return -61;
    }
    // Whitespace may follow the value: for "{}" plus a space and a newline, used ends at 4, equal
    // to len. A NUL byte after the braces stops the loop at 2, and the text is refused.
    while (used < len && isspace(static_cast<unsigned char>(text[used])))
        ++used;
    if (used != len) {
        json_object_put(obj);
        return -61;
    }
    *out = obj;
    return 0;
}

// The result stays owned by dict, since json_object_object_get_ex does not raise the count. An
// absent key, JSON null and a wrong type all give nullptr, which the Json_Get functions turn into
// 0.
json_object* Find(json_object* dict, const char* key, json_type type) {
    json_object* value = nullptr;
    if (dict == nullptr || key == nullptr || !json_object_is_type(dict, json_type_object) ||
        !json_object_object_get_ex(dict, key, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

}  // namespace

int Json_From_File(const char* path, json_object** out) {
    if (path == nullptr || out == nullptr)
        return -EINVAL;
    std::string text;
    const int rc = Nas_Read_File(path, kMaxJsonFile, text);
    if (rc != 0)
        return rc;
    if (text.size() > static_cast<size_t>(INT_MAX))
        return -EFBIG;
    return Parse_Text(text.data(), text.size(), out);
}

// json-c renders into a buffer that belongs to obj and reuses it at the next rendering, hence the
// copy into out. For the same reason two threads must not render one value at once.
int Json_Pretty_Text(json_object* obj, std::string& out) {
    size_t len = 0;
    const char* text =
        json_object_to_json_string_length(obj, kTextFlags | JSON_C_TO_STRING_PRETTY, &len);
    if (text == nullptr)
        return -ENOMEM;
    // One copy: the room for the newline is there before the text goes in.
    out.clear();
    out.reserve(len + 1);
    out.append(text, len);
    out += '\n';
    return 0;
}

int Json_To_File(const char* path, json_object* obj) {
    std::string data;
    const int rc = path == nullptr ? -EINVAL : Json_Pretty_Text(obj, data);
    return rc != 0 ? rc : Nas_Save_File_Atomic(path, data.data(), data.size());
}

int Json_To_File_Mode(const char* path, json_object* obj, mode_t mode) {
    std::string data;
    const int rc = path == nullptr ? -EINVAL : Json_Pretty_Text(obj, data);
    return rc != 0 ? rc : Nas_Save_File_Atomic_Mode(path, data.data(), data.size(), mode);
}

int Json_From_String(const char* text, json_object** out) {
    if (text == nullptr || out == nullptr)
        return -EINVAL;
    const size_t len = strlen(text);
    if (len > static_cast<size_t>(INT_MAX))
        return -EFBIG;
    return Parse_Text(text, len, out);
}

const char* Json_To_String(json_object* obj) {
    return json_object_to_json_string_ext(obj, kTextFlags);
}

void Json_Free(json_object* obj) {
    json_object_put(obj);
}

json_object* Json_Obj_Dup(json_object* obj) {
    if (obj == nullptr)
        return nullptr;
    // Has to start as nullptr: json_object_deep_copy refuses a destination that already points at
    // something.
    json_object* copy = nullptr;
    if (json_object_deep_copy(obj, &copy, nullptr) != 0)
        return nullptr;
    return copy;
}

int Json_Is_Dict(json_object* obj) {
    return json_object_is_type(obj, json_type_object) ? 1 : 0;
}
int Json_Is_List(json_object* obj) {
    return json_object_is_type(obj, json_type_array) ? 1 : 0;
}

json_object* Json_Dict_Init(void) {
    return json_object_new_object();
}
json_object* Json_List_Init(void) {
    return json_object_new_array();
}

// json_object_object_add takes the reference only when it succeeds, so both error paths drop it
// here; the caller must not free value afterwards, whatever the answer. Replacing a key drops the
// old value's reference, which can leave pointers from an earlier find dangling.
int Json_Dict_Add_Obj(json_object* dict, const char* key, json_object* value) {
    if (key == nullptr || !json_object_is_type(dict, json_type_object)) {
        json_object_put(value);
        return -EINVAL;
    }
    if (json_object_object_add(dict, key, value) != 0) {
        json_object_put(value);
        return -ENOMEM;
    }
    return 0;
}

int Json_Dict_Add_Str(json_object* dict, const char* key, const char* value) {
    if (value == nullptr)
        return -EINVAL;
    json_object* obj = json_object_new_string(value);
    return obj ? Json_Dict_Add_Obj(dict, key, obj) : -ENOMEM;
}

int Json_Dict_Add_Int(json_object* dict, const char* key, long long value) {
    json_object* obj = json_object_new_int64(value);
    return obj ? Json_Dict_Add_Obj(dict, key, obj) : -ENOMEM;
}

int Json_Dict_Add_Bool(json_object* dict, const char* key, int value) {
    json_object* obj = json_object_new_boolean(value != 0);
    return obj ? Json_Dict_Add_Obj(dict, key, obj) : -ENOMEM;
}

int Json_Dict_Add_Double(json_object* dict, const char* key, double value) {
    json_object* obj = json_object_new_double(value);
    return obj ? Json_Dict_Add_Obj(dict, key, obj) : -ENOMEM;
}

// A null value fails the type check, so JSON null cannot be stored this way; Json_Dict_Add_Obj
// accepts it.
int Json_Dict_Add_Dict(json_object* dict, const char* key, json_object* value) {
    if (!json_object_is_type(value, json_type_object)) {
        json_object_put(value);
        return -EINVAL;
    }
    return Json_Dict_Add_Obj(dict, key, value);
}

int Json_Dict_Add_List(json_object* dict, const char* key, json_object* value) {
    if (!json_object_is_type(value, json_type_array)) {
        json_object_put(value);
        return -EINVAL;
    }
    return Json_Dict_Add_Obj(dict, key, value);
}

int Json_Dict_Find_Str(json_object* dict, const char* key, const char** out) {
    return Json_Get_Str(Find(dict, key, json_type_string), out);
}

int Json_Dict_Find_Int(json_object* dict, const char* key, int* out) {
    return Json_Get_Int(Find(dict, key, json_type_int), out);
}

int Json_Dict_Find_Int64(json_object* dict, const char* key, long long* out) {
    return Json_Get_Int64(Find(dict, key, json_type_int), out);
}

int Json_Dict_Find_Bool(json_object* dict, const char* key, int* out) {
    return Json_Get_Bool(Find(dict, key, json_type_boolean), out);
}

// An integer does not count as a double: json-c parses 5 as json_type_int, so it is not found,
// while 5.0 is.
int Json_Dict_Find_Double(json_object* dict, const char* key, double* out) {
    return Json_Get_Double(Find(dict, key, json_type_double), out);
}

int Json_Dict_Find_Dict(json_object* dict, const char* key, json_object** out) {
    json_object* value = Find(dict, key, json_type_object);
    if (value == nullptr || out == nullptr)
        return 0;
    *out = value;
    return 1;
}

int Json_Dict_Find_List(json_object* dict, const char* key, json_object** out) {
    json_object* value = Find(dict, key, json_type_array);
    if (value == nullptr || out == nullptr)
        return 0;
    *out = value;
    return 1;
}

// Presence comes from the answer of json_object_object_get_ex, because value is null both for an
// absent key and for JSON null.
int Json_Dict_Find_Obj(json_object* dict, const char* key, json_object** out) {
    json_object* value = nullptr;
    if (out == nullptr || key == nullptr || !json_object_is_type(dict, json_type_object) ||
        !json_object_object_get_ex(dict, key, &value))
        return 0;
    *out = value;
    return 1;
}

int Json_Dict_Remove(json_object* dict, const char* key) {
    if (key == nullptr || !json_object_is_type(dict, json_type_object))
        return -EINVAL;
    // json_object_object_del returns nothing, so an absent key has to be noticed beforehand.
    if (!json_object_object_get_ex(dict, key, nullptr))
        return -ENOENT;
    json_object_object_del(dict, key);
    return 0;
}

int Json_List_Length(json_object* list) {
    if (!json_object_is_type(list, json_type_array))
        return -EINVAL;
    const size_t len = json_object_array_length(list);
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

// nullptr can also stand for a JSON null element; comparing index with Json_List_Length tells the
// cases apart.
json_object* Json_List_Get(json_object* list, int index) {
    if (!json_object_is_type(list, json_type_array) || index < 0 ||
        static_cast<size_t>(index) >= json_object_array_length(list))
        return nullptr;
    return json_object_array_get_idx(list, static_cast<size_t>(index));
}

int Json_List_Add(json_object* list, json_object* value) {
    if (!json_object_is_type(list, json_type_array)) {
        json_object_put(value);
        return -EINVAL;
    }
    if (json_object_array_add(list, value) != 0) {
        json_object_put(value);
        return -ENOMEM;
    }
    return 0;
}

int Json_List_Add_Str(json_object* list, const char* value) {
    if (value == nullptr)
        return -EINVAL;
    json_object* obj = json_object_new_string(value);
    return obj ? Json_List_Add(list, obj) : -ENOMEM;
}

int Json_List_Add_Int(json_object* list, long long value) {
    json_object* obj = json_object_new_int64(value);
    return obj ? Json_List_Add(list, obj) : -ENOMEM;
}

// Later elements move down by one: after index 1 of three is removed, the former index 2 is at 1.
// A loop that removes while walking should go from the end.
int Json_List_Remove(json_object* list, int index) {
    if (!json_object_is_type(list, json_type_array))
        return -EINVAL;
    if (index < 0 || static_cast<size_t>(index) >= json_object_array_length(list))
        return -ENOENT;
    return json_object_array_del_idx(list, static_cast<size_t>(index), 1) == 0 ? 0 : -EINVAL;
}

// *out points at obj's own text and is good only while obj lives unchanged. Text after an embedded
// NUL is hidden, as no length is handed out.
int Json_Get_Str(json_object* obj, const char** out) {
    if (out == nullptr || !json_object_is_type(obj, json_type_string))
        return 0;
    *out = json_object_get_string(obj);
    return 1;
}

int Json_Get_Int64(json_object* obj, long long* out) {
    if (out == nullptr || !json_object_is_type(obj, json_type_int))
        return 0;
    *out = json_object_get_int64(obj);
    return 1;
}

// Reads 64 bits and then checks the range, so 2147483648 is refused rather than clamped to
// 2147483647 as json_object_get_int would do.
int Json_Get_Int(json_object* obj, int* out) {
    long long value = 0;
    if (out == nullptr || !Json_Get_Int64(obj, &value) || value < INT_MIN || value > INT_MAX)
        return 0;
    *out = static_cast<int>(value);
    return 1;
}

int Json_Get_Bool(json_object* obj, int* out) {
    if (out == nullptr || !json_object_is_type(obj, json_type_boolean))
        return 0;
    *out = json_object_get_boolean(obj) ? 1 : 0;
    return 1;
}

int Json_Get_Double(json_object* obj, double* out) {
    if (out == nullptr || !json_object_is_type(obj, json_type_double))
        return 0;
    *out = json_object_get_double(obj);
    return 1;
}
