// The doubly linked list with its pool of recycled nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "libcorvex/list.h"

#include "tests/list/int_items.h"

namespace {

// The data of every node front to back, checking the back links on the way.
std::vector<intptr_t> Contents(const cx_list* list) {
    std::vector<intptr_t> out;
    const cx_list* prev = nullptr;
    for (const cx_list* node = list; node != nullptr; node = node->next) {
        // prev is still null at the first node, so a head with a back link fails as well.
        EXPECT_EQ(node->prev, prev);
        out.push_back(reinterpret_cast<intptr_t>(node->data));
        prev = node;
    }
    return out;
}

TEST(CxList, AddFindAndRemove) {
    cx_list* list = nullptr;
    cx_list_append(&list, P(2));
    cx_list_prepend(&list, P(1));
    cx_list_append(&list, P(3));
    EXPECT_EQ(Contents(list), (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(cx_list_size(list), 3);
    EXPECT_EQ(cx_list_size(nullptr), 0);

    EXPECT_EQ(cx_list_find_data(list, P(2))->data, P(2));
    EXPECT_EQ(cx_list_find(list, P(3), CompareInts)->data, P(3));
    EXPECT_EQ(cx_list_find(list, P(9), CompareInts), nullptr);

    // Removal unlinks one node and hands back its data; asking again finds nothing and gives null.
    EXPECT_EQ(cx_list_remove_data(&list, P(2)), P(2));
    EXPECT_EQ(cx_list_remove_data(&list, P(2)), nullptr);
    EXPECT_EQ(Contents(list), (std::vector<intptr_t>{1, 3}));
    EXPECT_EQ(cx_list_remove(&list, P(3), CompareInts), P(3));
    // 1 is the last item left, so popping it must also set the caller's pointer to null.
    EXPECT_EQ(cx_list_pop_front(&list), P(1));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(cx_list_pop_front(&list), nullptr);
}

TEST(CxList, InsertSortedPutsEqualDataFirst) {
    cx_list* list = nullptr;
    for (intptr_t i : {5, 1, 3, 9})
        cx_list_insert_sorted(&list, P(i), CompareInts);
    EXPECT_EQ(Contents(list), (std::vector<intptr_t>{1, 3, 5, 9}));

    // Two distinct records comparing equal: the new one goes before the old one.
    int first = 3, second = 3;
    // Both records hold 3, so the comparison gives 0 and only their addresses tell them apart.
    auto by_value = [](const void* a, const void* b) {
        return *static_cast<const int*>(a) - *static_cast<const int*>(b);
    };
    cx_list* records = nullptr;
    cx_list_insert_sorted(&records, &first, by_value);
    cx_list_insert_sorted(&records, &second, by_value);
    EXPECT_EQ(records->data, &second);
    EXPECT_EQ(records->next->data, &first);
    cx_list_free(&records, nullptr);
    cx_list_free(&list, nullptr);
}

TEST(CxList, FreeCallsTheFreeFunctionOncePerNodeAndRecyclesNodes) {
    // Static, because a lambda passed as a plain function pointer cannot capture a local. The
    // reset below keeps a repeated run from starting at 4.
    static int freed = 0;
    freed = 0;
    cx_list* list = nullptr;
    for (intptr_t i = 0; i < 4; ++i)
        cx_list_append(&list, P(i));
    // The address is noted before the nodes are given back. Afterwards it is only compared, not
    // followed.
    const cx_list* last = list->next->next->next;
    cx_list_free(&list, [](void*) { ++freed; });
    EXPECT_EQ(freed, 4);
    EXPECT_EQ(list, nullptr);

    // The last node freed is the first one handed out again, cleared.
    cx_list_append(&list, P(7));
    EXPECT_EQ(list, last);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->prev, nullptr);
    cx_list_free(&list, nullptr);
}

TEST(CxList, ListsInSeveralThreadsShareThePoolSafely) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < 200; ++round) {
                cx_list* list = nullptr;
                // 37 and 50 share no factor, so the 50 values are each inserted once in mixed
                // order: 0, 37, 24, 11, 48 and so on. The sorted list must then hold 50 items with
                // 0 in front, whatever the other threads do with the pool.
                for (intptr_t i = 0; i < 50; ++i)
                    cx_list_insert_sorted(&list, P((i * 37) % 50), CompareInts);
                ASSERT_EQ(cx_list_size(list), 50);
                ASSERT_EQ(list->data, P(0));
                cx_list_free(&list, nullptr);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace
