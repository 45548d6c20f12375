#pragma once
// JSON values over json-c: files (saved atomically), texts, and typed access to dicts and
// lists. Finds are strict about type: a key that holds another type is not found.
// Ownership: functions that add a value to a dict or list take it over, also when they fail.
#include <json-c/json.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Loads a JSON file: 0 and *out (free with Json_Free); -2 no such file; -61 not JSON (or
// trailing garbage); -27 larger than 64 MiB; another negative errno when unreadable.
int Json_From_File(const char* path, json_object** out);
// Saves obj to path atomically (temporary file, fsync, rename, folder fsync). 0 or negative.
int Json_To_File(const char* path, json_object* obj);
// The same, with the file getting exactly mode whatever it had before (0600 for files that
// hold passwords).
int Json_To_File_Mode(const char* path, json_object* obj, mode_t mode);
// Parses a whole text: 0 and *out; -61 not JSON; -22 null argument.
int Json_From_String(const char* text, json_object** out);
// Compact JSON text of obj, owned by obj (valid until obj is changed or freed); "null" for
// null.
const char* Json_To_String(json_object* obj);
void Json_Free(json_object* obj);
// A deep copy, or NULL.
json_object* Json_Obj_Dup(json_object* obj);
int Json_Is_Dict(json_object* obj);
int Json_Is_List(json_object* obj);

// New empty dict / list, or NULL when out of memory.
json_object* Json_Dict_Init(void);
json_object* Json_List_Init(void);

// Sets key in dict (replacing an old value): 0, -22 not a dict or null key, -12 no memory.
int Json_Dict_Add_Str(json_object* dict, const char* key, const char* value);
int Json_Dict_Add_Int(json_object* dict, const char* key, long long value);
int Json_Dict_Add_Bool(json_object* dict, const char* key, int value);
int Json_Dict_Add_Double(json_object* dict, const char* key, double value);
// Takes over value (any type, NULL for JSON null).
int Json_Dict_Add_Obj(json_object* dict, const char* key, json_object* value);
int Json_Dict_Add_Dict(json_object* dict, const char* key, json_object* value);
int Json_Dict_Add_List(json_object* dict, const char* key, json_object* value);

// 1 and *out when key holds that type, else 0 (*out untouched). Strings and objects found stay
// owned by dict. Find_Int needs a JSON integer within int range.
int Json_Dict_Find_Str(json_object* dict, const char* key, const char** out);
int Json_Dict_Find_Int(json_object* dict, const char* key, int* out);
int Json_Dict_Find_Int64(json_object* dict, const char* key, long long* out);
int Json_Dict_Find_Bool(json_object* dict, const char* key, int* out);
int Json_Dict_Find_Double(json_object* dict, const char* key, double* out);
int Json_Dict_Find_Dict(json_object* dict, const char* key, json_object** out);
int Json_Dict_Find_List(json_object* dict, const char* key, json_object** out);
// Any type, including JSON null (then *out is NULL).
int Json_Dict_Find_Obj(json_object* dict, const char* key, json_object** out);
// Removes key: 0, -2 when absent, -22 not a dict.
int Json_Dict_Remove(json_object* dict, const char* key);

// Number of elements, or -22 when not a list.
int Json_List_Length(json_object* list);
// The element at index (owned by list), or NULL when out of range or not a list.
json_object* Json_List_Get(json_object* list, int index);
// Appends, taking over value: 0, -22 not a list, -12 no memory.
int Json_List_Add(json_object* list, json_object* value);
int Json_List_Add_Str(json_object* list, const char* value);
int Json_List_Add_Int(json_object* list, long long value);
// Removes the element at index: 0, -2 out of range, -22 not a list.
int Json_List_Remove(json_object* list, int index);

// Typed reads of a value: 1 and *out when obj is of that type, else 0.
int Json_Get_Str(json_object* obj, const char** out);
int Json_Get_Int(json_object* obj, int* out);
int Json_Get_Int64(json_object* obj, long long* out);
int Json_Get_Bool(json_object* obj, int* out);
int Json_Get_Double(json_object* obj, double* out);

#ifdef __cplusplus
}

#include <string>

// The text Json_To_File saves for obj: pretty, one newline at the end. 0, or -12.
int Json_Pretty_Text(json_object* obj, std::string& out);
#endif
