#pragma once
// The model files of the NAS ("/etc/nas/*.json" under the NAS root), described in
// nas/README.md. They are re-read on every call so that a change is seen at once.
#include <json-c/json.h>

#include <memory>
#include <string>

struct Nas_Json_Deleter {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using Nas_Json_Ptr = std::unique_ptr<json_object, Nas_Json_Deleter>;

// Loads the model file "/etc/nas/<name>". A missing file gives an empty object and 0; a file
// that does not parse or is not an object gives -61.
int Nas_Model_Load(const char* name, Nas_Json_Ptr& out);

// The array under key, or nullptr when absent or not an array.
json_object* Nas_Model_Array(json_object* doc, const char* key);

// Typed fields of a model entry: false when absent or of another type.
bool Nas_Model_Int(json_object* entry, const char* key, long long& out);
bool Nas_Model_Str(json_object* entry, const char* key, std::string& out);
bool Nas_Model_Bool(json_object* entry, const char* key, bool& out);

// Copies text into a fixed buffer: 0; -75 when it does not fit, -22 for an embedded NUL
// (out is then empty).
int Nas_Copy_Text(const std::string& text, char* out, size_t out_len);
