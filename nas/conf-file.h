#pragma once
// Conf files: sections headed by a name in square brackets, holding "key = value" lines.
// A file is read into a list of sections, each with its list of pairs; a rewrite keeps the
// order, the comments and every line it did not change byte for byte, so that other sections
// and keys survive. Saves are atomic. All strings of the nodes are malloc'd and owned by them.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _T_PAIR_NODE_ {
    char* key;    // NULL for a comment, blank or unparsable line, kept as it stands
    char* value;  // the text after the first "=", blanks around it trimmed
    char* line;   // the line as read, with its line ending; NULL for a pair made in memory
    struct _T_PAIR_NODE_* next;
} T_PAIR_NODE;

typedef struct _T_SECT_NODE_ {
    char* name;  // NULL for the lines before the first section header
    char* line;  // the header line as read; NULL for a section made in memory
    T_PAIR_NODE* pairs;
    struct _T_SECT_NODE_* next;
} T_SECT_NODE;

// Errors beyond negative errno values.
#define NAS_CONF_NO_KEY (-42)  // the section has no such key

// How pairs are written: 0 "key = value" (the default), 1 "key=value". Per thread. 0 or -22.
int Set_Pair_Format(int format);

// Reads a conf file: 0 and *list (never NULL: its first node holds the lines before the first
// header); -2 no such file; -27 larger than 4 MiB; another negative errno.
int Read_Conf_File(const char* path, T_SECT_NODE** list);
// The pairs of one section of a file, as a new list (free with Release_Pair_List); 0, -2 when
// the file or the section is missing.
int Get_Conf_File_Section(const char* path, const char* section, T_PAIR_NODE** pairs);
// Saves the list to path atomically; a section or pair left out of the list is left out of the
// file. 0 or a negative errno.
int Write_Conf_File(const char* path, const T_SECT_NODE* list);
int Update_Conf_File(const char* path, const T_SECT_NODE* list);
void Release_Sect_List(T_SECT_NODE* list);
void Release_Pair_List(T_PAIR_NODE* pairs);

// Values of a section in a list: 0 and the value; -2 no such section; -42 no such key; -22 a
// value that is not of the type (integers in int range; booleans: 1/0, yes/no, true/false,
// on/off, any case); -75 the text does not fit.
int Get_Sect_Integer_Value(const T_SECT_NODE* list, const char* section, const char* key,
                           int* value);
int Get_Sect_Boolean_Value(const T_SECT_NODE* list, const char* section, const char* key,
                           int* value);
int Get_Sect_String_Value(const T_SECT_NODE* list, const char* section, const char* key,
                          char* value, int size);
// Sets a value, adding the key at the end of its section and the section at the end of the
// list when missing. Booleans are written "TRUE" / "FALSE". 0; -22 for a null list, or a key,
// value or section name that would break the file's lines; -12 no memory.
int Set_Sect_Integer_Value(T_SECT_NODE* list, const char* section, const char* key, int value);
int Set_Sect_Boolean_Value(T_SECT_NODE* list, const char* section, const char* key, int value);
int Set_Sect_String_Value(T_SECT_NODE* list, const char* section, const char* key,
                          const char* value);

// The same on a pair list.
int Get_Pair_Integer_Value(const T_PAIR_NODE* pairs, const char* key, int* value);
int Get_Pair_Boolean_Value(const T_PAIR_NODE* pairs, const char* key, int* value);
int Get_Pair_String_Value(const T_PAIR_NODE* pairs, const char* key, char* value, int size);
int Set_Pair_Integer_Value(T_PAIR_NODE** pairs, const char* key, int value);
int Set_Pair_Boolean_Value(T_PAIR_NODE** pairs, const char* key, int value);
int Set_Pair_String_Value(T_PAIR_NODE** pairs, const char* key, const char* value);
// Removes a key from a pair list: 0, -42 when absent.
int Remove_Pair_Node(T_PAIR_NODE** pairs, const char* key);

// List builders. New nodes (NULL when out of memory or for a name that would break the file).
T_SECT_NODE* Create_Sect_Node(const char* name);
T_PAIR_NODE* Create_Pair_Node(const char* key, const char* value);
// The first section of that name, or NULL.
T_SECT_NODE* Search_Sect_Node(T_SECT_NODE* list, const char* name);
// The first pair of that key, or NULL.
T_PAIR_NODE* Search_Pair_Node(T_PAIR_NODE* pairs, const char* key);
// Unlinks and frees the first section of that name: 0, -2 when absent.
int Remove_Sect_Node(T_SECT_NODE** list, const char* name);
// A deep copy of a pair list (NULL for an empty list or when out of memory).
T_PAIR_NODE* Clone_Pair_List(const T_PAIR_NODE* pairs);

#ifdef __cplusplus
}
#endif
