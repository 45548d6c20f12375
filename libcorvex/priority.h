#pragma once
// Priorities of files and of bandwidth nodes, shared by the constructor and the engine.
#include <stdint.h>

typedef int8_t cx_priority_t;
enum { CX_PRI_LOW = -1, CX_PRI_NORMAL = 0, CX_PRI_HIGH = 1 };
