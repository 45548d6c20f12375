/*
 * Lists an archive by running 7z and turning its text output into a C array that the caller frees.
 * File_Explorer_Compression_List checks the arguments, captures the output and maps failures to
 * negative errno values. Parse_Listing then collects the entries, dropping paths that
 * Safe_Entry_Path refuses, and the result is copied into malloc memory.
 */
#include "nas/archive-list.h"

#include "nas/process.h"
#include "nas/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxListing = 64u << 20;
constexpr size_t kMaxEntries = 1000000;

struct Entry {
    std::string path;
    unsigned long long size = 0;
    bool folder = false;
};

// Checks each component between slashes, so "a/../b" and "a//b" are refused. The loop also runs
// with start equal to the size, which is how "a/" is caught by its empty last component.
bool Safe_Entry_Path(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Reads the technical listing (-slt): after the "----------" line, one block of
// "Key = value" lines per entry, blocks separated by blank lines.
void Parse_Listing(const std::string& text, std::vector<Entry>& entries) {
    // What precedes this line describes the archive itself, including a "Path" of its own. Without
    // the line the list stays empty.
    const size_t start = text.find("\n----------\n");
    if (start == std::string::npos)
        return;
    Entry current;
    bool in_entry = false;
    // Called at a blank line, at a new "Path" and at the end of the text, so a last entry without
    // a blank line is kept. in_entry makes repeated calls add nothing.
    auto finish = [&] {
        if (in_entry && Safe_Entry_Path(current.path))
            entries.push_back(current);
        current = Entry();
        in_entry = false;
    };
    // 12 is the marker's length: ten dashes and two newlines.
    size_t pos = start + 12;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            finish();
            continue;
        }
        // Splits at the first " = ", so "Path = a = b" keeps the name "a = b" whole.
        const size_t eq = line.find(" = ");
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (key == "Path") {
            finish();
            current.path = value;
            in_entry = true;
        } else if (key == "Size") {
            current.size = strtoull(value.c_str(), nullptr, 10);
        } else if (key == "Folder") {
            current.folder = value == "+";
        } else if (key == "Attributes") {
            // Adds to an earlier "Folder" line instead of replacing it: either one can mark a
            // folder.
            current.folder = current.folder || (!value.empty() && value[0] == 'D');
        }
    }
    finish();
}

}  // namespace

int File_Explorer_Compression_List(const char* archive, const char* password,
                                   T_ARCHIVE_ENTRY** entries, int* count) {
    if (archive == nullptr || *archive == '\0' || entries == nullptr || count == nullptr)
        return -EINVAL;
    struct stat st {};
    if (stat(archive, &st) != 0 || !S_ISREG(st.st_mode))
        return -ENOENT;
    const std::string tool = Nas_Path("/usr/builtin/bin/7z");
    // "-p" with the password (also empty) so that the tool never waits for one.
    const std::string password_arg = std::string("-p") + (password ? password : "");
    // "--" ends the switches, so an archive whose name starts with '-' is still taken as a file
    // name.
    const char* argv[] = {tool.c_str(), "l", "-slt", password_arg.c_str(), "--", archive, nullptr};
    char* output = nullptr;
    const int status = Nas_Run_Program(argv, &output, kMaxListing);
    const std::string text = output ? output : "";
    free(output);
    if (status < 0)
        return status;
    // 126 and 127 are the conventional exit codes for a program that cannot be executed or is not
    // found.
    if (status == 126 || status == 127)
        return -ENOEXEC;
    if (status != 0)
        return -EIO;
    // Output that reaches the limit may have been cut off, so it is refused instead of returning a
    // partial list.
    if (text.size() >= kMaxListing)
        return -E2BIG;
    std::vector<Entry> found;
    Parse_Listing(text, found);
    if (found.size() > kMaxEntries)
        return -E2BIG;
    // One element extra keeps the size above zero for an empty archive, where calloc could
    // otherwise return null and look like a lack of memory.
    T_ARCHIVE_ENTRY* out =
        static_cast<T_ARCHIVE_ENTRY*>(calloc(found.size() + 1, sizeof(T_ARCHIVE_ENTRY)));
    if (out == nullptr)
        return -ENOMEM;
    for (size_t i = 0; i < found.size(); ++i) {
        out[i].path = strdup(found[i].path.c_str());
        out[i].size = found[i].size;
        out[i].is_folder = found[i].folder ? 1 : 0;
        if (out[i].path == nullptr) {
            // Entries before i have their paths; entry i has none, so i is the count to release.
            Release_Compression_List(out, static_cast<int>(i));
            return -ENOMEM;
        }
    }
    *entries = out;
    *count = static_cast<int>(found.size());
    return 0;
}

void Release_Compression_List(T_ARCHIVE_ENTRY* entries, int count) {
    if (entries == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        free(entries[i].path);
    free(entries);
}
