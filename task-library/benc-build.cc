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

cx_benc* Benc_Append_Int(cx_benc* dict, const char* key, int64_t value) {
    cx_benc* slot = cx_bencDictAdd(dict, key);
    Benc_Put_Int(slot, value);
    return slot;
}

cx_benc* Benc_Append_Real(cx_benc* dict, const char* key, double value) {
    cx_benc* slot = cx_bencDictAdd(dict, key);
    Benc_Clear(slot, CX_TYPE_REAL);
    slot->val.d = value;
    return slot;
}

cx_benc* Benc_Append_Str(cx_benc* dict, const char* key, const char* text) {
    cx_benc* slot = cx_bencDictAdd(dict, key);
    const char* shown = text != nullptr ? text : "";
    Benc_Init_Text(slot, shown, strlen(shown));
    return slot;
}

void Benc_Put_Str(cx_benc* value, const char* text) {
    cx_bencFree(value);
    const char* shown = text != nullptr ? text : "";
    Benc_Init_Text(value, shown, strlen(shown));
}

void Benc_Put_Int(cx_benc* value, int64_t number) {
    cx_bencFree(value);
    Benc_Clear(value, CX_TYPE_INT);
    value->val.i = number;
}
