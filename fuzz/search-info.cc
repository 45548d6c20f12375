// A plug-in package's INFO text: whatever it holds, the reader either refuses it or gives a
// name that is one folder name and values that fit one line of the settings file.
#include "task-library/search-site.cc"
#include "task-library/user-exec.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    T_SEARCH_PACKAGE_INFO info{};
    if (Search_Read_Package_Info(text.c_str(), &info) != 0)
        return 0;
    if (!Search_Site_Name_Ok(info.name) || strpbrk(info.version, "\r\n") != nullptr ||
        strpbrk(info.site, "\r\n") != nullptr)
        abort();
    return 0;
}
