// Logs one message and one trace line, so that a test can see where CX_DEBUG_FD sends them.
#include "libcorvex/log.h"

int main() {
    cx_nerr("probe", "message %d", 1);
    cx_deep("probe", "trace %d", 2);
    return 0;
}
