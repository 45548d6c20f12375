// Response header lines and URLs as the download manager meets them (Download_Header_File_Name,
// Get_Url_Info, Download_Safe_Name): whatever a server sends, a name that comes out is one safe
// path component, and nothing reads past the line.
//
// Fuzz targets link libcorvex and libnas only; the names module needs nothing else, so its one
// source is compiled in here.
#include "task-library/download-name.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check_Component(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        abort();
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string name;
    if (Download_Header_File_Name(input.data(), input.size(), &name))
        Check_Component(name);
    const std::string safe = Download_Safe_Name(input);
    if (!safe.empty())
        Check_Component(safe);
    _T_URI_INFO_* info = Get_Url_Info(input.c_str());
    if (!info->scheme.empty() && info->host.empty())
        abort();
    Uri_Info_Free(info);
    return 0;
}
