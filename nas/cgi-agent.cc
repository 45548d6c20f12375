/*
 * Reads one CGI request into a form and answers questions about it. The query string's pairs are
 * added first; for a POST the body follows, streamed in chunks to the parser its media type calls
 * for. The form is the state the getters share: they take the first match, so a query parameter
 * hides a body parameter of the same name. Session revival leaves the form alone and works from
 * the cookie header. Replies go partly through stdio and partly straight to the descriptor, so the
 * buffer has to be flushed between the two.
 */
#include "nas/cgi-agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "nas/cgi-multipart.h"
#include "nas/file-io.h"
#include "nas/share.h"
#include "nas/user.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// Tells a missing length from a bad one: Read_Post_Body reads to the end of the input for the
// first and refuses the second.
constexpr int kNoLength = -1;

// An unset variable and an empty one look the same to callers. The view points into the
// environment and owns nothing.
std::string_view Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? std::string_view(v) : std::string_view();
}

bool Equals_No_Case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// CONTENT_LENGTH: 0 and the length, kNoLength when absent, CGI_E_MALFORMED when not digits.
int Content_Length(uint64_t* length) {
    std::string_view text = Env("CONTENT_LENGTH");
    if (text.empty())
        return kNoLength;
    // The whole text must be digits: for "12x" the parse stops at "x", short of the end, and the
    // length is refused. A number too big for 64 bits sets ec and is refused as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *length);
    if (ec != std::errc() || end != text.data() + text.size())
        return CGI_E_MALFORMED;
    return 0;
}

// One read of up to len bytes, retried on EINTR: the count (0 at the end), or -errno.
ssize_t Read_Some(int fd, char* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -errno : n;
    }
}

// Feeds the body to sink in chunks: 0, CGI_E_TRUNCATED when the input ends before the length,
// CGI_E_TOO_LARGE beyond cap, -errno, or the sink's failure.
template <typename Sink>
int Read_Body(int fd, bool has_length, uint64_t length, uint64_t cap, Sink&& sink) {
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    // With a length, no read asks for more than what is left: for 70000 bytes a full first read
    // takes 65536 and the next asks for 4464. Reading on past the length could wait for input that
    // never comes.
    while (!has_length || total < length) {
        size_t want = buf.size();
        if (has_length && length - total < want)
            want = static_cast<size_t>(length - total);
        ssize_t n = Read_Some(fd, buf.data(), want);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            return has_length ? CGI_E_TRUNCATED : 0;
        total += static_cast<uint64_t>(n);
        // Tested before the sink gets the chunk, so the cap holds even when no length was
        // announced.
        if (total > cap)
            return CGI_E_TOO_LARGE;
        int rc = sink(buf.data(), static_cast<size_t>(n));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Read_Urlencoded_Body(Cgi_Form* form, int fd, bool has_length, uint64_t length) {
    // The whole body is held as text, so the text limit caps it.
    uint64_t cap = std::min<uint64_t>(form->limits.max_body_bytes, form->limits.max_text_bytes);
    // A body announced as too long is refused before any of it is read; Read_Body applies the same
    // cap to the bytes that really arrive.
    if (has_length && length > cap)
        return CGI_E_TOO_LARGE;
    std::string body;
    int rc = Read_Body(fd, has_length, length, cap, [&](const char* data, size_t len) {
        body.append(data, len);
        return 0;
    });
    return rc != 0 ? rc : Cgi_Parse_Urlencoded(form, body);
}

int Read_Multipart_Body(Cgi_Form* form, int fd, bool has_length, uint64_t length,
                        std::string_view content_type) {
    std::string boundary;
    int rc = Cgi_Boundary_From_Content_Type(content_type, &boundary);
    if (rc != 0)
        return rc;
    // Uploads go to volume 1's temporary folder; a body without files does without one.
    char temp_dir[4096];
    if (Get_Temp_Folder_Of_Volume_By_Id(1, temp_dir, sizeof temp_dir) != 0)
        temp_dir[0] = '\0';
    // Owned by this function: on return the parser's destructor closes and removes a half-written
    // upload, while completed uploads already belong to the form.
    Cgi_Multipart_Ptr parser = Cgi_Multipart_New(form, boundary, temp_dir);
    rc = Read_Body(
        fd, has_length, length, form->limits.max_body_bytes,
        [&](const char* data, size_t len) { return Cgi_Multipart_Feed(parser.get(), data, len); });
    return rc != 0 ? rc : Cgi_Multipart_Finish(parser.get());
}

int Read_Post_Body(Cgi_Form* form, int fd) {
    uint64_t length = 0;
    int rc = Content_Length(&length);
    if (rc == CGI_E_MALFORMED)
        return rc;
    bool has_length = rc == 0;
    if (has_length && length > form->limits.max_body_bytes)
        return CGI_E_TOO_LARGE;
    std::string_view content_type = Env("CONTENT_TYPE");
    std::string media = Cgi_Media_Type(content_type);
    if (media == "application/x-www-form-urlencoded")
        return Read_Urlencoded_Body(form, fd, has_length, length);
    if (media == "multipart/form-data")
        return Read_Multipart_Body(form, fd, has_length, length, content_type);
    return 0;  // other bodies carry no parameters
}

// The text of a parameter that is text: null when absent or an upload.
const std::string* Text_Param(const Cgi_Form& form, const char* name) {
    if (name == nullptr)
        return nullptr;
    const Cgi_Param* p = Cgi_Form_Find(form, name);
    return p != nullptr && !p->is_file ? &p->value : nullptr;
}

// The values of the cookie name in a Cookie header, in the order sent.
std::vector<std::string> Cookie_Values(std::string_view header, std::string_view name) {
    // For the name S, the header a=1; S=x; S="y" gives x and y. Names must match in letter case,
    // and a pair without "=" is skipped.
    std::vector<std::string> out;
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name)
            continue;
        std::string_view value = pair.substr(eq + 1);
        while (!value.empty() && value.back() == ' ')
            value.remove_suffix(1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        out.emplace_back(value);
    }
    return out;
}

}  // namespace

