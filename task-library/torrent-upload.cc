#include "task-library/torrent-upload.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nas/root.h"
#include "nas/share.h"
#include "nas/owner.h"

namespace {

const int kPathSize = 4096;
const long kChunk = 32768;

// ---------------------------------------------------------------------------- temporary files

std::string Upload_Folder() {
    char folder[kPathSize];
    if (Get_Temp_Folder_Of_Volume_By_Id(1, folder, sizeof folder) != 0)
        return Nas_Path("/volume1/.@tmp");
    return folder;
}

// A new temporary file from the template: its descriptor (close-on-exec) and *path, or -errno.
int Make_Temp_File(std::string* path) {
    std::string name = Upload_Folder() + "/" CX_TORRENT_TEMP_PREFIX "XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    *path = std::move(name);
    return fd;
}

// Opens a new temporary file for writing: 0, or -errno (nothing left behind).
int Open_Temp_File(std::string* path, FILE** file) {
    const int fd = Make_Temp_File(path);
    if (fd < 0)
        return fd;
    *file = fdopen(fd, "wb");
    if (*file == nullptr) {
        const int rc = -errno;
        close(fd);
        unlink(path->c_str());
        return rc;
    }
    return 0;
}

bool Has_Upload_Name(const std::string& name) {
    for (const char* prefix : {CX_TORRENT_TEMP_PREFIX, CX_UPLOAD_TEMP_PREFIX}) {
        const size_t n = strlen(prefix);
        if (name.size() != n + 6 || name.compare(0, n, prefix) != 0)
            continue;
        if (std::all_of(name.begin() + static_cast<long>(n), name.end(),
                        [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------- uploads

// Reads up to a whole chunk from standard input: the byte count, 0 at the end, or -errno.
long Read_Chunk(char* buffer) {
    long filled = 0;
    while (filled < kChunk) {
        const ssize_t n = read(STDIN_FILENO, buffer + filled, static_cast<size_t>(kChunk - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

int Write_All(FILE* file, const char* data, long length) {
    if (length <= 0)
        return 0;
    return fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length)
               ? 0
               : -(errno != 0 ? errno : EIO);
}

// The request body's length from the environment: 0 and *length; -1 absent or not a number;
// -EFBIG above the cap.
int Content_Length(long* length) {
    const char* text = getenv("CONTENT_LENGTH");
    if (text == nullptr || text[0] == '\0')
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0)
        return -1;
    if (value > CX_UPLOAD_MAX_BODY)
        return -EFBIG;
    *length = static_cast<long>(value);
    return 0;
}

// Streams the body of the single part into file: 0, or -EIO when the body ends before the
// part does.
int Store_Single_Part(FILE* file, _T_UPLOAD_STATE_* state) {
    std::vector<char> chunk(static_cast<size_t>(kChunk));
    for (;;) {
        const long n = Read_Chunk(chunk.data());
        // A body that ends before its part did is a failed upload, not an empty file.
        if (n == 0)
            return -EIO;
        if (n < 0)
            return static_cast<int>(n);
        long from = 0;
        if (!state->headers_done) {
            if (Cx_Get_ULState(state, chunk.data(), n) != 0)
                continue;
            from = state->body_offset;
        }
        const long upto = std::min(n, state->remaining);
        const int rc = Write_All(file, chunk.data() + from, upto - from);
        if (rc != 0)
            return rc;
        state->remaining -= n;
        if (state->remaining <= 0)
            return 0;
    }
}

// Streams the whole body into file, up to length bytes.
int Store_Body(FILE* file, long length) {
    std::vector<char> chunk(static_cast<size_t>(kChunk));
    while (length > 0) {
        const long n = Read_Chunk(chunk.data());
        if (n <= 0)
            return static_cast<int>(n);
        const int rc = Write_All(file, chunk.data(), std::min(n, length));
        if (rc != 0)
            return rc;
        length -= n;
    }
    return 0;
}

// Reads one line of the stored body without its line feed; false at the end.
bool Read_Line(FILE* in, std::string* line) {
    line->clear();
    int c;
    while ((c = getc(in)) != EOF && c != '\n') {
        if (line->size() > 16384)  // a header line this long is no header
            return false;
        line->push_back(static_cast<char>(c));
    }
    return c != EOF || !line->empty();
}

// Reads a part's header lines up to the empty line: 0 and the browser's file name, or -1.
int Read_Part_Headers(FILE* in, std::string* file_name) {
    bool named = false;
    std::string line;
    while (Read_Line(in, &line)) {
        if (line.empty() || line == "\r")
            return named ? 0 : -1;
        const size_t at = line.find("filename=\"");
        if (at != std::string::npos) {
            // Up to the end of the line less its closing quote and carriage return.
            std::string name = line.substr(at + 10);
            if (!name.empty() && name.back() == '\r')
                name.pop_back();
            if (!name.empty() && name.back() == '"')
                name.pop_back();
            *file_name = name;
            named = true;
        }
    }
    return -1;
}

// Stores the request body on standard input into a new temporary file with store(file,
// content length): 0 and *temp; otherwise the failure, with no file left.
template <typename Store>
int Store_Request_Body(std::string* temp, Store store) {
    long length = 0;
    int rc = Content_Length(&length);
    if (rc != 0)
        return rc;
    FILE* opened = nullptr;
    rc = Open_Temp_File(temp, &opened);
    if (rc != 0)
        return rc;
    File_Ptr file(opened);
    rc = store(file.get(), length);
    if (fclose(file.release()) != 0 && rc == 0)
        rc = -EIO;
    if (rc != 0)
        unlink(temp->c_str());
    return rc;
}

}  // namespace

_T_BT_FILE_INFO_* Cx_File_Info_Struct_Initial(void) {
    return static_cast<_T_BT_FILE_INFO_*>(calloc(1, sizeof(_T_BT_FILE_INFO_)));
}

void Cx_File_Info_Struct_Free(_T_BT_FILE_INFO_* list) {
    while (list != nullptr) {
        _T_BT_FILE_INFO_* next = list->next;
        free(list->path);
        free(list->file_name);
        free(list);
        list = next;
    }
}

int Cx_Is_Upload_File(const char* path) {
    if (path == nullptr || path[0] != '/')
        return 0;
    const std::string full = Nas_Path(path);
    const size_t slash = full.rfind('/');
    if (full.substr(0, slash) != Upload_Folder() || !Has_Upload_Name(full.substr(slash + 1)))
        return 0;
    // Made by this app: a plain file of ours, not a link and not a second name of another file.
    struct stat st {};
    return lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           st.st_uid == geteuid();
}

std::string Cx_Torrent_Temp_Folder() {
    return Upload_Folder();
}

int Cx_Torrent_Temp_File(char** path, FILE** file) {
    if (path == nullptr || file == nullptr)
        return -EINVAL;
    *path = nullptr;
    *file = nullptr;
    std::string made;
    FILE* opened = nullptr;
    const int rc = Open_Temp_File(&made, &opened);
    if (rc != 0)
        return rc;
    *path = strdup(made.c_str());
    if (*path == nullptr) {
        fclose(opened);
        unlink(made.c_str());
        return -ENOMEM;
    }
    *file = opened;
    return 0;
}

int Cx_Get_ULState(_T_UPLOAD_STATE_* state, const char* chunk, long length) {
    if (state == nullptr || chunk == nullptr || length <= 0)
        return 1;
    const long scan = std::min(length, kChunk);
    const char* line_end = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(scan)));
    if (line_end == nullptr)
        return 1;
    if (state->boundary == nullptr)
        state->boundary = strndup(chunk, static_cast<size_t>(line_end - chunk));
    for (long i = 2; i < scan; ++i) {
        if (chunk[i] == '\n' && chunk[i - 2] == '\n') {
            const long boundary_length =
                state->boundary != nullptr ? static_cast<long>(strlen(state->boundary)) : 0;
            state->body_offset = i + 1;
            state->remaining = state->content_length - boundary_length - 5;
            state->headers_done = 1;
            return 0;
        }
    }
    return 1;
}

void Cx_Upload_State_Free(_T_UPLOAD_STATE_* state) {
    if (state != nullptr) {
        free(state->boundary);
        state->boundary = nullptr;
    }
}

int Cx_Upload_Torrent(char** path) {
    if (path == nullptr)
        return -EINVAL;
    *path = nullptr;
    _T_UPLOAD_STATE_ state{};
    std::string temp;
    int rc = Store_Request_Body(&temp, [&state](FILE* file, long length) {
        state.content_length = length;
        return Store_Single_Part(file, &state);
    });
    Cx_Upload_State_Free(&state);
    if (rc != 0)
        return rc;
    *path = strdup(temp.c_str());
    if (*path == nullptr) {
        unlink(temp.c_str());
        return -ENOMEM;
    }
    return 0;
}

int Cx_Upload_Multi_Torrent(_T_BT_FILE_INFO_** out) {
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    std::string stored;
    int rc = Store_Request_Body(&stored, Store_Body);
    if (rc != 0)
        return rc;
    // The boundary is the body's first line, without its carriage return.
    std::string boundary;
    FILE* in = fopen(stored.c_str(), "rbe");
    if (in == nullptr) {
        rc = -errno;
    } else {
        if (!Read_Line(in, &boundary))
            rc = -1;
        fclose(in);
    }
    if (!boundary.empty() && boundary.back() == '\r')
        boundary.pop_back();
    if (rc == 0)
        rc = Cx_Cut_File(out, boundary.data(), stored.data());
    unlink(stored.c_str());
    return rc;
}

int Cx_Cut_File(_T_BT_FILE_INFO_** out, char* boundary, char* stored_body) {
    if (out == nullptr || boundary == nullptr || boundary[0] == '\0' || stored_body == nullptr)
        return -1;
    *out = nullptr;
    FILE* raw = fopen(stored_body, "rbe");
    if (raw == nullptr)
        return -1;
    File_Ptr in(raw);
    // A boundary is always preceded by a line end; the body's first one is preceded by
    // nothing, so one is supplied in front of it.
    const std::string delimiter = std::string("\r\n") + boundary;
    _T_BT_FILE_INFO_ head{};
    _T_BT_FILE_INFO_* tail = &head;
    File_Ptr part;
    size_t matched = 2;
    int rc = 0;
    auto write_bytes = [&](const char* data, size_t n) {
        if (part && n > 0 && fwrite(data, 1, n, part.get()) != n)
            rc = -EIO;
    };
    for (int c; rc == 0 && (c = getc(in.get())) != EOF;) {
        if (static_cast<char>(c) == delimiter[matched]) {
            if (++matched < delimiter.size())
                continue;
            matched = 0;
            if (part && fclose(part.release()) != 0)
                rc = -EIO;
            std::string rest;
            if (rc != 0 || !Read_Line(in.get(), &rest) || rest.rfind("--", 0) == 0)
                break;
            std::string name;
            if (Read_Part_Headers(in.get(), &name) != 0) {
                rc = -1;
                break;
            }
            std::string temp;
            FILE* opened = nullptr;
            _T_BT_FILE_INFO_* record = Cx_File_Info_Struct_Initial();
            if (record == nullptr || (rc = Open_Temp_File(&temp, &opened)) != 0) {
                free(record);
                rc = rc != 0 ? rc : -ENOMEM;
                break;
            }
            part.reset(opened);
            record->path = strdup(temp.c_str());
            record->file_name = strdup(name.c_str());
            tail->next = record;
            tail = record;
            continue;
        }
        // Bytes that began to match and then differ are content.
        write_bytes(delimiter.data(), matched);
        matched = 0;
        if (static_cast<char>(c) == delimiter[0])
            matched = 1;
        else {
            const char byte = static_cast<char>(c);
            write_bytes(&byte, 1);
        }
    }
    if (part && fclose(part.release()) != 0 && rc == 0)
        rc = -EIO;
    if (rc == 0 && head.next == nullptr)
        rc = -1;
    if (rc != 0) {
        for (_T_BT_FILE_INFO_* r = head.next; r != nullptr; r = r->next) {
            if (r->path != nullptr)
                unlink(r->path);
        }
        Cx_File_Info_Struct_Free(head.next);
        return rc;
    }
    *out = head.next;
    return 0;
}
