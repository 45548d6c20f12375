#pragma once
// Records of many pairs built without a look-up per pair: a pair appended where the caller knows
// its key is new, a value replaced where its pair stands (so a record built in key order stays
// in key order, and the JSON writer need not sort it).
#include <stddef.h>
#include <stdint.h>

struct cx_benc;

// Inside the task library only: called directly (and within a file inlined), not through the
// library's symbol table.
#define BENC_BUILD_API __attribute__((visibility("hidden")))

// Appends key with the value to dict, which must not hold key yet. Returns the value.
BENC_BUILD_API cx_benc* Benc_Append_Int(cx_benc* dict, const char* key, int64_t value);
BENC_BUILD_API cx_benc* Benc_Append_Real(cx_benc* dict, const char* key, double value);
BENC_BUILD_API cx_benc* Benc_Append_Str(cx_benc* dict, const char* key, const char* text);

// Makes value an empty one of type (CX_TYPE_INT, ...), forgetting (not freeing) what it held.
BENC_BUILD_API void Benc_Clear(cx_benc* value, char type);
// Makes value the string of len bytes at text (forgetting what it held); a short one is written
// in place, without a call into the variant's library.
BENC_BUILD_API void Benc_Init_Text(cx_benc* value, const char* text, size_t len);
// Replaces what value held (any type) by a copy of text; text must not lie inside value.
BENC_BUILD_API void Benc_Put_Str(cx_benc* value, const char* text);
BENC_BUILD_API void Benc_Put_Int(cx_benc* value, int64_t number);