// The cap is set first because Read_Request checks against it: a max_body_mb of 8 gives 8 << 20 =
// 8388608 bytes. The result of the read is not lost, as status_ keeps it.
O_CGI_AGENT::O_CGI_AGENT(int read_request, int max_body_mb) {
    if (max_body_mb > 0)
        form_.limits.max_body_bytes = static_cast<uint64_t>(max_body_mb) << 20;
    if (read_request != 0)
        (void)Read_Request(STDIN_FILENO);
}

// A program that wants to keep an upload has to move it elsewhere before this runs.
O_CGI_AGENT::~O_CGI_AGENT() {
    Cgi_Form_Truncate(&form_, 0);
}

int O_CGI_AGENT::Read_Request(int body_fd) {
    // A second call replaces the first request, its uploads included.
    Cgi_Form_Truncate(&form_, 0);
    status_ = Cgi_Parse_Urlencoded(&form_, Env("QUERY_STRING"));
    if (status_ != 0)
        Cgi_Form_Truncate(&form_, 0);  // a flood of parameters counts for nothing
    if (status_ != 0 || Env("REQUEST_METHOD") != "POST")
        return status_;
    // Marks where the query's parameters end, so that a failed body can be cut off again, along
    // with the uploads it had already completed.
    size_t keep = form_.params.size();
    status_ = Read_Post_Body(&form_, body_fd);
    if (status_ != 0)
        Cgi_Form_Truncate(&form_, keep);
    return status_;
}

const char* O_CGI_AGENT::Get_Param(const char* name) const {
    if (name == nullptr)
        return nullptr;
    const Cgi_Param* p = Cgi_Form_Find(form_, name);
    // A C string would end at the NUL and show the caller a shortened text. The pointer returned
    // is the form's own storage and is valid until the next Read_Request or the end of the agent.
    if (p == nullptr || p->value.find('\0') != std::string::npos)
        return nullptr;
    return p->value.c_str();
}

int O_CGI_AGENT::Get_Integer_Param(const char* name, int* value) const {
    const std::string* text = Text_Param(form_, name);
    if (text == nullptr || value == nullptr)
        return -ENOENT;
    int parsed = 0;
    const char* end = text->data() + text->size();
    // from_chars skips no blanks and takes no "+", so "+5" gives -EINVAL, as does "5x", where it
    // stops before the end.
    auto [ptr, ec] = std::from_chars(text->data(), end, parsed);
    if (ec == std::errc::result_out_of_range)
        return -ERANGE;
    if (ec != std::errc() || ptr != end)
        return -EINVAL;
    *value = parsed;
    return 0;
}

