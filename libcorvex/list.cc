/*
 * Implements the list on nodes drawn from and returned to one process-wide pool. The three
 * removing functions look up a node and pass it to cx_nodeRemove, which saves the data, unlinks
 * the node and recycles it. The mutex guards the pool alone: a list shared between threads needs a
 * lock of its caller's own.
 */
#include "libcorvex/list.h"

#include <cstdlib>
#include <mutex>

// Freed nodes wait here for reuse and are never returned to the system. The lock lets lists
// live in different threads; a plain std::mutex needs no set-up, so there is no first-use race.
static std::mutex recycled_lock;
static cx_list* recycled_nodes = nullptr;

static cx_list* cx_nodeAlloc() {
    {
        const std::lock_guard<std::mutex> guard(recycled_lock);
        // Only next needs clearing, because cx_nodeRecycle has already zeroed data and prev. The
        // result looks the same as a fresh node from calloc.
        if (cx_list* node = recycled_nodes; node != nullptr) {
            recycled_nodes = node->next;
            node->next = nullptr;
            return node;
        }
    }
    auto* node = static_cast<cx_list*>(calloc(1, sizeof(cx_list)));
    if (node == nullptr)
        abort();  // the interface has no way to report it; writing through NULL would be worse
    return node;
}

static void cx_nodeRecycle(cx_list* node) {
    *node = cx_list{};
    const std::lock_guard<std::mutex> guard(recycled_lock);
    node->next = recycled_nodes;
    recycled_nodes = node;
}

// Unlinks node from the list whose head is *list.
static void cx_nodeUnlink(cx_list** list, cx_list* node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        *list = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
}

static void* cx_nodeRemove(cx_list** list, cx_list* node) {
    // A failed lookup arrives here as NULL, so the callers need no test of their own.
    if (node == nullptr)
        return nullptr;
    // Recycling wipes the node, so the data pointer must be saved first.
    void* data = node->data;
    cx_nodeUnlink(list, node);
    cx_nodeRecycle(node);
    return data;
}

void cx_list_prepend(cx_list** list, void* data) {
    cx_list* node = cx_nodeAlloc();
    node->data = data;
    node->next = *list;
    if (*list != nullptr)
        (*list)->prev = node;
    *list = node;
}

void cx_list_append(cx_list** list, void* data) {
    cx_list* node = cx_nodeAlloc();
    node->data = data;
    if (*list == nullptr) {
        *list = node;
        return;
    }
    // No tail pointer is kept, so building a list of n nodes by appending takes time proportional
    // to n squared.
    cx_list* last = *list;
    while (last->next != nullptr)
        last = last->next;
    last->next = node;
    node->prev = last;
}

void cx_list_insert_sorted(cx_list** list, void* data, cx_list_compare_func compare) {
    cx_list* prev = nullptr;
    cx_list* walk = *list;
    // Stops at the first node that is not less: adding 5 to 3, 5, 8 stops at the old 5 and gives
    // 3, new 5, old 5, 8.
    while (walk != nullptr && compare(walk->data, data) < 0) {
        prev = walk;
        walk = walk->next;
    }
    // True both for an empty list and for data that belongs before the first node.
    if (prev == nullptr) {
        cx_list_prepend(list, data);
        return;
    }
    cx_list* node = cx_nodeAlloc();
    node->data = data;
    node->prev = prev;
    node->next = walk;
    prev->next = node;
    if (walk != nullptr)
        walk->prev = node;
}

void* cx_list_pop_front(cx_list** list) {
    return *list != nullptr ? cx_nodeRemove(list, *list) : nullptr;
}

void* cx_list_remove_data(cx_list** list, const void* data) {
    return cx_nodeRemove(list, cx_list_find_data(*list, data));
}

void* cx_list_remove(cx_list** list, const void* b, cx_list_compare_func compare) {
    return cx_nodeRemove(list, cx_list_find(*list, b, compare));
}

cx_list* cx_list_find(cx_list* list, const void* b, cx_list_compare_func compare) {
    for (; list != nullptr; list = list->next)
        if (compare(list->data, b) == 0)
            return list;
    return nullptr;
}

cx_list* cx_list_find_data(cx_list* list, const void* data) {
    for (; list != nullptr; list = list->next)
        if (list->data == data)
            return list;
    return nullptr;
}

int cx_list_size(const cx_list* list) {
    int size = 0;
    for (; list != nullptr; list = list->next)
        ++size;
    return size;
}

void cx_list_free(cx_list** list, cx_list_free_func data_free_func) {
    while (*list != nullptr) {
        // The head moves on before the callback runs, so *list never points at the node being
        // released.
        cx_list* node = *list;
        *list = node->next;
        if (data_free_func != nullptr)
            data_free_func(node->data);
        cx_nodeRecycle(node);
    }
}
