// The RPC client's reader of the torrent daemon's replies (`Rpc_Json_Parse`, compiled in from
// task-library/rpc-json.cc) beside libcorvex's general JSON reader on the same bytes: both take
// or refuse the same texts, and what they take is the same tree, value for value. The list's
// reader (`Rpc_Json_Read_List`) refuses the same texts and hands over of each torrent what a
// look-up in that tree finds.
#include "task-library/code-page.cc"
#include "task-library/benc-build.cc"
#include "task-library/rpc-json.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libcorvex/json.h"
#include "libcorvex/log.h"
#include "tests/task-library/list-read-check.h"

namespace {

bool Same_Tree(const cx_benc* a, const cx_benc* b) {
    if (a->type != b->type)
        return false;
    switch (a->type) {
        case CX_TYPE_INT:
            return a->val.i == b->val.i;
        case CX_TYPE_BOOL:
            return a->val.b == b->val.b;
        case CX_TYPE_REAL:
            return memcmp(&a->val.d, &b->val.d, sizeof(double)) == 0;
        case CX_TYPE_STR: {
            const char* x = nullptr;
            const char* y = nullptr;
            cx_bencGetStr(a, &x);
            cx_bencGetStr(b, &y);
            return a->val.s.len == b->val.s.len && memcmp(x, y, a->val.s.len) == 0 &&
                   x[a->val.s.len] == '\0' && y[b->val.s.len] == '\0';
        }
        case CX_TYPE_LIST:
        case CX_TYPE_DICT:
            if (a->val.l.count != b->val.l.count)
                return false;
            for (size_t i = 0; i < a->val.l.count; ++i)
                if (!Same_Tree(&a->val.l.vals[i], &b->val.l.vals[i]))
                    return false;
            return true;
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Rejected input is logged at error level; below it, nothing is formatted or printed.
    cx_setMessageLevel(static_cast<cx_msg_level>(0));
    cx_benc ours;
    const int our_err = Rpc_Json_Parse(reinterpret_cast<const char*>(data), size, &ours);
    cx_benc general;
    const int general_err = cx_jsonParse("fuzz", data, size, &general, nullptr);
    if ((our_err == 0) != (general_err == 0))
        abort();
    if (our_err != 0 && ours.type != 0)
        abort();  // a refused text leaves nothing to free
    if (our_err == 0 && !Same_Tree(&ours, &general))
        abort();
    cx_bencFree(&ours);
    cx_bencFree(&general);
    if (!List_Read_Difference(reinterpret_cast<const char*>(data), size).empty())
        abort();
    return 0;
}
