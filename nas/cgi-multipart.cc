/*
 * Parses a multipart/form-data body that arrives in pieces of any size and adds its parts to a
 * form. Each feed appends to one buffer, and a loop runs the current stage over it until more
 * bytes are needed: find a delimiter, see what follows it, read the header lines, pass on the
 * content, and so on to the closing delimiter. Text gathers in memory; uploads go to temporary
 * files that pass to the form with the completed part. The first failure sticks and drops the open
 * part. Callers must finish after the last feed, since only that detects a body cut short.
 */
#include "nas/cgi-multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "nas/file-io.h"

namespace {

// Transport padding allowed between a delimiter and its line end; more than this is content.
constexpr size_t kMaxPadding = 256;

// After_Delimiter is a stage of its own because a match proves nothing yet: the bytes behind it
// decide between the end, a new part and plain content.
enum class Stage { Preamble, After_Delimiter, Headers, Content, Epilogue };

struct Header_Value {
    std::string token;                                        // the value before the first ";"
    std::vector<std::pair<std::string, std::string>> params;  // keys in lower case
};

bool Is_Blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Is_Blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && Is_Blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A quoted string starting at s[pos] == '"': its text with backslash escapes undone; pos ends
// after the closing quote (or at the end when the quote is missing).
std::string Read_Quoted(std::string_view s, size_t& pos) {
    std::string out;
    // A backslash makes the next character literal, so "a\"b" reads as a"b; as the very last
    // character it stands for itself.
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            break;
        }
        if (c == '\\' && pos + 1 < s.size())
            c = s[++pos];
        out.push_back(c);
    }
    return out;
}

