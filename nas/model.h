#pragma once
// The model files of the NAS ("/etc/nas/*.json" under the NAS root), described in
// nas/README.md. They are re-read on every call so that a change is seen at once, unless the
// process asked to read each file once (Nas_Model_Read_Once).
#include <json-c/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nas/owner.h"

// For a process that lives for one request (a CGI program): each model file is read on its first
// load and that document (or its -61) answers every later load, so that a request sees one
// state of the files throughout. This process's own Nas_Model_Update reads the file afresh and
// is seen by its next load. Long-lived processes (the daemons) leave it off: every load then
// reads the file. Off also forgets what was kept.
void Nas_Model_Read_Once(int on);

// Loads the model file "/etc/nas/<name>". A missing file gives an empty object and 0; a file
// that does not parse or is not an object gives -61. The document is only read, never changed
// (under Nas_Model_Read_Once it is shared by every load of the file).
int Nas_Model_Load(const char* name, Json_Ptr& out);

// Loads the model file "/etc/nas/<name>" (as Nas_Model_Load) and lists the elements of its
// array under key (none when absent); the elements live as long as doc.
int Nas_Model_Load_Entries(const char* name, const char* key, Json_Ptr& doc,
                           std::vector<json_object*>& entries);

// Changes the model file "/etc/nas/<name>" under its file lock: loads it (missing: empty
// object), lets change edit it, and saves it atomically when change answers 0. The answer
// of change, -37 when the lock is not had, or the load's or save's error.
int Nas_Model_Update(const char* name, const std::function<int(json_object* doc)>& change);

// The array under key, created empty when absent; nullptr when key holds something else.
json_object* Nas_Model_Array_Made(json_object* doc, const char* key);

// The array under key, or nullptr when absent or not an array.
json_object* Nas_Model_Array(json_object* doc, const char* key);

// Typed fields of a model entry: false when absent or of another type.
bool Nas_Model_Int(json_object* entry, const char* key, long long& out);
bool Nas_Model_Str(json_object* entry, const char* key, std::string& out);
bool Nas_Model_Bool(json_object* entry, const char* key, bool& out);

// Hands names out as a malloc'd array of malloc'd texts (NULL-terminated, count beside it,
// freed by Release_Share_String_Array): 0 or -12.
int Nas_Hand_Out_Strings(const std::vector<std::string>& names, char*** out, int* count);

// Copies text into a fixed buffer: 0; -75 when it does not fit, -22 for an embedded NUL
// (out is then empty).
int Nas_Copy_Text(const std::string& text, char* out, size_t out_len);