int O_CGI_AGENT::Get_Integer_Param(const char* name, int* value, int min, int max) const {
    // Parsed into a local, so a number outside min..max leaves *value as it was.
    int parsed = 0;
    int rc = Get_Integer_Param(name, &parsed);
    if (rc != 0)
        return rc;
    if (parsed < min || parsed > max)
        return -ERANGE;
    *value = parsed;
    return 0;
}

int O_CGI_AGENT::Get_Boolean_Param(const char* name, bool* value) const {
    const std::string* text = Text_Param(form_, name);
    if (text == nullptr || value == nullptr)
        return -ENOENT;
    if (*text == "1" || Equals_No_Case(*text, "true")) {
        *value = true;
        return 0;
    }
    if (*text == "0" || Equals_No_Case(*text, "false")) {
        *value = false;
        return 0;
    }
    return -EINVAL;
}

const Cgi_Param* O_CGI_AGENT::Get_Upload(const char* name) const {
    if (name == nullptr)
        return nullptr;
    // Only the first match is looked at, so a text parameter hides a later upload of the same
    // name.
    const Cgi_Param* p = Cgi_Form_Find(form_, name);
    return p != nullptr && p->is_file ? p : nullptr;
}

int O_CGI_AGENT::Revive_Session(int require_admin, const char* app) {
    // The old user is forgotten first, so that a failure below leaves no user behind.
    user_name_.clear();
    user_id_ = -1;
    int rc = -ENOENT;
    // A browser may send the cookie more than once (several paths); any valid one will do.
    for (const std::string& cookie : Cookie_Values(Env("HTTP_COOKIE"), NAS_SESSION_COOKIE)) {
        T_NAS_WEB_SESSION session{};
        int found = Nas_Find_Web_Session(cookie.c_str(), app, &session);
        if (found != 0) {
            // The first failure other than -ENOENT is kept: an expired cookie (-110) followed by
            // an unknown one (-2) yields -110.
            if (rc == -ENOENT)
                rc = found;
            continue;
        }
        // A valid session without the rights asked for ends the search: later cookies are not
        // tried, and name and id stay cleared.
        if (require_admin != 0 &&
            !Is_Nas_Administrators_Member(session.user.uid, session.user.name))
            return -EACCES;
        user_name_ = session.user.name;
        user_id_ = session.user.uid;
        return 0;
    }
    return rc;
}

void O_CGI_AGENT::Print_Content_Type_Header() const {
    // The blank line ends the headers, so a caller's own header lines must be printed before this.
    fputs("Content-type: application/json; charset=\"UTF-8\"\n\n", stdout);
}

int O_CGI_AGENT::X_SendFile(const char* path) const {
    if (path == nullptr)
        return -EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Tested on the open descriptor, so the file checked is the file sent. Nothing is printed yet,
    // which leaves the caller free to send an error reply.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int rc = S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
        (void)close(fd);
        return rc;
    }
    // The caller's header lines are in stdout's buffer; the rest goes straight to the descriptor.
    int rc = fflush(stdout) == 0 ? 0 : -EIO;
    char header[128];
    // At most 39 bytes for the first line, 16 for the second name, 19 digits and 2 line ends: 76
    // of the 128.
    int n = snprintf(header, sizeof header,
                     "Content-Type: application/octet-stream\nContent-Length: %lld\n\n",
                     static_cast<long long>(st.st_size));
    if (rc == 0)
        rc = n > 0 && static_cast<size_t>(n) < sizeof header
                 ? Nas_Write_All(STDOUT_FILENO, header, static_cast<size_t>(n))
                 : -EOVERFLOW;
    std::vector<char> buf(kChunk);
    while (rc == 0) {
        ssize_t got = Read_Some(fd, buf.data(), buf.size());
        // Zero is the end of the file and leaves rc at 0; a negative count is the read's -errno.
        if (got <= 0) {
            rc = static_cast<int>(got);
            break;
        }
        rc = Nas_Write_All(STDOUT_FILENO, buf.data(), static_cast<size_t>(got));
    }
    (void)close(fd);
    return rc;
}

int O_APP_CGI_AGENT::Revive_Session(int require_admin, const char* app) {
    // The base takes a missing name to mean any app, which an app's own agent must not do.
    if (app == nullptr || *app == '\0')
        return -EINVAL;
    return O_CGI_AGENT::Revive_Session(require_admin, app);
}
