// A program bound to the variant interface: the level it sets is the one the library reads,
// because both use the program's one copy of the torrent library.
#include <cstdio>
#include <cstring>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"
#include "tests/binding/task_probe.h"

int main() {
    cx_setMessageLevel(CX_MSG_DBG);
    int const seen = task_probe_level();
    char* text = task_probe_json();
    bool const ok = seen == CX_MSG_DBG && strcmp(text, "{\"from\":\"library\",\"level\":3}\n") == 0;
    printf("level seen in the library: %d\n%s", seen, text);
    cx_free(text);
    return ok ? 0 : 1;
}