// Splits a header value such as `form-data; name="a"; filename="b;c"` into its first token and
// its key=value parameters; semicolons inside quotes do not split.
Header_Value Parse_Header_Value(std::string_view s) {
    Header_Value out;
    size_t pos = std::min(s.find(';'), s.size());
    out.token = Lower(Trim(s.substr(0, pos)));
    // Each round starts with pos on a ";". A key without "=" gets the empty value, and an empty
    // key is dropped.
    while (pos < s.size()) {
        ++pos;  // the ';'
        size_t key_end = pos;
        while (key_end < s.size() && s[key_end] != '=' && s[key_end] != ';')
            ++key_end;
        std::string key = Lower(Trim(s.substr(pos, key_end - pos)));
        pos = key_end;
        std::string value;
        if (pos < s.size() && s[pos] == '=') {
            ++pos;
            while (pos < s.size() && Is_Blank(s[pos]))
                ++pos;
            if (pos < s.size() && s[pos] == '"') {
                value = Read_Quoted(s, pos);
            } else {
                size_t end = std::min(s.find(';', pos), s.size());
                value = std::string(Trim(s.substr(pos, end - pos)));
                pos = end;
            }
            // Whatever stands between a closing quote and the next ";" is ignored.
            while (pos < s.size() && s[pos] != ';')
                ++pos;
        }
        if (!key.empty())
            out.params.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

const std::string* Find_Param(const Header_Value& h, std::string_view key) {
    for (const auto& [k, v] : h.params) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

bool Is_Boundary_Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr("'()+_,-./:=? ", c) != nullptr;
}

int Make_Temp_File(const std::string& dir, std::string* path) {
    // With an empty folder the name below would point into the root directory.
    if (dir.empty())
        return -ENOENT;
    std::string name = dir + "/cgi-upload.XXXXXX";
    // mkostemp writes the real name over the X's, so the path is known only after the call; *path
    // is set only when the file exists.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    *path = std::move(name);
    return fd;
}

}  // namespace

struct Cgi_Multipart {
    // Borrowed: the form must outlive the parser.
    Cgi_Form* form = nullptr;
    std::string delimiter;  // CRLF "--" boundary
    std::string temp_dir;
    std::string pending;  // bytes received and not yet consumed
    Stage stage = Stage::Preamble;
    Stage resume = Stage::Preamble;  // where a false delimiter returns to
    int failure = 0;
    uint64_t body_bytes = 0;

    // The part being read.
    bool in_part = false;
    bool discard = false;
    Cgi_Param part;
    // While this is open, the file at part.value is the parser's to delete.
    int fd = -1;
    size_t header_bytes = 0;

    ~Cgi_Multipart() { Drop_Part(); }

    // Serves as cleanup and as the reset between parts. The file is removed only while fd is open,
    // so an upload already handed to the form is left alone.
    void Drop_Part() {
        if (fd >= 0) {
            (void)close(fd);
            fd = -1;
            (void)unlink(part.value.c_str());
        }
        part = Cgi_Param();
        in_part = false;
        discard = false;
        header_bytes = 0;
    }

    int Fail(int rc) {
        failure = rc;
        Drop_Part();
        pending.clear();
        return rc;
    }

    int Emit(const char* data, size_t len) {
        // Bytes of the preamble and of a part without a name are dropped.
        if (stage == Stage::Preamble || discard || len == 0)
            return 0;
        if (fd >= 0) {
            part.file_size += len;
            return Nas_Write_All(fd, data, len);
        }
        // Counts the open part on top of the form's total, so a long text is refused while it
        // grows. Testing len alone first keeps the subtraction from wrapping below zero.
        size_t used = form->text_bytes + part.name.size() + part.value.size();
        if (len > form->limits.max_text_bytes || used > form->limits.max_text_bytes - len)
            return CGI_E_TOO_MANY;
        part.value.append(data, len);
        return 0;
    }

    int Complete_Part() {
        // The first delimiter of a body arrives here with no part open.
        if (!in_part || discard) {
            Drop_Part();
            return 0;
        }
        if (fd >= 0) {
            int rc = close(fd);
            // Cleared at once so that Drop_Part does not close it again; Drop_Part then skips the
            // file too, which is why the failure branch unlinks it.
            fd = -1;
            if (rc != 0) {
                // Taken before unlink can change errno.
                rc = -errno;
                (void)unlink(part.value.c_str());
                Drop_Part();
                return rc;
            }
        }
        // Copied before the move: if the form refuses the part, the file still has to be removed
        // here.
        std::string path = part.is_file ? part.value : std::string();
        int rc = Cgi_Form_Add(form, std::move(part));
        if (rc != 0 && !path.empty())
            (void)unlink(path.c_str());
        Drop_Part();
        return rc;
    }

    void Read_Header_Line(std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            Lower(Trim(line.substr(0, colon))) != "content-disposition")
            return;
        Header_Value h = Parse_Header_Value(line.substr(colon + 1));
        if (h.token != "form-data")
            return;
        const std::string* name = Find_Param(h, "name");
        const std::string* file_name = Find_Param(h, "filename");
        part.name = name != nullptr ? *name : std::string();
        // The mere presence of a filename, even an empty one, makes the part an upload.
        part.is_file = file_name != nullptr;
        part.file_name = file_name != nullptr ? *file_name : std::string();
    }

    int Start_Content() {
        stage = Stage::Content;
        if (part.name.empty()) {
            discard = true;  // a part without a name has nowhere to go
            return 0;
        }
        // Asked before the file is created, so a part over the limits leaves nothing on disk.
        int rc = Cgi_Form_Check_Room(*form, part.is_file);
        if (rc != 0)
            return rc;
        if (part.is_file) {
            rc = Make_Temp_File(temp_dir, &part.value);
            if (rc < 0)
                return rc;
            fd = rc;
        }
        return 0;
    }

    // Scans content (or the preamble) for the next delimiter. 1: found; 0: need more bytes.
    int Scan_Content(int* rc) {
        const void* hit =
            memmem(pending.data(), pending.size(), delimiter.data(), delimiter.size());
        if (hit == nullptr) {
            // The tail may be the start of a delimiter split across chunks.
            size_t keep = std::min(pending.size(), delimiter.size() - 1);
            // With the boundary "AB" the delimiter has 6 bytes and the last 5 are held back: of
            // 100 pending bytes without a match, 95 go out.
            size_t emit = pending.size() - keep;
            *rc = Emit(pending.data(), emit);
            pending.erase(0, emit);
            return 0;
        }
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - pending.data());
        *rc = Emit(pending.data(), at);
        pending.erase(0, at + delimiter.size());
        // Either Preamble or Content, so that after a false match the scan goes on as before.
        resume = stage;
        stage = Stage::After_Delimiter;
        return 1;
    }

    // After a delimiter: "--" closes the body, optional blanks and CRLF start a part, anything
    // else shows the delimiter was content. 1: decided; 0: need more bytes.
    int Scan_After_Delimiter(int* rc) {
        if (pending.size() < 2)
            return 0;
        if (pending.compare(0, 2, "--") == 0) {
            stage = Stage::Epilogue;
            *rc = Complete_Part();
            pending.clear();
            return 1;
        }
        size_t i = 0;
        while (i < pending.size() && i < kMaxPadding && Is_Blank(pending[i]))
            ++i;
        // Undecided while there are only blanks, or a CR whose LF may come with the next chunk.
        // The test also keeps pending[i + 1] below within the buffer.
        if (i == pending.size() || (pending[i] == '\r' && i + 1 == pending.size()))
            return 0;
        if (pending[i] == '\r' && pending[i + 1] == '\n') {
            pending.erase(0, i + 2);
            *rc = Complete_Part();
            // Set after Complete_Part, which ends by resetting it.
            in_part = true;
            stage = Stage::Headers;
            return 1;
        }
        // The stage goes back first because Emit goes by it to drop the preamble. With the
        // boundary "AB", a content line "--ABC" ends up here: the 6 delimiter bytes go out as
        // content and "C" is scanned next.
        stage = resume;
        *rc = Emit(delimiter.data(), delimiter.size());
        return 1;
    }

    // Reads one header line. 1: read; 0: need more bytes.
    int Scan_Header(int* rc) {
        size_t nl = pending.find('\n');
        size_t line_bytes = nl == std::string::npos ? pending.size() : nl + 1;
        // An unfinished line counts at its present length, so one that never ends still meets the
        // limit.
        if (header_bytes + line_bytes > form->limits.max_header_bytes) {
            *rc = CGI_E_TOO_MANY;
            return 1;
        }
        if (nl == std::string::npos)
            return 0;
        header_bytes += line_bytes;
        std::string_view line(pending.data(), nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            *rc = Start_Content();
        else
            Read_Header_Line(line);
        // The view line points into pending, so the erase has to wait until the line has been
        // used.
        pending.erase(0, line_bytes);
        return 1;
    }

    // A round that reports progress has consumed bytes or changed the stage, so the loop ends once
    // the buffer has no more to give.
    int Process() {
        for (;;) {
            int rc = 0;
            int progressed = 0;
            switch (stage) {
                case Stage::Preamble:
                case Stage::Content:
                    progressed = Scan_Content(&rc);
                    break;
                case Stage::After_Delimiter:
                    progressed = Scan_After_Delimiter(&rc);
                    break;
                case Stage::Headers:
                    progressed = Scan_Header(&rc);
                    break;
                case Stage::Epilogue:
                    pending.clear();
                    break;
            }
            if (rc != 0)
                return Fail(rc);
            if (!progressed)
                return 0;
        }
    }
};

