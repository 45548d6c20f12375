// Fuzzes the task-id range reader: its result is sorted, distinct, within the cap, or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libcorvex/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int count = -1;
    int* numbers = cx_parseNumberRange(text.c_str(), static_cast<int>(size), &count);
    if (numbers == nullptr && count != 0)
        abort();
    if (count < 0 || count > CX_NUMBER_RANGE_MAX)
        abort();
    for (int i = 1; i < count; ++i)
        if (numbers[i - 1] >= numbers[i])
            abort();
    cx_free(numbers);
    return 0;
}
