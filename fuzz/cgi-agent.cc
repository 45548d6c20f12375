// Fuzzes the request parsers of the CGI agent. Input: one byte choosing the size of the chunks
// the body is fed in, a Content-Type line, a query-string line, then the body. Every run must
// end without a stray temporary file, and every upload must hold the size it claims.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nas/cgi-codec.h"
#include "nas/cgi-form.h"
#include "nas/cgi-multipart.h"

namespace {

char g_temp_dir[] = "/tmp/fuzz-cgi-agent.XXXXXX";

void Remove_Temp_Dir() {
    (void)rmdir(g_temp_dir);
}

// A folder of this process for the uploads, removed (empty, as every run leaves it) at exit.
const std::string& Temp_Dir() {
    static const std::string dir = [] {
        if (mkdtemp(g_temp_dir) == nullptr || atexit(Remove_Temp_Dir) != 0)
            abort();
        return std::string(g_temp_dir);
    }();
    return dir;
}

std::string_view Next_Line(std::string_view& in) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return line;
}

bool Folder_Is_Empty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool empty = true;
    while (dirent* e = readdir(d))
        empty = empty && e->d_name[0] == '.';
    closedir(d);
    return empty;
}

void Check_Uploads(const Cgi_Form& form) {
    for (const Cgi_Param& p : form.params) {
        struct stat st {};
        if (p.is_file &&
            (stat(p.value.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != p.file_size))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 13;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view content_type = Next_Line(in);
    std::string_view query = Next_Line(in);

    Cgi_Form form;
    form.limits.max_body_bytes = 1 << 20;
    form.limits.max_params = 64;
    form.limits.max_files = 4;
    form.limits.max_text_bytes = 64 << 10;
    form.limits.max_header_bytes = 1024;
    (void)Cgi_Parse_Urlencoded(&form, query);
    std::string decoded;
    (void)Base64_Decode(query, &decoded);
    (void)URL_Encode(query);

    std::string boundary;
    if (Cgi_Boundary_From_Content_Type(content_type, &boundary) != 0)
        boundary = "XyZ";
    size_t keep = form.params.size();
    int rc = 0;
    {
        Cgi_Multipart_Ptr parser = Cgi_Multipart_New(&form, boundary, Temp_Dir());
        for (size_t at = 0; at < in.size() && rc == 0; at += chunk)
            rc = Cgi_Multipart_Feed(parser.get(), in.data() + at, std::min(chunk, in.size() - at));
        if (rc == 0)
            rc = Cgi_Multipart_Finish(parser.get());
    }
    Check_Uploads(form);
    if (rc != 0)
        Cgi_Form_Truncate(&form, keep);
    Cgi_Form_Truncate(&form, 0);
    if (!Folder_Is_Empty(Temp_Dir()))
        abort();
    return 0;
}
