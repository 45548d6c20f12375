#pragma once
// A doubly linked list of untyped pointers whose nodes are recycled through a process-wide pool.
// The list does not own its data: callers pass a free function where data is to be released.

typedef struct cx_list {
    void* data;
    struct cx_list* next;
    struct cx_list* prev;
} cx_list;

typedef void (*cx_list_free_func)(void* data);
typedef int (*cx_list_compare_func)(const void* a, const void* b);

// A list is a pointer to its first node (NULL when empty); changing functions take its address.
void cx_list_prepend(cx_list** list, void* data);
// Walks to the end.
void cx_list_append(cx_list** list, void* data);
// Before the first node whose data does not compare less than data (equal data: new node first).
void cx_list_insert_sorted(cx_list** list, void* data, cx_list_compare_func compare);
// The first node's data, removed; NULL when empty.
void* cx_list_pop_front(cx_list** list);
// Removes the first node holding that pointer; returns data or NULL.
void* cx_list_remove_data(cx_list** list, const void* data);
// Removes the first node whose data compares equal to b; returns its data or NULL.
void* cx_list_remove(cx_list** list, const void* b, cx_list_compare_func compare);
cx_list* cx_list_find(cx_list* list, const void* b, cx_list_compare_func compare);
cx_list* cx_list_find_data(cx_list* list, const void* data);
int cx_list_size(const cx_list* list);
// Returns every node to the pool, calling data_free_func (when not NULL) on each data first.
void cx_list_free(cx_list** list, cx_list_free_func data_free_func);
