// The growable pointer array and its sorted form.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libcorvex/ptrarray.h"

#include "tests/list/int_items.h"

namespace {

std::vector<intptr_t> Contents(cx_ptrArray* t) {
    std::vector<intptr_t> out;
    // Goes by size and index only, so a stored 0, which is a null pointer, still counts as an
    // item.
    for (int i = 0; i < cx_ptrArraySize(t); ++i)
        out.push_back(reinterpret_cast<intptr_t>(cx_ptrArrayNth(t, i)));
    return out;
}

TEST(PtrArray, InsertPositions) {
    cx_ptrArray t = CX_PTR_ARRAY_INIT;
    EXPECT_TRUE(cx_ptrArrayEmpty(&t));
    EXPECT_EQ(cx_ptrArrayBack(&t), nullptr);
    EXPECT_EQ(cx_ptrArrayPop(&t), nullptr);
    // The rows build on each other in one array. Position -1 and the too large 10 both append, and
    // used is the index reported back: {1}, {1,2}, {1,2,3}, then 0 in front, then 9 at index 2
    // gives {0,1,9,2,3}.
    struct Case {
        intptr_t value;
        int pos;
        int used;
    } cases[] = {{1, 0, 0}, {2, -1, 1}, {3, 10, 2}, {0, 0, 0}, {9, 2, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(cx_ptrArrayInsert(&t, P(c.value), c.pos), c.used) << c.value;
    EXPECT_EQ(Contents(&t), (std::vector<intptr_t>{0, 1, 9, 2, 3}));
    EXPECT_EQ(cx_ptrArrayBack(&t), P(3));
    EXPECT_EQ(cx_ptrArrayPop(&t), P(3));
    int size = 0;
    void** items = cx_ptrArrayPeek(&t, &size);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(items[2], P(9));
    cx_ptrArrayDestruct(&t, nullptr);
}

TEST(PtrArray, Erase) {
    // Each row starts from a fresh 0, 1, 2, 3. The end is exclusive, so 1..2 removes only the 1
    // and 2..2 nothing; -1 and 99 both reach to the end of the array.
    struct Case {
        int begin;
        int end;
        std::vector<intptr_t> left;
    } cases[] = {
        {1, -1, {0}}, {0, 2, {2, 3}}, {1, 2, {0, 2, 3}}, {2, 2, {0, 1, 2, 3}}, {0, 99, {}},
    };
    for (const Case& c : cases) {
        cx_ptrArray t = CX_PTR_ARRAY_INIT;
        for (intptr_t i = 0; i < 4; ++i)
            cx_ptrArrayAppend(&t, P(i));
        cx_ptrArrayErase(&t, c.begin, c.end);
        EXPECT_EQ(Contents(&t), c.left) << c.begin << ".." << c.end;
        cx_ptrArrayDestruct(&t, nullptr);
    }
}

TEST(PtrArray, SortedInsertSearchAndRemove) {
    cx_ptrArray t = CX_PTR_ARRAY_INIT;
    for (intptr_t i : {3, 1, 2})
        cx_ptrArrayInsertSorted(&t, P(i), CompareInts);
    EXPECT_EQ(Contents(&t), (std::vector<intptr_t>{1, 2, 3}));

    // bound is the index of the first item not less than the key: 2 gives 1 in {1,2,3}, and 4
    // gives 3, one past the last item.
    struct Case {
        intptr_t key;
        int bound;
        bool exact;
    } cases[] = {{0, 0, false}, {1, 0, true}, {2, 1, true}, {3, 2, true}, {4, 3, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a search that leaves it unset fails.
        bool exact = !c.exact;
        EXPECT_EQ(cx_ptrArrayLowerBound(&t, P(c.key), CompareInts, &exact), c.bound);
        EXPECT_EQ(exact, c.exact) << c.key;
        EXPECT_EQ(cx_ptrArrayFindSorted(&t, P(c.key), CompareInts), c.exact ? P(c.key) : nullptr);
    }
    EXPECT_EQ(cx_ptrArrayRemoveSorted(&t, P(2), CompareInts), P(2));
    EXPECT_EQ(cx_ptrArrayRemoveSorted(&t, P(2), CompareInts), nullptr);
    EXPECT_EQ(Contents(&t), (std::vector<intptr_t>{1, 3}));
    cx_ptrArrayDestruct(&t, nullptr);
}

TEST(PtrArray, GrowsPastTheFloorAndDestructCallsFuncOnEachItem) {
    cx_ptrArray t = CX_PTR_ARRAY_INIT;
    for (intptr_t i = 0; i < 1000; ++i)
        cx_ptrArrayInsert(&t, P(i), 0);  // each insert moves every item up
    EXPECT_EQ(cx_ptrArraySize(&t), 1000);
    EXPECT_GE(t.n_alloc, 1000);
    EXPECT_EQ(cx_ptrArrayNth(&t, 0), P(999));
    EXPECT_EQ(cx_ptrArrayNth(&t, 999), P(0));

    // Static so that the lambdas can reach it without a capture, as a plain function pointer
    // needs. The items 0 to 999 add up to 499500, and skipping or repeating one above 0 changes
    // the sum.
    static intptr_t sum = 0;
    sum = 0;
    cx_ptrArrayForeach(&t, [](void* item) { sum += reinterpret_cast<intptr_t>(item); });
    EXPECT_EQ(sum, 999 * 1000 / 2);
    sum = 0;
    cx_ptrArrayDestruct(&t, [](void* item) { sum += reinterpret_cast<intptr_t>(item); });
    EXPECT_EQ(sum, 999 * 1000 / 2);
    EXPECT_EQ(t.items, nullptr);
    EXPECT_EQ(t.n_items, 0);
}

}  // namespace
