#pragma once
// A growable array of untyped pointers that can be kept sorted under a comparison function and
// searched by binary search. It does not own the pointed-to data.
#include <stddef.h>

typedef struct cx_ptrArray {
    void** items;
    int n_items;
    int n_alloc;
} cx_ptrArray;

// The zero record is an empty array.
#define CX_PTR_ARRAY_INIT \
    { nullptr, 0, 0 }

typedef int (*cx_ptrArrayCompare)(const void* a, const void* b);
typedef void (*cx_ptrArrayForeachFunc)(void* item);

// Inserts at pos, moving later items up; pos < 0 or beyond the end appends. Returns the position.
int cx_ptrArrayInsert(cx_ptrArray* t, void* ptr, int pos);
// Removes and returns the last item; NULL when empty.
void* cx_ptrArrayPop(cx_ptrArray* t);
// Removes items [begin, end); end < 0 means the end of the array.
void cx_ptrArrayErase(cx_ptrArray* t, int begin, int end);
void cx_ptrArrayForeach(cx_ptrArray* t, cx_ptrArrayForeachFunc func);
// Calls func (when not NULL) on every item and frees the item array; set up again before reuse.
void cx_ptrArrayDestruct(cx_ptrArray* t, cx_ptrArrayForeachFunc func);
// The raw item array; its count into *size.
void** cx_ptrArrayPeek(cx_ptrArray* t, int* size);
// Index of the item equal to ptr (*exact_match true), else where ptr would go to keep the order.
int cx_ptrArrayLowerBound(const cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare,
                          bool* exact_match);
// Inserts at the lower bound; returns the position.
int cx_ptrArrayInsertSorted(cx_ptrArray* t, void* ptr, cx_ptrArrayCompare compare);
// The equal item, or NULL.
void* cx_ptrArrayFindSorted(cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare);
// Removes and returns the equal item, or NULL.
void* cx_ptrArrayRemoveSorted(cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare);

static inline void* cx_ptrArrayNth(cx_ptrArray* t, int i) {
    return t->items[i];
}

static inline void* cx_ptrArrayBack(cx_ptrArray* t) {
    return t->n_items > 0 ? t->items[t->n_items - 1] : nullptr;
}

static inline int cx_ptrArrayAppend(cx_ptrArray* t, void* ptr) {
    return cx_ptrArrayInsert(t, ptr, -1);
}

static inline int cx_ptrArraySize(const cx_ptrArray* t) {
    return t->n_items;
}

static inline bool cx_ptrArrayEmpty(const cx_ptrArray* t) {
    return t->n_items == 0;
}