// Deleting needs the complete struct, whose destructor closes and removes an unfinished upload.
void Cgi_Multipart_Free::operator()(Cgi_Multipart* parser) const {
    delete parser;
}

// The token comes back in lower case and without parameters: "Multipart/Form-Data; boundary=x"
// gives "multipart/form-data".
std::string Cgi_Media_Type(std::string_view content_type) {
    return Parse_Header_Value(content_type).token;
}

int Cgi_Boundary_From_Content_Type(std::string_view content_type, std::string* boundary) {
    Header_Value h = Parse_Header_Value(content_type);
    const std::string* b = Find_Param(h, "boundary");
    // RFC 2046 sets the limit of 70 characters and rules out a space at the end. The boundary
    // keeps its letter case, since delimiters are compared byte by byte.
    if (h.token != "multipart/form-data" || b == nullptr || b->empty() || b->size() > 70 ||
        b->back() == ' ' || !std::all_of(b->begin(), b->end(), Is_Boundary_Char))
        return CGI_E_MALFORMED;
    *boundary = *b;
    return 0;
}

Cgi_Multipart_Ptr Cgi_Multipart_New(Cgi_Form* form, std::string_view boundary,
                                    std::string temp_dir) {
    Cgi_Multipart_Ptr parser(new Cgi_Multipart);
    parser->form = form;
    // The line break before a delimiter belongs to the delimiter, so a part's content does not end
    // with it.
    parser->delimiter = "\r\n--";
    parser->delimiter.append(boundary);
    parser->temp_dir = std::move(temp_dir);
    // The first delimiter may open the body without a line break before it.
    parser->pending = "\r\n";
    return parser;
}

int Cgi_Multipart_Feed(Cgi_Multipart* parser, const char* data, size_t len) {
    if (parser->failure != 0)
        return parser->failure;
    const uint64_t cap = parser->form->limits.max_body_bytes;
    // Compares with the room left, so nothing can wrap: with a cap of 100 and 90 bytes taken, 10
    // more pass and 11 fail.
    if (len > cap - std::min(parser->body_bytes, cap))
        return parser->Fail(CGI_E_TOO_LARGE);
    parser->body_bytes += len;
    // Bytes after the closing delimiter count toward the cap but are not kept.
    if (parser->stage == Stage::Epilogue)
        return 0;
    parser->pending.append(data, len);
    return parser->Process();
}

int Cgi_Multipart_Finish(Cgi_Multipart* parser) {
    if (parser->failure != 0)
        return parser->failure;
    // The open part is dropped here; parts completed earlier stay in the form, and the caller has
    // to truncate them.
    if (parser->stage != Stage::Epilogue)
        return parser->Fail(CGI_E_TRUNCATED);
    return 0;
}
