// Lines of an FTP long listing as a server may send them (Ftp_Parse_List_Line): an entry that
// comes out has a name that is not "." or "..", holds no line end, and its size is not negative;
// made safe, it is one path component.
//
// Fuzz targets link libcorvex and libnas only; the names module needs nothing else, so its one
// source is compiled in here.
#include "task-library/download-name.cc"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        _T_FTP_LIST_LINE_ entry;
        if (Ftp_Parse_List_Line(std::string_view(text).substr(pos, end - pos), &entry)) {
            if (entry.name.empty() || entry.name == "." || entry.name == ".." || entry.size < 0 ||
                entry.name.find('\n') != std::string::npos)
                abort();
            const std::string safe = Download_Safe_Name(entry.name);
            if (safe.find('/') != std::string::npos || safe == "." || safe == "..")
                abort();
        }
        pos = end + 1;
    }
    return 0;
}
