#include "task-library/benc-build.h"

#include <string.h>

#include "libcorvex/variant-interface.h"

void Benc_Clear(cx_benc* value, char type) {
    memset(value, 0, sizeof *value);
    value->type = type;
}

void Benc_Init_Text(cx_benc* value, const char* text, size_t len) {
    if (len > CX_BENC_INLINE_MAX) {
        cx_bencInitStr(value, text, static_cast<int>(len));
        return;
    }
    Benc_Clear(value, CX_TYPE_STR);
    value->val.s.len = len;
    memcpy(value->val.s.str.buf, text, len);
    value->val.s.str.buf[len] = '\0';
}

namespace {

// Whether the value holds memory of its own (a long string or a container).
bool Owns_Memory(const cx_benc* value) {
    return (value->type == CX_TYPE_STR && value->val.s.len > CX_BENC_INLINE_MAX) ||
           value->type == CX_TYPE_LIST || value->type == CX_TYPE_DICT;
}

// The slot of a new pair's value (left empty): written straight into the dictionary's array
// when it has room for the pair, else through the variant's add, which makes room.
cx_benc* Append_Slot(cx_benc* dict, const char* key) {
    if (dict->type != CX_TYPE_DICT || dict->val.l.alloc - dict->val.l.count < 2)
        return cx_bencDictAdd(dict, key);
    cx_benc* pair = &dict->val.l.vals[dict->val.l.count];
    Benc_Init_Text(pair, key, strlen(key));
    Benc_Clear(pair + 1, CX_TYPE_INT);
    dict->val.l.count += 2;
    return pair + 1;
}

}  // namespace

cx_benc* Benc_Append_Int(cx_benc* dict, const char* key, int64_t value) {
    cx_benc* slot = Append_Slot(dict, key);
    slot->val.i = value;
    return slot;
}

cx_benc* Benc_Append_Real(cx_benc* dict, const char* key, double value) {
    cx_benc* slot = Append_Slot(dict, key);
    Benc_Clear(slot, CX_TYPE_REAL);
    slot->val.d = value;
    return slot;
}

cx_benc* Benc_Append_Str(cx_benc* dict, const char* key, const char* text) {
    cx_benc* slot = Append_Slot(dict, key);
    const char* shown = text != nullptr ? text : "";
    Benc_Init_Text(slot, shown, strlen(shown));
    return slot;
}

void Benc_Put_Str(cx_benc* value, const char* text) {
    if (Owns_Memory(value))
        cx_bencFree(value);
    const char* shown = text != nullptr ? text : "";
    Benc_Init_Text(value, shown, strlen(shown));
}

void Benc_Put_Int(cx_benc* value, int64_t number) {
    if (Owns_Memory(value))
        cx_bencFree(value);
    Benc_Clear(value, CX_TYPE_INT);
    value->val.i = number;
}
