// The multipart splitter of uploads (Cx_Cut_File) and the scan for the end of the part headers
// (Cx_Get_ULState) on any body: they must never read past the end, every part they hand back
// is a file of the app's own that holds no more bytes than the body, and a failure leaves no
// file behind.
//
// Fuzz targets link libcorvex and libnas only: the upload module needs no more, so its one
// source is compiled in here. The NAS root is a temporary folder with volume 1.
#include "task-library/torrent-upload.cc"

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

std::string g_root;

void Lay_Out() {
    char tmpl[] = "/tmp/fuzz-multipart-XXXXXX";
    g_root = mkdtemp(tmpl);
    setenv("NAS_ROOT", g_root.c_str(), 1);
    mkdir((g_root + "/etc").c_str(), 0755);
    mkdir((g_root + "/etc/nas").c_str(), 0755);
    mkdir((g_root + "/volume1").c_str(), 0755);
    std::ofstream(g_root + "/etc/nas/volumes.json") << R"({"volumes": [{"id": 1}]})";
    atexit([] { std::filesystem::remove_all(g_root); });
}

size_t File_Size(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

size_t Entries(const std::string& folder) {
    size_t n = 0;
    DIR* dir = opendir(folder.c_str());
    while (dir != nullptr && readdir(dir) != nullptr)
        ++n;
    if (dir != nullptr)
        closedir(dir);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool laid_out = (Lay_Out(), true);
    (void)laid_out;
    const std::string body(reinterpret_cast<const char*>(data), size);

    _T_UPLOAD_STATE_ state{};
    state.content_length = static_cast<long>(size);
    if (Cx_Get_ULState(&state, body.data(), static_cast<long>(size)) == 0 &&
        (state.body_offset < 0 || static_cast<size_t>(state.body_offset) > size))
        abort();
    Cx_Upload_State_Free(&state);

    const std::string folder = g_root + "/volume1/.@tmp";
    const std::string stored = g_root + "/volume1/body";
    std::ofstream(stored, std::ios::binary).write(body.data(), static_cast<long>(size));
    std::string boundary = body.substr(0, body.find('\n'));
    if (!boundary.empty() && boundary.back() == '\r')
        boundary.pop_back();
    if (boundary.size() > 72)
        boundary.resize(72);
    const size_t before = Entries(folder);
    _T_BT_FILE_INFO_* parts = nullptr;
    const int rc = Cx_Cut_File(&parts, boundary.data(), const_cast<char*>(stored.c_str()));
    size_t written = 0;
    for (_T_BT_FILE_INFO_* p = parts; p != nullptr; p = p->next) {
        if (p->path == nullptr || p->file_name == nullptr || !Cx_Is_Upload_File(p->path))
            abort();
        written += File_Size(p->path);
        unlink(p->path);
    }
    if ((rc != 0 && parts != nullptr) || written > size)
        abort();
    Cx_File_Info_Struct_Free(parts);
    if (before != 0 && Entries(folder) != before)
        abort();
    return 0;
}
