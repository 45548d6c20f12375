// Uses the variant interface the way libpelloran does: every call binds to the program.
#include "tests/binding/task_probe.h"

#include "libcorvex/variant-interface.h"

int task_probe_level(void) {
    return static_cast<int>(__cx_message_level);
}

char* task_probe_json(void) {
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "from", "library");
    cx_bencDictAddInt(&top, "level", __cx_message_level);
    char* text = cx_bencToStr(&top, CX_FMT_JSON_LEAN, nullptr);
    cx_bencFree(&top);
    return text;
}
