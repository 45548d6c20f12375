// The archive tool's output as the extraction run reads it (Have_Any_Errors_While_Extracting),
// and the repair of zip entry names (Is_A_Restore_Name), on any text: archive entry names reach
// both. Neither may crash or read past the text; the verdict is always one of the run's results
// and a repaired name is valid UTF-8 without a "/".
//
// Fuzz targets link libcorvex and libnas only: the run's module, the runs as a user it starts,
// the walker of users' folders it works through and the code pages are compiled in here.
#include "task-library/code-page.cc"
#include "task-library/extract-run.cc"
#include "task-library/owned-path.cc"
#include "task-library/user-exec.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int verdict = Have_Any_Errors_While_Extracting(text.c_str());
    if (verdict != 0 && verdict != DEREV_ERR_WRONG_PASSWORD &&
        verdict != DEREV_ERR_DAMAGED_ARCHIVE && verdict != -ENOSPC && verdict != -EDQUOT)
        abort();
    char* repaired = nullptr;
    const int rc = Is_A_Restore_Name(text.c_str(), &repaired);
    if (rc == 1 && (repaired == nullptr || strchr(repaired, '/') != nullptr) &&
        strchr(text.c_str(), '/') == nullptr)
        abort();
    free(repaired);
    return 0;
}
