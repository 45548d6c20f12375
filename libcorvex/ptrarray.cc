/*
 * Keeps a flat array of pointers that grows by doubling and shifts its tail with memmove on
 * insertion and removal. Sorted insertion, lookup and removal all ask one binary search for a
 * position and then act on that index. The search is valid only while the items are in the order
 * of the comparison passed in. Removal lowers the count but keeps the allocation until the array
 * is destructed.
 */
#include "libcorvex/ptrarray.h"

#include <climits>
#include <cstdlib>
#include <cstring>

enum { FLOOR = 32 };

// Makes room for one more item: at least FLOOR, else twice the capacity.
static void cx_ptrArrayGrow(cx_ptrArray* t) {
    if (t->n_items < t->n_alloc)
        return;
    if (t->n_alloc > INT_MAX / 2)
        abort();  // more than a billion items: the int count cannot describe the array
    // The capacity goes 0, 32, 64, 128 and so on; realloc of the zero record's null items acts as
    // malloc.
    const int n_alloc = t->n_alloc * 2 > FLOOR ? t->n_alloc * 2 : FLOOR;
    void* items = realloc(t->items, sizeof(void*) * static_cast<size_t>(n_alloc));
    if (items == nullptr)
        abort();  // the interface has no way to report it; writing past the array would be worse
    t->items = static_cast<void**>(items);
    t->n_alloc = n_alloc;
}

int cx_ptrArrayInsert(cx_ptrArray* t, void* ptr, int pos) {
    if (pos < 0 || pos > t->n_items)
        pos = t->n_items;
    // Grow before any address is taken, since realloc may move the array.
    cx_ptrArrayGrow(t);
    memmove(t->items + pos + 1, t->items + pos,
            sizeof(void*) * static_cast<size_t>(t->n_items - pos));
    t->items[pos] = ptr;
    ++t->n_items;
    return pos;
}

void* cx_ptrArrayPop(cx_ptrArray* t) {
    return t->n_items > 0 ? t->items[--t->n_items] : nullptr;
}

void cx_ptrArrayErase(cx_ptrArray* t, int begin, int end) {
    if (end < 0 || end > t->n_items)
        end = t->n_items;
    if (begin < 0)
        begin = 0;
    // An empty or inverted range changes nothing, so the count subtracted below is positive.
    if (begin >= end)
        return;
    memmove(t->items + begin, t->items + end,
            sizeof(void*) * static_cast<size_t>(t->n_items - end));
    t->n_items -= end - begin;
}

void cx_ptrArrayForeach(cx_ptrArray* t, cx_ptrArrayForeachFunc func) {
    for (int i = 0; i < t->n_items; ++i)
        func(t->items[i]);
}

void cx_ptrArrayDestruct(cx_ptrArray* t, cx_ptrArrayForeachFunc func) {
    if (func != nullptr)
        cx_ptrArrayForeach(t, func);
    free(t->items);
    t->items = nullptr;
    t->n_items = 0;
    t->n_alloc = 0;
}

void** cx_ptrArrayPeek(cx_ptrArray* t, int* size) {
    *size = t->n_items;
    // The pointer goes stale once a later insertion reallocates.
    return t->items;
}

int cx_ptrArrayLowerBound(const cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare,
                          bool* exact_match) {
    int lo = 0;
    int hi = t->n_items - 1;
    while (lo <= hi) {
        // Half the distance is added to lo because lo + hi could overflow int.
        const int mid = lo + (hi - lo) / 2;
        const int c = compare(t->items[mid], ptr);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid - 1;
        } else {
            if (exact_match != nullptr)
                *exact_match = true;
            return mid;
        }
    }
    if (exact_match != nullptr)
        *exact_match = false;
    // Here lo is the first item greater than ptr: searching 10, 20, 30 for 25 returns 2.
    return lo;
}

int cx_ptrArrayInsertSorted(cx_ptrArray* t, void* ptr, cx_ptrArrayCompare compare) {
    // With equal items present, the new one goes directly before whichever the search hits first.
    return cx_ptrArrayInsert(t, ptr, cx_ptrArrayLowerBound(t, ptr, compare, nullptr));
}

void* cx_ptrArrayFindSorted(cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare) {
    bool match = false;
    const int pos = cx_ptrArrayLowerBound(t, ptr, compare, &match);
    return match ? t->items[pos] : nullptr;
}

void* cx_ptrArrayRemoveSorted(cx_ptrArray* t, const void* ptr, cx_ptrArrayCompare compare) {
    bool match = false;
    const int pos = cx_ptrArrayLowerBound(t, ptr, compare, &match);
    if (!match)
        return nullptr;
    void* item = t->items[pos];
    cx_ptrArrayErase(t, pos, pos + 1);
    return item;
}
