// The conversion of the torrent daemon's replies into web replies (Cx_Response_Handle) on any
// body: it must never crash or leak, whatever the daemon sends, and the web reply it leaves
// must always print as JSON that reads back.
//
// Fuzz targets link libcorvex and libnas only: the conversion and the formatters are compiled
// in here; the schedule reply (tag 22), which reads the app's files, gets a schedule that
// cannot be read, and a new dictionary is made as the dispatcher makes it.
#include "task-library/formatters.cc"
#include "task-library/code-page.cc"
#include "task-library/benc-build.cc"
#include "task-library/rpc-json.cc"
#include "task-library/rpc-reply.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

cx_benc* Cx_Benc_Dict_Init(void) {
    cx_benc* b = static_cast<cx_benc*>(calloc(1, sizeof(cx_benc)));
    if (b != nullptr)
        cx_bencInitDict(b, 0);
    return b;
}

int Get_DEREV_Setting(_T_DEREV_SETTING_*) {
    return -2;
}

int Get_Scheduler_Setting(int***) {
    return -12;
}

void Release_Scheduler_Setting(int**) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = (Cx_Init_Formatter(), true);
    (void)initialised;
    Cx_Response_Handle(reinterpret_cast<const char*>(data), size);
    if (g_ptResponse == nullptr)
        abort();
    int len = 0;
    char* text = cx_bencToStr(g_ptResponse, CX_FMT_JSON, &len);
    cx_benc back{};
    if (text == nullptr ||
        cx_jsonParse(nullptr, text, static_cast<size_t>(len), &back, nullptr) != 0)
        abort();
    cx_bencFree(&back);
    cx_free(text);
    return 0;
}
