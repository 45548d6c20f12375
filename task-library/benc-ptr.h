#pragma once
// Owners for what the task library hands out: a variant made by Cx_Benc_Dict_Init and its
// relatives or handed back by a wrapper (freed with cx_bencFree, then free), and a malloc'd text.
// For C++ callers of the library and its own modules.
#include <stdlib.h>

#include <memory>

#include "libcorvex/variant-interface.h"

struct Benc_Deleter {
    void operator()(cx_benc* b) const {
        cx_bencFree(b);
        free(b);
    }
};
using Benc_Ptr = std::unique_ptr<cx_benc, Benc_Deleter>;

struct Text_Deleter {
    void operator()(void* p) const { free(p); }
};
using Text_Ptr = std::unique_ptr<char, Text_Deleter>;
