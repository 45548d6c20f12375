// The variant interface: the records and functions every program that loads libpelloran
// exports for it (libpelloran binds to them at load time, it never links libcorvex).
// The names are listed in libcorvex/variant-interface.list; cmake/VariantBinding.cmake exports
// exactly those. The layouts below are part of that contract, hence the static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcorvex/formatter.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

extern "C" {

enum {
    CX_TYPE_INT = 1,
    CX_TYPE_STR = 2,
    CX_TYPE_LIST = 4,
    CX_TYPE_DICT = 8,
    CX_TYPE_BOOL = 16,
    CX_TYPE_REAL = 32,
};

typedef enum {
    CX_FMT_BENC = 0,
    CX_FMT_JSON = 1,
    CX_FMT_JSON_LEAN = 2,
} cx_fmt_mode;

typedef struct cx_benc {
    union {
        uint8_t b;
        double d;
        int64_t i;
        struct {
            size_t len;
            union {
                char buf[16];
                char* ptr;
            } str;
        } s;
        struct {
            struct cx_benc* vals;
            size_t alloc;
            size_t count;
        } l;
    } val;
    char type;
} cx_benc;

// A string of at most this many bytes is kept inside its record (val.s.str.buf, with its
// terminating NUL), a longer one in the heap (val.s.str.ptr).
enum { CX_BENC_INLINE_MAX = 15 };

// Containers and lookups.
cx_benc* cx_bencDictAdd(cx_benc* dict, const char* key);
cx_benc* cx_bencDictAddBool(cx_benc* dict, const char* key, bool val);
cx_benc* cx_bencDictAddInt(cx_benc* dict, const char* key, int64_t val);
cx_benc* cx_bencDictAddReal(cx_benc* dict, const char* key, double val);
cx_benc* cx_bencDictAddStr(cx_benc* dict, const char* key, const char* val);
cx_benc* cx_bencDictAddList(cx_benc* dict, const char* key, size_t reserveCount);
cx_benc* cx_bencDictAddDict(cx_benc* dict, const char* key, size_t reserveCount);
bool cx_bencDictChild(cx_benc* dict, size_t n, const char** key, cx_benc** val);
bool cx_bencDictFindBool(cx_benc* dict, const char* key, bool* setme);
bool cx_bencDictFindInt(cx_benc* dict, const char* key, int64_t* setme);
bool cx_bencDictFindReal(cx_benc* dict, const char* key, double* setme);
bool cx_bencDictFindStr(cx_benc* dict, const char* key, const char** setme);
bool cx_bencDictFindList(cx_benc* dict, const char* key, cx_benc** setme);
bool cx_bencDictFindDict(cx_benc* dict, const char* key, cx_benc** setme);
int cx_bencDictRemove(cx_benc* dict, const char* key);
void cx_bencFree(cx_benc* val);
bool cx_bencGetInt(const cx_benc* val, int64_t* setme);
bool cx_bencGetStr(const cx_benc* val, const char** setme);
int cx_bencInitDict(cx_benc* b, size_t reserveCount);
int cx_bencInitList(cx_benc* b, size_t reserveCount);
void cx_bencInitStr(cx_benc* b, const void* str, int len);
cx_benc* cx_bencListAddDict(cx_benc* list, size_t reserveCount);
cx_benc* cx_bencListAddInt(cx_benc* list, int64_t val);
cx_benc* cx_bencListAddStr(cx_benc* list, const char* val);
cx_benc* cx_bencListChild(cx_benc* list, size_t i);
int cx_bencListRemove(cx_benc* list, size_t i);
size_t cx_bencListSize(const cx_benc* list);
void cx_bencMergeDicts(cx_benc* target, const cx_benc* source);

// Text forms and files.
char* cx_bencToStr(const cx_benc* top, cx_fmt_mode mode, int* len);
int cx_bencToFile(const cx_benc* top, cx_fmt_mode mode, const char* filename);
int cx_bencLoadFile(cx_benc* setme, cx_fmt_mode mode, const char* filename);
int cx_jsonParse(const char* source, const void* vbuf, size_t len, cx_benc* setme_benc,
                 const uint8_t** setme_end);

// Also part of the interface, declared with C linkage by the modules that define them:
// libcorvex/log.h: cx_msg, __cx_message_level;
// libcorvex/utils.h: cx_malloc0, cx_free, cx_strdup, cx_strndup, cx_strdup_printf, cx_snprintf,
//   cx_strlcpy, cx_parseNumberRange, cx_truncd;
// libcorvex/formatter.h: cx_formatter_size_init, cx_formatter_speed_init, cx_formatter_mem_init,
//   cx_formatter_size_B, cx_formatter_mem_B, cx_formatter_speed_KBps, cx_speed_K.
// libcorvex/torrent-ctor.h and libcorvex/metainfo.h: cx_ctorNew, cx_ctorSetMetainfoFromFile,
//   cx_ctorFree, cx_torrentParse, cx_metainfoFree, with the records they read and fill.

}  // extern "C"

// What libpelloran reads field by field must not move.
static_assert(sizeof(bool) == 1);
static_assert(sizeof(cx_benc) == 32);
static_assert(alignof(cx_benc) == 8);
static_assert(offsetof(cx_benc, type) == 24);
static_assert(offsetof(cx_benc, val.s.len) == 0);
static_assert(offsetof(cx_benc, val.s.str) == 8);
static_assert(offsetof(cx_benc, val.l.vals) == 0);
static_assert(offsetof(cx_benc, val.l.alloc) == 8);
static_assert(offsetof(cx_benc, val.l.count) == 16);
static_assert(CX_BENC_INLINE_MAX + 1 == sizeof(cx_benc{}.val.s.str.buf));
