#pragma once
// The owner of a variant the task library hands out: made by Cx_Benc_Dict_Init and its
// relatives or handed back by a wrapper (freed with cx_bencFree, then free). For C++ callers of
// the library and its own modules; malloc'd texts go to Text_Ptr (nas/owner.h).
#include <stdlib.h>

#include <memory>

#include "libcorvex/variant-interface.h"
#include "nas/owner.h"

struct Benc_Deleter {
    void operator()(cx_benc* b) const {
        cx_bencFree(b);
        free(b);
    }
};
using Benc_Ptr = std::unique_ptr<cx_benc, Benc_Deleter>;
