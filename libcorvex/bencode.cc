// The variant value, its bencode form, the JSON writer, and file load and atomic save.
#include "libcorvex/bencode.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/buffer.h>

#include "libcorvex/ConvertUTF.h"
#include "libcorvex/json.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

namespace {

constexpr size_t kInlineMax = CX_BENC_INLINE_MAX;  // longest string kept inside the record
constexpr size_t LIST_SIZE = 4;                    // containers grow in multiples of this

[[noreturn]] void outOfMemory() {
    fputs("libcorvex: out of memory\n", stderr);
    abort();
}

char* strPtr(cx_benc* b) {
    return b->val.s.len > kInlineMax ? b->val.s.str.ptr : b->val.s.str.buf;
}
const char* strPtr(const cx_benc* b) {
    return b->val.s.len > kInlineMax ? b->val.s.str.ptr : b->val.s.str.buf;
}

bool isContainer(const cx_benc* b) {
    return cx_bencIsList(b) || cx_bencIsDict(b);
}

void releaseString(cx_benc* b) {
    if (b->val.s.len > kInlineMax) {
        free(b->val.s.str.ptr);
    }
}

// Whether adding n slots would move the container's array (and so any text inside it).
bool needsGrowth(const cx_benc* c, size_t n) {
    return c->val.l.alloc - c->val.l.count < n;
}

// Makes room for n more slots; 0, or 1 when the allocation failed (container unchanged).
// The array at least doubles so that building a long list costs linear time.
int makeRoom(cx_benc* c, size_t n) {
    if (!needsGrowth(c, n)) {
        return 0;
    }
    size_t const rounded = (n + LIST_SIZE - 1) / LIST_SIZE * LIST_SIZE;
    if (rounded < n || rounded > SIZE_MAX / sizeof(cx_benc) - c->val.l.alloc) {
        return 1;
    }
    size_t const wanted = std::max(c->val.l.alloc + rounded,
                                   std::min(c->val.l.alloc * 2, SIZE_MAX / sizeof(cx_benc)));
    auto* vals = static_cast<cx_benc*>(realloc(c->val.l.vals, wanted * sizeof(cx_benc)));
    if (vals == nullptr) {
        return 1;
    }
    c->val.l.vals = vals;
    c->val.l.alloc = wanted;
    return 0;
}

void initContainer(cx_benc* b, char type) {
    memset(b, 0, sizeof(*b));
    b->type = type;
}

// Adding to a value of another type is a programming error: stop rather than corrupt memory.
void requireType(const cx_benc* c, char type) {
    if (!cx_bencIsType(c, type)) {
        fprintf(stderr, "libcorvex: adding to a value that is not a %s\n",
                type == CX_TYPE_LIST ? "list" : "dictionary");
        abort();
    }
}

cx_benc* appendSlot(cx_benc* c) {
    if (makeRoom(c, 1) != 0) {
        outOfMemory();
    }
    cx_benc* slot = &c->val.l.vals[c->val.l.count++];
    cx_bencInitInt(slot, 0);
    return slot;
}

// A copy of caller text kept while the tree it may point into is changed.
class HeldText {
public:
    HeldText(const void* src, size_t len, bool hold) : ptr_(static_cast<const char*>(src)) {
        if (hold && src != nullptr) {
            copy_.assign(ptr_, len);
            ptr_ = copy_.data();
        }
    }
    const char* get() const { return ptr_; }

private:
    std::string copy_;
    const char* ptr_;
};

ptrdiff_t dictIndexOf(const cx_benc* dict, const char* key, size_t keylen) {
    if (!cx_bencIsDict(dict) || key == nullptr) {
        return -1;
    }
    // Most keys differ in length or first byte: both are looked at before memcmp is called.
    const cx_benc* const vals = dict->val.l.vals;
    size_t const count = dict->val.l.count;
    for (size_t i = 0; i + 1 < count; i += 2) {
        const cx_benc* k = &vals[i];
        if (k->type != CX_TYPE_STR || k->val.s.len != keylen) {
            continue;
        }
        const char* text = strPtr(k);
        if (keylen == 0 || (text[0] == key[0] && memcmp(text, key, keylen) == 0)) {
            return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

// Removes the pair whose key is at slot i, moving the last pair into its place.
void dictRemoveAt(cx_benc* dict, size_t i) {
    cx_benc* vals = dict->val.l.vals;
    size_t const last = dict->val.l.count - 2;
    cx_bencFree(&vals[i]);
    cx_bencFree(&vals[i + 1]);
    if (i != last) {
        vals[i] = vals[last];
        vals[i + 1] = vals[last + 1];
    }
    dict->val.l.count -= 2;
}

// Appends key with a value of integer 0; key may point into dict itself.
cx_benc* dictAppend(cx_benc* dict, const char* key, size_t keylen) {
    requireType(dict, CX_TYPE_DICT);
    HeldText held(key, keylen, needsGrowth(dict, 2));
    if (makeRoom(dict, 2) != 0) {
        outOfMemory();
    }
    cx_benc* k = &dict->val.l.vals[dict->val.l.count++];
    cx_bencInitRaw(k, held.get(), keylen);
    cx_benc* v = &dict->val.l.vals[dict->val.l.count++];
    cx_bencInitInt(v, 0);
    return v;
}

// The slot for a scalar under key, whose pair is at slot i (-1: none): reused in place when it
// holds type, else a new pair (an old pair of another type is removed first).
cx_benc* dictScalarSlotAt(cx_benc* dict, const char* key, size_t keylen, ptrdiff_t i, char type,
                          bool* reused) {
    *reused = false;
    if (i >= 0 && dict->val.l.vals[i + 1].type == type) {
        *reused = true;
        return &dict->val.l.vals[i + 1];
    }
    HeldText held(key, keylen, i >= 0);
    if (i >= 0) {
        dictRemoveAt(dict, static_cast<size_t>(i));
    }
    return dictAppend(dict, held.get(), keylen);
}

cx_benc* dictScalarSlot(cx_benc* dict, const char* key, char type, bool* reused) {
    size_t const keylen = strlen(key);
    return dictScalarSlotAt(dict, key, keylen, dictIndexOf(dict, key, keylen), type, reused);
}

}  // namespace

// ---- initialisers ----------------------------------------------------------------------------

void cx_bencInitRaw(cx_benc* b, const void* src, size_t byteCount) {
    memset(b, 0, sizeof(*b));
    b->type = CX_TYPE_STR;
    b->val.s.len = byteCount;
    char* dst = b->val.s.str.buf;
    if (byteCount > kInlineMax) {
        if (byteCount == SIZE_MAX || (dst = static_cast<char*>(malloc(byteCount + 1))) == nullptr) {
            outOfMemory();
        }
        b->val.s.str.ptr = dst;
    }
    if (byteCount > 0) {
        memcpy(dst, src, byteCount);
    }
    dst[byteCount] = '\0';
}

void cx_bencInitStr(cx_benc* b, const void* str, int len) {
    size_t n = 0;
    if (str != nullptr) {
        n = len < 0 ? strlen(static_cast<const char*>(str)) : static_cast<size_t>(len);
    }
    cx_bencInitRaw(b, str, n);
}

void cx_bencInitInt(cx_benc* b, int64_t value) {
    memset(b, 0, sizeof(*b));
    b->type = CX_TYPE_INT;
    b->val.i = value;
}

void cx_bencInitBool(cx_benc* b, int value) {
    memset(b, 0, sizeof(*b));
    b->type = CX_TYPE_BOOL;
    b->val.b = value != 0;
}

void cx_bencInitReal(cx_benc* b, double value) {
    memset(b, 0, sizeof(*b));
    b->type = CX_TYPE_REAL;
    b->val.d = value;
}

int cx_bencInitList(cx_benc* b, size_t reserveCount) {
    initContainer(b, CX_TYPE_LIST);
    return cx_bencListReserve(b, reserveCount);
}

int cx_bencInitDict(cx_benc* b, size_t reserveCount) {
    initContainer(b, CX_TYPE_DICT);
    return cx_bencDictReserve(b, reserveCount);
}

int cx_bencListReserve(cx_benc* list, size_t count) {
    return cx_bencIsList(list) ? makeRoom(list, count) : 1;
}

int cx_bencDictReserve(cx_benc* dict, size_t reserveCount) {
    if (!cx_bencIsDict(dict) || reserveCount > SIZE_MAX / 2) {
        return 1;
    }
    return makeRoom(dict, reserveCount * 2);
}

// ---- readers ---------------------------------------------------------------------------------

bool cx_bencGetInt(const cx_benc* val, int64_t* setme) {
    if (cx_bencIsInt(val)) {
        if (setme != nullptr) {
            *setme = val->val.i;
        }
        return true;
    }
    if (cx_bencIsBool(val)) {
        fprintf(stderr, "warning: %s\n", "reading bool as an int");
        if (setme != nullptr) {
            *setme = val->val.b != 0 ? 1 : 0;
        }
        return true;
    }
    return false;
}

bool cx_bencGetStr(const cx_benc* val, const char** setme) {
    if (!cx_bencIsString(val)) {
        return false;
    }
    *setme = strPtr(val);
    return true;
}

bool cx_bencGetRaw(const cx_benc* val, const uint8_t** setme_raw, size_t* setme_len) {
    if (!cx_bencIsString(val)) {
        return false;
    }
    *setme_raw = reinterpret_cast<const uint8_t*>(strPtr(val));
    *setme_len = val->val.s.len;
    return true;
}

bool cx_bencGetBool(const cx_benc* val, bool* setme) {
    if (cx_bencIsBool(val)) {
        *setme = val->val.b != 0;
        return true;
    }
    if (cx_bencIsInt(val) && (val->val.i == 0 || val->val.i == 1)) {
        *setme = val->val.i == 1;
        return true;
    }
    if (cx_bencIsString(val)) {
        const char* s = strPtr(val);
        if (val->val.s.len == 4 && memcmp(s, "true", 4) == 0) {
            *setme = true;
            return true;
        }
        if (val->val.s.len == 5 && memcmp(s, "false", 5) == 0) {
            *setme = false;
            return true;
        }
    }
    return false;
}

bool cx_bencGetReal(const cx_benc* val, double* setme) {
    if (cx_bencIsReal(val)) {
        *setme = val->val.d;
        return true;
    }
    if (cx_bencIsInt(val)) {
        *setme = static_cast<double>(val->val.i);
        return true;
    }
    if (cx_bencIsString(val) && cx_cLocale() != static_cast<locale_t>(nullptr)) {
        const char* s = strPtr(val);
        char* end = nullptr;
        double const d = strtod_l(s, &end, cx_cLocale());
        if (end != s && end == s + val->val.s.len) {
            *setme = d;
            return true;
        }
    }
    return false;
}

cx_benc* cx_bencDictFind(cx_benc* dict, const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    ptrdiff_t const i = dictIndexOf(dict, key, strlen(key));
    return i < 0 ? nullptr : &dict->val.l.vals[i + 1];
}

bool cx_bencDictFindInt(cx_benc* dict, const char* key, int64_t* setme) {
    return cx_bencGetInt(cx_bencDictFind(dict, key), setme);
}

bool cx_bencDictFindBool(cx_benc* dict, const char* key, bool* setme) {
    return cx_bencGetBool(cx_bencDictFind(dict, key), setme);
}

bool cx_bencDictFindReal(cx_benc* dict, const char* key, double* setme) {
    return cx_bencGetReal(cx_bencDictFind(dict, key), setme);
}

bool cx_bencDictFindStr(cx_benc* dict, const char* key, const char** setme) {
    return cx_bencGetStr(cx_bencDictFind(dict, key), setme);
}

bool cx_bencDictFindRaw(cx_benc* dict, const char* key, const uint8_t** setme_raw,
                        size_t* setme_len) {
    return cx_bencGetRaw(cx_bencDictFind(dict, key), setme_raw, setme_len);
}

bool cx_bencDictFindList(cx_benc* dict, const char* key, cx_benc** setme) {
    cx_benc* found = cx_bencDictFind(dict, key);
    if (setme != nullptr) {
        *setme = found;
    }
    return cx_bencIsList(found);
}

bool cx_bencDictFindDict(cx_benc* dict, const char* key, cx_benc** setme) {
    cx_benc* found = cx_bencDictFind(dict, key);
    if (setme != nullptr) {
        *setme = found;
    }
    return cx_bencIsDict(found);
}

size_t cx_bencListSize(const cx_benc* list) {
    return cx_bencIsList(list) ? list->val.l.count : 0;
}

cx_benc* cx_bencListChild(cx_benc* list, size_t i) {
    return cx_bencIsList(list) && i < list->val.l.count ? &list->val.l.vals[i] : nullptr;
}

bool cx_bencDictChild(cx_benc* dict, size_t n, const char** key, cx_benc** val) {
    if (!cx_bencIsDict(dict) || n >= dict->val.l.count / 2) {
        return false;
    }
    cx_benc* k = &dict->val.l.vals[2 * n];
    cx_benc* v = &dict->val.l.vals[2 * n + 1];
    if (k->type != CX_TYPE_STR || v->type == 0) {
        return false;
    }
    *key = strPtr(k);
    *val = v;
    return true;
}

// ---- writers into containers -----------------------------------------------------------------

cx_benc* cx_bencListAdd(cx_benc* list) {
    requireType(list, CX_TYPE_LIST);
    return appendSlot(list);
}

cx_benc* cx_bencListAddInt(cx_benc* list, int64_t val) {
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitInt(item, val);
    return item;
}

cx_benc* cx_bencListAddReal(cx_benc* list, double val) {
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitReal(item, val);
    return item;
}

cx_benc* cx_bencListAddBool(cx_benc* list, bool val) {
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitBool(item, val);
    return item;
}

cx_benc* cx_bencListAddRaw(cx_benc* list, const void* val, size_t len) {
    HeldText held(val, len, needsGrowth(list, 1));
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitRaw(item, held.get(), len);
    return item;
}

cx_benc* cx_bencListAddStr(cx_benc* list, const char* val) {
    return cx_bencListAddRaw(list, val, val != nullptr ? strlen(val) : 0);
}

cx_benc* cx_bencListAddList(cx_benc* list, size_t reserveCount) {
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitList(item, reserveCount);
    return item;
}

cx_benc* cx_bencListAddDict(cx_benc* list, size_t reserveCount) {
    cx_benc* item = cx_bencListAdd(list);
    cx_bencInitDict(item, reserveCount);
    return item;
}

cx_benc* cx_bencDictAdd(cx_benc* dict, const char* key) {
    return dictAppend(dict, key, key != nullptr ? strlen(key) : 0);
}

cx_benc* cx_bencDictAddInt(cx_benc* dict, const char* key, int64_t val) {
    bool reused = false;
    cx_benc* child = dictScalarSlot(dict, key, CX_TYPE_INT, &reused);
    cx_bencInitInt(child, val);
    return child;
}

cx_benc* cx_bencDictAddBool(cx_benc* dict, const char* key, bool val) {
    bool reused = false;
    cx_benc* child = dictScalarSlot(dict, key, CX_TYPE_BOOL, &reused);
    cx_bencInitBool(child, val);
    return child;
}

cx_benc* cx_bencDictAddReal(cx_benc* dict, const char* key, double val) {
    bool reused = false;
    cx_benc* child = dictScalarSlot(dict, key, CX_TYPE_REAL, &reused);
    cx_bencInitReal(child, val);
    return child;
}

cx_benc* cx_bencDictAddRaw(cx_benc* dict, const char* key, const void* src, size_t len) {
    // The text may live in this very dictionary (even in the value it replaces): copy it
    // before anything is released or moved.
    size_t const keylen = strlen(key);
    ptrdiff_t const i = dictIndexOf(dict, key, keylen);
    bool const mayMove = needsGrowth(dict, 2) || i >= 0;
    HeldText held(src, len, mayMove);
    bool reused = false;
    cx_benc* child = dictScalarSlotAt(dict, key, keylen, i, CX_TYPE_STR, &reused);
    if (reused) {
        releaseString(child);
    }
    cx_bencInitRaw(child, held.get(), len);
    return child;
}

cx_benc* cx_bencDictAddStr(cx_benc* dict, const char* key, const char* val) {
    return cx_bencDictAddRaw(dict, key, val, val != nullptr ? strlen(val) : 0);
}

cx_benc* cx_bencDictAddList(cx_benc* dict, const char* key, size_t reserveCount) {
    cx_benc* child = cx_bencDictAdd(dict, key);
    cx_bencInitList(child, reserveCount);
    return child;
}

cx_benc* cx_bencDictAddDict(cx_benc* dict, const char* key, size_t reserveCount) {
    cx_benc* child = cx_bencDictAdd(dict, key);
    cx_bencInitDict(child, reserveCount);
    return child;
}

int cx_bencListRemove(cx_benc* list, size_t i) {
    if (!cx_bencIsList(list) || i >= list->val.l.count) {
        return 0;
    }
    cx_bencFree(&list->val.l.vals[i]);
    memmove(&list->val.l.vals[i], &list->val.l.vals[i + 1],
            (list->val.l.count - i - 1) * sizeof(cx_benc));
    --list->val.l.count;
    return 1;
}

int cx_bencDictRemove(cx_benc* dict, const char* key) {
    if (key == nullptr) {
        return 0;
    }
    ptrdiff_t const i = dictIndexOf(dict, key, strlen(key));
    if (i < 0) {
        return 0;
    }
    dictRemoveAt(dict, static_cast<size_t>(i));
    return 1;
}

// ---- release ---------------------------------------------------------------------------------

void cx_bencFree(cx_benc* val) {
    if (val == nullptr) {
        return;
    }
    if (cx_bencIsString(val)) {
        releaseString(val);
        return;
    }
    if (!isContainer(val)) {
        return;
    }
    // Depth first with an explicit stack: a tree a million levels deep costs heap, not stack.
    struct Frame {
        cx_benc* container;
        size_t next;
    };
    std::vector<Frame> stack;
    stack.push_back({val, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.container->val.l.count) {
            cx_benc* child = &top.container->val.l.vals[top.next++];
            if (cx_bencIsString(child)) {
                releaseString(child);
            } else if (isContainer(child)) {
                stack.push_back({child, 0});
            }
            continue;
        }
        free(top.container->val.l.vals);
        stack.pop_back();
    }
}

// ---- merge -----------------------------------------------------------------------------------

void cx_bencMergeDicts(cx_benc* target, const cx_benc* source) {
    // Explicit stack: the source may come from outside and be nested arbitrarily deep.
    struct Frame {
        cx_benc* target;
        const cx_benc* source;
        size_t next;  // next slot of source
    };
    if (!cx_bencIsDict(source) || !cx_bencIsDict(target)) {
        return;
    }
    std::vector<Frame> stack;
    stack.push_back({target, source, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.source->val.l.count) {
            stack.pop_back();
            continue;
        }
        if (cx_bencIsDict(f.source)) {
            const cx_benc* k = &f.source->val.l.vals[f.next];
            const cx_benc* v = &f.source->val.l.vals[f.next + 1];
            f.next += 2;
            if (!cx_bencIsString(k) || f.next > f.source->val.l.count) {
                continue;
            }
            const char* key = strPtr(k);
            cx_benc* t = f.target;
            switch (v->type) {
                case CX_TYPE_BOOL:
                    cx_bencDictAddBool(t, key, v->val.b != 0);
                    break;
                case CX_TYPE_REAL:
                    cx_bencDictAddReal(t, key, v->val.d);
                    break;
                case CX_TYPE_INT:
                    cx_bencDictAddInt(t, key, v->val.i);
                    break;
                case CX_TYPE_STR:
                    cx_bencDictAddRaw(t, key, strPtr(v), v->val.s.len);
                    break;
                case CX_TYPE_DICT: {
                    cx_benc* sub = cx_bencDictFind(t, key);
                    if (sub == nullptr) {
                        sub = cx_bencDictAddDict(t, key, v->val.l.count / 2);
                    }
                    if (cx_bencIsDict(sub)) {
                        stack.push_back({sub, v, 0});
                    }
                    break;
                }
                case CX_TYPE_LIST:
                    if (cx_bencDictFind(t, key) == nullptr) {
                        stack.push_back({cx_bencDictAddList(t, key, v->val.l.count), v, 0});
                    }
                    break;
                default:
                    break;
            }
            continue;
        }
        // Deep copy of a list, element by element.
        const cx_benc* v = &f.source->val.l.vals[f.next++];
        cx_benc* t = f.target;
        switch (v->type) {
            case CX_TYPE_BOOL:
                cx_bencListAddBool(t, v->val.b != 0);
                break;
            case CX_TYPE_REAL:
                cx_bencListAddReal(t, v->val.d);
                break;
            case CX_TYPE_INT:
                cx_bencListAddInt(t, v->val.i);
                break;
            case CX_TYPE_STR:
                cx_bencListAddRaw(t, strPtr(v), v->val.s.len);
                break;
            case CX_TYPE_DICT:
                stack.push_back({cx_bencListAddDict(t, 0), v, 0});
                break;
            case CX_TYPE_LIST:
                stack.push_back({cx_bencListAddList(t, v->val.l.count), v, 0});
                break;
            default:
                cx_err("cx_bencListCopy skipping item");
                break;
        }
    }
}

// ---- the walk and the writers ----------------------------------------------------------------

namespace {

// A growable output buffer whose bytes are handed out as a heap string (cx_free).
struct OutBuf {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    OutBuf() { reserve(4096); }
    ~OutBuf() { free(data); }
    OutBuf(const OutBuf&) = delete;
    OutBuf& operator=(const OutBuf&) = delete;

    // Room for n more bytes and a terminator.
    char* reserve(size_t n) {
        if (n > SIZE_MAX / 2 - len) {
            outOfMemory();
        }
        if (len + n + 1 > cap) {
            size_t const wanted = std::max(cap * 2, len + n + 1);
            auto* p = static_cast<char*>(realloc(data, wanted));
            if (p == nullptr) {
                outOfMemory();
            }
            data = p;
            cap = wanted;
        }
        return data + len;
    }
    void add(const void* p, size_t n) {
        memcpy(reserve(n), p, n);
        len += n;
    }
    void add(const char* s) { add(s, strlen(s)); }
    void add(char c) {
        *reserve(1) = c;
        ++len;
    }
    char* release() {
        reserve(0);
        data[len] = '\0';
        char* p = data;
        data = nullptr;
        len = cap = 0;
        return p;
    }
};

struct WalkFuncs {
    void (*intFunc)(const cx_benc* val, void* user_data);
    void (*boolFunc)(const cx_benc* val, void* user_data);
    void (*realFunc)(const cx_benc* val, void* user_data);
    void (*stringFunc)(const cx_benc* val, void* user_data);
    void (*dictBeginFunc)(const cx_benc* val, void* user_data);
    void (*listBeginFunc)(const cx_benc* val, void* user_data);
    void (*containerEndFunc)(const cx_benc* val, void* user_data);
};

// One container being written: its children are visited in order, dictionaries by sorted key.
struct SaveNode {
    const cx_benc* val;
    size_t childIndex;
    size_t childCount;
    size_t orderStart;  // where its visiting order starts in the shared order array
    bool sorted;
    bool anyWritten;  // whether a child of it has been written yet (the JSON writer's)
};

struct KeyIndex {
    const char* key;
    size_t index;
};

void visit(const cx_benc* val, const WalkFuncs* funcs, void* user, std::vector<SaveNode>& stack,
           std::vector<size_t>& order);

// Values the writers can write; an empty record (type 0) is skipped.
bool isWritable(const cx_benc* v) {
    switch (v->type) {
        case CX_TYPE_INT:
        case CX_TYPE_STR:
        case CX_TYPE_LIST:
        case CX_TYPE_DICT:
        case CX_TYPE_BOOL:
        case CX_TYPE_REAL:
            return true;
        default:
            return false;
    }
}

// Whether the pair whose key is at slot has a string key and a value the writers can write.
bool isWritablePair(const cx_benc* dict, size_t slot) {
    return slot + 1 < dict->val.l.count && cx_bencIsString(&dict->val.l.vals[slot]) &&
           isWritable(&dict->val.l.vals[slot + 1]);
}

// A stable sort: insertion sort for the few keys of a record (no buffer to allocate), the
// library's stable sort for more.
template <typename Less>
void stableSortSmall(std::vector<KeyIndex>& keys, Less less) {
    if (keys.size() > 32) {
        std::stable_sort(keys.begin(), keys.end(), less);
        return;
    }
    for (size_t i = 1; i < keys.size(); ++i) {
        KeyIndex const moving = keys[i];
        size_t j = i;
        for (; j > 0 && less(moving, keys[j - 1]); --j) {
            keys[j] = keys[j - 1];
        }
        keys[j] = moving;
    }
}

void pushContainer(const cx_benc* val, std::vector<SaveNode>& stack, std::vector<size_t>& order) {
    SaveNode node{val, 0, val->val.l.count, order.size(), false, false};
    if (cx_bencIsDict(val) && val->val.l.count >= 4) {
        // Sort pairs by key (strcmp); a dictionary already in order, as in every file this
        // library wrote, is written back unchanged without the sort.
        size_t const pairs = val->val.l.count / 2;
        // Kept between dictionaries: a reply of many small records allocates it once.
        thread_local std::vector<KeyIndex> keys;
        keys.clear();
        keys.reserve(pairs);
        for (size_t i = 0; i < pairs; ++i) {
            const cx_benc* k = &val->val.l.vals[2 * i];
            keys.push_back({cx_bencIsString(k) ? strPtr(k) : "", 2 * i});
        }
        // The first bytes decide most comparisons without a call to strcmp.
        auto const less = [](const KeyIndex& a, const KeyIndex& b) {
            auto const x = static_cast<unsigned char>(a.key[0]);
            auto const y = static_cast<unsigned char>(b.key[0]);
            if (x != y || x == 0) {
                return x < y;
            }
            return strcmp(a.key + 1, b.key + 1) < 0;
        };
        if (!std::is_sorted(keys.begin(), keys.end(), less)) {
            stableSortSmall(keys, less);
            node.sorted = true;
            for (const KeyIndex& k : keys) {
                order.push_back(k.index);
                order.push_back(k.index + 1);
            }
            // Only whole pairs are in the order: a last key without a value is left out, as
            // the walk leaves it out of a dictionary written in its own order.
            node.childCount = 2 * pairs;
            if (val->val.l.count % 2 != 0) {
                cx_err("Invalid metadata");
            }
        }
    }
    stack.push_back(node);
}

void visit(const cx_benc* val, const WalkFuncs* funcs, void* user, std::vector<SaveNode>& stack,
           std::vector<size_t>& order) {
    switch (val->type) {
        case CX_TYPE_INT:
            funcs->intFunc(val, user);
            break;
        case CX_TYPE_BOOL:
            funcs->boolFunc(val, user);
            break;
        case CX_TYPE_REAL:
            funcs->realFunc(val, user);
            break;
        case CX_TYPE_STR:
            funcs->stringFunc(val, user);
            break;
        case CX_TYPE_LIST:
            funcs->listBeginFunc(val, user);
            pushContainer(val, stack, order);
            break;
        case CX_TYPE_DICT:
            funcs->dictBeginFunc(val, user);
            pushContainer(val, stack, order);
            break;
        default:
            cx_err("Invalid metadata");
            break;
    }
}

// Depth first without recursion; dictionaries in key order.
void bencWalk(const cx_benc* top, const WalkFuncs* funcs, void* user) {
    std::vector<SaveNode> stack;
    std::vector<size_t> order;
    stack.reserve(64);
    visit(top, funcs, user, stack, order);
    while (!stack.empty()) {
        SaveNode& node = stack.back();
        if (node.childIndex < node.childCount) {
            size_t const slot =
                node.sorted ? order[node.orderStart + node.childIndex] : node.childIndex;
            bool const isKey = cx_bencIsDict(node.val) && node.childIndex % 2 == 0;
            ++node.childIndex;
            if (isKey && !isWritablePair(node.val, slot)) {
                // A key without a value would corrupt the output: the pair is left out whole.
                cx_err("Invalid metadata");
                ++node.childIndex;
                continue;
            }
            visit(&node.val->val.l.vals[slot], funcs, user, stack, order);
            continue;
        }
        const cx_benc* done = node.val;
        order.resize(node.orderStart);
        stack.pop_back();
        funcs->containerEndFunc(done, user);
    }
}

// ---- numbers, never through the process locale ----

template <typename T>
void addNumber(OutBuf* out, T value) {
    char* p = out->reserve(24);
    auto const r = std::to_chars(p, p + 24, value);
    out->len += static_cast<size_t>(r.ptr - p);
}

// "%.*f" as in the "C" locale; a double needs at most 309 digits before the point.
size_t formatFixed(char* buf, size_t size, double d, int decimals) {
    auto const r = std::to_chars(buf, buf + size, d, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0;
}

constexpr size_t kRealText = 400;

// ---- bencode ----

void saveIntFunc(const cx_benc* val, void* user) {
    auto* out = static_cast<OutBuf*>(user);
    out->add('i');
    addNumber(out, val->val.i);
    out->add('e');
}

void saveBoolFunc(const cx_benc* val, void* user) {
    static_cast<OutBuf*>(user)->add(val->val.b != 0 ? "i1e" : "i0e", 3);
}

void saveStr(OutBuf* out, const char* s, size_t len) {
    addNumber(out, len);
    out->add(':');
    out->add(s, len);
}

void saveRealFunc(const cx_benc* val, void* user) {
    char text[kRealText];
    size_t const n = formatFixed(text, sizeof(text), val->val.d, 6);
    saveStr(static_cast<OutBuf*>(user), text, n);
}

void saveStringFunc(const cx_benc* val, void* user) {
    saveStr(static_cast<OutBuf*>(user), strPtr(val), val->val.s.len);
}

void saveDictBeginFunc(const cx_benc*, void* user) {
    static_cast<OutBuf*>(user)->add('d');
}
void saveListBeginFunc(const cx_benc*, void* user) {
    static_cast<OutBuf*>(user)->add('l');
}
void saveContainerEndFunc(const cx_benc*, void* user) {
    static_cast<OutBuf*>(user)->add('e');
}

const WalkFuncs saveFuncs = {saveIntFunc,         saveBoolFunc,      saveRealFunc,
                             saveStringFunc,      saveDictBeginFunc, saveListBeginFunc,
                             saveContainerEndFunc};

// ---- JSON ----

// A line feed and the indentation of up to 7 levels: lines that fit are copied from it whole, a
// move of a fixed size; the bytes copied beyond the line are reserved room the next text
// overwrites.
constexpr size_t kLineBlock = 32;
const char kLine[kLineBlock + 1] = "\n                               ";

// Writes a line feed and n - 1 spaces at p, which has room for max(n, kLineBlock) bytes.
void putLine(char* p, size_t n) {
    if (n <= kLineBlock) {
        memcpy(p, kLine, kLineBlock);
        return;
    }
    p[0] = '\n';
    memset(p + 1, ' ', n - 1);
}

// A line feed and 4 spaces per open container, however deep.
void jsonIndent(OutBuf* out, size_t depth) {
    size_t const n = 1 + 4 * depth;
    putLine(out->reserve(std::max(n, kLineBlock)), n);
    out->len += n;
}

}  // namespace

size_t cx_jsonRealText(double d, char* buf, size_t size) {
    if (size < kRealText) {
        return 0;
    }
    // JSON has no NaN or infinity; null is what JavaScript's own writer gives for them.
    if (!std::isfinite(d)) {
        memcpy(buf, "null", 4);
        return 4;
    }
    // Whole numbers within the int range are written as integers (checked first: converting
    // a double beyond that range to int is undefined).
    if (d > -2147483649.0 && d < 2147483648.0) {
        int const whole = static_cast<int>(d);
        if (std::fabs(d - whole) < 0.00001) {
            return static_cast<size_t>(std::to_chars(buf, buf + size, whole).ptr - buf);
        }
    }
    // Cut (not round) to 4 decimals: the 14-decimal text cut after the 4th decimal, read back,
    // then printed with 4 decimals.
    char wide[kRealText];
    size_t n = formatFixed(wide, sizeof(wide), d, 14);
    const char* point = static_cast<const char*>(memchr(wide, '.', n));
    if (point != nullptr) {
        n = static_cast<size_t>(point - wide) + 5;
    }
    double cut = 0;
    std::from_chars(wide, wide + n, cut, std::chars_format::fixed);
    return formatFixed(buf, size, cut, 4);
}

namespace {

const char kHex[] = "0123456789abcdef";

char* escapeU(char* p, unsigned unit) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = kHex[(unit >> 12) & 0xF];
    p[3] = kHex[(unit >> 8) & 0xF];
    p[4] = kHex[(unit >> 4) & 0xF];
    p[5] = kHex[unit & 0xF];
    return p + 6;
}

// The letter of the two-character escape of c (\b \t \n \f \r \" \\), or 0.
char shortEscape(uint8_t c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

constexpr struct EscapedBytes {
    bool escaped[256];
    constexpr EscapedBytes() : escaped() {
        for (int c = 0; c < 256; ++c) {
            escaped[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
        }
    }
} kEscaped;

// Looked up in a table: the test runs for every byte written.
bool needsEscape(unsigned char c) {
    return kEscaped.escaped[c];
}

uint64_t loadWord(const char* s) {
    uint64_t word;
    memcpy(&word, s, sizeof word);
    return word;
}

uint32_t loadHalf(const char* s) {
    uint32_t half;
    memcpy(&half, s, sizeof half);
    return half;
}

// Copies s to p when no byte of it needs an escape, as most texts of a reply (keys, names,
// states) do not: whole words are tested and copied, the last one overlapping the one before,
// with no byte loop and no call. Writes nothing beyond p[len - 1].
bool copyPlain(char* p, const char* s, size_t len) {
    if (len >= 8) {
        for (size_t i = 0; i + 8 < len; i += 8) {
            if (!cx_jsonPlainWord(loadWord(s + i), true)) {
                return false;
            }
        }
        if (!cx_jsonPlainWord(loadWord(s + len - 8), true)) {
            return false;
        }
        for (size_t i = 0; i + 8 < len; i += 8) {
            memcpy(p + i, s + i, 8);
        }
        memcpy(p + len - 8, s + len - 8, 8);
        return true;
    }
    if (len >= 4) {
        // Two halves that overlap when len is below 8; together they hold every byte.
        uint32_t const low = loadHalf(s);
        uint32_t const high = loadHalf(s + len - 4);
        if (!cx_jsonPlainWord(low | (uint64_t{high} << 32), true)) {
            return false;
        }
        memcpy(p, &low, 4);
        memcpy(p + len - 4, &high, 4);
        return true;
    }
    for (size_t i = 0; i < len; ++i) {
        if (needsEscape(static_cast<unsigned char>(s[i]))) {
            return false;
        }
        p[i] = s[i];
    }
    return true;
}

}  // namespace

size_t cx_jsonStringText(const char* s, size_t len, char* out) {
    char* p = out;
    *p++ = '"';
    if (copyPlain(p, s, len)) {
        p[len] = '"';
        return len + 2;
    }
    auto const* it = reinterpret_cast<const uint8_t*>(s);
    auto const* const end = it + len;
    while (it < end) {
        // Runs of plain ASCII are copied in one go.
        auto const* run = reinterpret_cast<const uint8_t*>(cx_jsonPlainRun(
            reinterpret_cast<const char*>(it), reinterpret_cast<const char*>(end), true));
        while (run < end && !needsEscape(*run)) {
            ++run;
        }
        if (run != it) {
            memcpy(p, it, static_cast<size_t>(run - it));
            p += run - it;
            it = run;
            if (it == end) {
                break;
            }
        }
        uint8_t const c = *it;
        if (char const letter = shortEscape(c); letter != 0) {
            *p++ = '\\';
            *p++ = letter;
            ++it;
            continue;
        }
        if (c < 0x20) {
            p = escapeU(p, c);
            ++it;
            continue;
        }
        UTF32 cp = 0;
        UTF32* target = &cp;
        const UTF8* source = it;
        // Decoding stops after one character (the target holds one) or at a bad sequence; the
        // result code may speak of what follows, so only whether a character came out counts.
        ConvertUTF8toUTF32(&source, end, &target, &cp + 1, strictConversion);
        if (target == &cp + 1) {
            if (cp > 0xFFFF) {
                cp -= 0x10000;
                p = escapeU(p, 0xD800 + (cp >> 10));
                p = escapeU(p, 0xDC00 + (cp & 0x3FF));
            } else {
                p = escapeU(p, cp);
            }
            it = source;
        } else {
            ++it;  // not the start of a well-formed sequence: drop the byte
        }
    }
    *p++ = '"';
    return static_cast<size_t>(p - out);
}

namespace {

void jsonString(OutBuf* out, const char* s, size_t len) {
    // Worst case: 6 output bytes for every input byte, and the quotes.
    if (len > (SIZE_MAX - 2) / 6) {
        outOfMemory();
    }
    out->len += cx_jsonStringText(s, len, out->reserve(6 * len + 2));
}

// One JSON writer's state: the open containers and the layout.
struct JsonWriter {
    OutBuf* out;
    bool indent;
    std::vector<SaveNode> stack;
    std::vector<size_t> order;  // the visiting order of sorted dictionaries
};

// What comes before a written child: a line (indented) for the first, else ", " and a line;
// one reservation for all of it.
void jsonBeforeChild(JsonWriter& w) {
    SaveNode& node = w.stack.back();
    size_t const comma = node.anyWritten ? (w.indent ? 2 : 1) : 0;
    size_t const line = w.indent ? 1 + 4 * w.stack.size() : 0;
    node.anyWritten = true;
    // The comma, a space that only counts when indenting, and the line: fixed-size moves.
    char* p = w.out->reserve(2 + std::max(line, kLineBlock));
    memcpy(p, ", ", 2);
    if (line != 0) {
        putLine(p + comma, line);
    }
    w.out->len += comma + line;
}

// A value: scalars in full, a container opened (its children follow from the walk).
void jsonValue(JsonWriter& w, const cx_benc* val) {
    OutBuf* out = w.out;
    switch (val->type) {
        case CX_TYPE_INT:
            addNumber(out, val->val.i);
            break;
        case CX_TYPE_BOOL:
            out->add(val->val.b != 0 ? "true" : "false");
            break;
        case CX_TYPE_REAL: {
            char text[kRealText];
            out->add(text, cx_jsonRealText(val->val.d, text, sizeof(text)));
            break;
        }
        case CX_TYPE_STR:
            jsonString(out, strPtr(val), val->val.s.len);
            break;
        case CX_TYPE_LIST:
        case CX_TYPE_DICT:
            out->add(val->type == CX_TYPE_DICT ? '{' : '[');
            pushContainer(val, w.stack, w.order);
            break;
        default:
            cx_err("Invalid metadata");
            break;
    }
}

// Depth first without recursion, dictionaries in key order; values the writers cannot write
// (and a dictionary's pairs with such a key or value) are left out.
void jsonWrite(OutBuf* out, const cx_benc* top, bool indent) {
    JsonWriter w{out, indent, {}, {}};
    w.stack.reserve(64);
    jsonValue(w, top);
    while (!w.stack.empty()) {
        SaveNode& node = w.stack.back();
        if (node.childIndex < node.childCount) {
            size_t const slot =
                node.sorted ? w.order[node.orderStart + node.childIndex] : node.childIndex;
            const cx_benc* vals = node.val->val.l.vals;
            if (!cx_bencIsDict(node.val)) {
                ++node.childIndex;
                if (!isWritable(&vals[slot])) {
                    cx_err("Invalid metadata");
                    continue;
                }
                jsonBeforeChild(w);
                jsonValue(w, &vals[slot]);
                continue;
            }
            node.childIndex += 2;
            if (!isWritablePair(node.val, slot)) {
                cx_err("Invalid metadata");
                continue;
            }
            jsonBeforeChild(w);
            jsonString(out, strPtr(&vals[slot]), vals[slot].val.s.len);
            out->add(": ", indent ? 2 : 1);
            jsonValue(w, &vals[slot + 1]);
            continue;
        }
        bool const dict = cx_bencIsDict(node.val);
        w.order.resize(node.orderStart);
        w.stack.pop_back();
        if (indent) {
            jsonIndent(out, w.stack.size());
        }
        out->add(dict ? '}' : ']');
    }
}

void writeTo(OutBuf* out, const cx_benc* top, cx_fmt_mode mode) {
    switch (mode) {
        case CX_FMT_BENC:
            bencWalk(top, &saveFuncs, out);
            break;
        case CX_FMT_JSON:
        case CX_FMT_JSON_LEAN: {
            jsonWrite(out, top, mode == CX_FMT_JSON);
            if (out->len != 0) {
                out->add('\n');
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

char* cx_bencToStr(const cx_benc* top, cx_fmt_mode mode, int* len) {
    OutBuf out;
    if (top != nullptr) {
        writeTo(&out, top, mode);
    }
    if (len != nullptr) {
        *len = out.len > INT_MAX ? INT_MAX : static_cast<int>(out.len);
    }
    return out.release();
}

namespace {
void freeOutput(const void*, size_t, void* data) {
    free(data);
}
}  // namespace

struct evbuffer* cx_bencToBuf(const cx_benc* top, cx_fmt_mode mode) {
    OutBuf out;
    if (top != nullptr) {
        writeTo(&out, top, mode);
    }
    struct evbuffer* buf = evbuffer_new();
    if (buf == nullptr) {
        outOfMemory();
    }
    size_t const n = out.len;
    char* data = out.release();
    if (evbuffer_add_reference(buf, data, n, freeOutput, data) != 0) {
        free(data);
        outOfMemory();
    }
    return buf;
}

// ---- bencode reader ----------------------------------------------------------------------------

int cx_bencParseInt(const uint8_t* buf, const uint8_t* bufend, const uint8_t** setme_end,
                    int64_t* setme_val) {
    if (buf >= bufend || *buf != 'i') {
        return EILSEQ;
    }
    const uint8_t* const begin = buf + 1;
    auto const* e =
        static_cast<const uint8_t*>(memchr(begin, 'e', static_cast<size_t>(bufend - begin)));
    if (e == nullptr) {
        return EILSEQ;
    }
    // As strtoll: leading white space and a sign, digits, overflow is an error.
    const uint8_t* p = begin;
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const uint8_t* const digits = p;
    uint64_t magnitude = 0;
    uint64_t const limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    while (p < e && *p >= '0' && *p <= '9') {
        unsigned const digit = *p - '0';
        if (magnitude > (limit - digit) / 10) {
            return EILSEQ;
        }
        magnitude = magnitude * 10 + digit;
        ++p;
    }
    if (p == digits) {
        // No digits: only an empty text (ie) reads as 0.
        if (e != begin) {
            return EILSEQ;
        }
    } else if (p != e) {
        return EILSEQ;
    }
    if (magnitude != 0 && *begin == '0') {
        return EILSEQ;
    }
    *setme_val = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    *setme_end = e + 1;
    return 0;
}

int cx_bencParseStr(const uint8_t* buf, const uint8_t* bufend, const uint8_t** setme_end,
                    const uint8_t** setme_str, size_t* setme_strlen) {
    if (buf >= bufend || *buf < '0' || *buf > '9') {
        return EILSEQ;
    }
    auto const* colon =
        static_cast<const uint8_t*>(memchr(buf, ':', static_cast<size_t>(bufend - buf)));
    if (colon == nullptr) {
        return EILSEQ;
    }
    size_t len = 0;
    for (const uint8_t* p = buf; p < colon; ++p) {
        if (*p < '0' || *p > '9' || len > (SIZE_MAX - 9) / 10) {
            return EILSEQ;
        }
        len = len * 10 + (*p - '0');
    }
    if (len > static_cast<size_t>(bufend - colon - 1)) {
        return EILSEQ;
    }
    *setme_str = colon + 1;
    *setme_strlen = len;
    *setme_end = colon + 1 + len;
    return 0;
}

namespace {

// The slot for the next value: top itself, or a new slot of the innermost container. A
// dictionary's keys must be strings.
int nextSlot(cx_benc* top, std::vector<cx_benc*>& stack, bool isString, cx_benc** slot) {
    if (stack.empty()) {
        *slot = top;
        return 0;
    }
    cx_benc* parent = stack.back();
    if (cx_bencIsDict(parent) && parent->val.l.count % 2 == 0 && !isString) {
        return EILSEQ;
    }
    *slot = appendSlot(parent);
    return 0;
}

int bencParse(const uint8_t* buf, const uint8_t* end, cx_benc* top, const uint8_t** setme_end) {
    std::vector<cx_benc*> stack;
    memset(top, 0, sizeof(*top));
    while (buf < end) {
        uint8_t const c = *buf;
        cx_benc* slot = nullptr;
        if (c == 'i') {
            int64_t value = 0;
            int err = cx_bencParseInt(buf, end, &buf, &value);
            if (err == 0) {
                err = nextSlot(top, stack, false, &slot);
            }
            if (err != 0) {
                return err;
            }
            cx_bencInitInt(slot, value);
        } else if (c == 'l' || c == 'd') {
            if (stack.size() >= CX_BENC_MAX_DEPTH) {
                return EILSEQ;
            }
            int const err = nextSlot(top, stack, false, &slot);
            if (err != 0) {
                return err;
            }
            initContainer(slot, c == 'l' ? CX_TYPE_LIST : CX_TYPE_DICT);
            stack.push_back(slot);
            ++buf;
            continue;
        } else if (c == 'e') {
            ++buf;
            if (stack.empty()) {
                return EILSEQ;
            }
            cx_benc* parent = stack.back();
            if (cx_bencIsDict(parent) && parent->val.l.count % 2 != 0) {
                return EILSEQ;  // a key without a value
            }
            stack.pop_back();
        } else if (c >= '0' && c <= '9') {
            const uint8_t* str = nullptr;
            size_t len = 0;
            int err = cx_bencParseStr(buf, end, &buf, &str, &len);
            if (err == 0) {
                err = nextSlot(top, stack, true, &slot);
            }
            if (err != 0) {
                return err;
            }
            cx_bencInitRaw(slot, str, len);
        } else {
            ++buf;  // bytes before a value are skipped
            continue;
        }
        if (stack.empty()) {
            break;
        }
    }
    if (top->type == 0 || !stack.empty()) {
        return 1;
    }
    if (setme_end != nullptr) {
        *setme_end = buf;
    }
    return 0;
}

}  // namespace

int cx_bencParse(const void* buf, const void* end, cx_benc* top, const uint8_t** setme_end) {
    int const err = bencParse(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(end),
                              top, setme_end);
    if (err != 0) {
        // Whatever was built is released, and the record is left empty so that freeing it
        // again is harmless.
        cx_bencFree(top);
        memset(top, 0, sizeof(*top));
    }
    return err;
}

int cx_bencLoad(const void* buf_in, size_t buflen, cx_benc* setme_benc, char** setme_end) {
    const uint8_t* end = nullptr;
    auto const* buf = static_cast<const uint8_t*>(buf_in);
    int const err = cx_bencParse(buf, buf + buflen, setme_benc, &end);
    if (err == 0 && setme_end != nullptr) {
        *setme_end = reinterpret_cast<char*>(const_cast<uint8_t*>(end));
    }
    return err;
}

// ---- files -----------------------------------------------------------------------------------

int cx_bencToFile(const cx_benc* top, cx_fmt_mode mode, const char* filename) {
    // A path that resolves is saved at its resolved place, so a symbolic link stays a link.
    char resolved[PATH_MAX];
    std::string const target = realpath(filename, resolved) != nullptr ? resolved : filename;
    OutBuf out;
    if (top != nullptr) {
        writeTo(&out, top, mode);
    }
    int const err = cx_saveFile(target.c_str(), out.data, out.len);
    if (err != 0) {
        cx_err("Couldn't save file \"%1$s\": %2$s", target.c_str(), cx_strerror(err));
        return err;
    }
    cx_inf("Saved \"%s\"", target.c_str());
    return 0;
}

int cx_bencLoadFile(cx_benc* setme, cx_fmt_mode mode, const char* filename) {
    size_t size = 0;
    errno = 0;
    uint8_t* content = cx_loadFile(filename, &size);
    if (content == nullptr) {
        int const err = errno != 0 ? errno : ENODATA;
        memset(setme, 0, sizeof(*setme));
        return err;
    }
    int const err = mode == CX_FMT_BENC ? cx_bencLoad(content, size, setme, nullptr)
                                        : cx_jsonParse(filename, content, size, setme, nullptr);
    cx_free(content);
    return err;
}
