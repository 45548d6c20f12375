#pragma once
// Small integers stored as the untyped items of lists and arrays.
#include <cstdint>

inline void* P(intptr_t i) {
    return reinterpret_cast<void*>(i);
}

inline int CompareInts(const void* a, const void* b) {
    const intptr_t x = reinterpret_cast<intptr_t>(a);
    const intptr_t y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
