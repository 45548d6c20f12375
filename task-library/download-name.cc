/*
 * Works out the name under which a download is saved, from its URL or from a response header, and
 * reads lines of FTP directory listings. Parse_Url splits a URL and keeps the last path component,
 * still escaped, as the file name. Download_Header_File_Name takes a candidate from a Location or
 * Content-Disposition line, then unescapes it and reduces it to a plain file name, in that order.
 * The listing parser stands on its own and hands names back as the server wrote them.
 */
#include "task-library/download-name.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <strings.h>

#include <vector>

#include "nas/regex.h"

namespace {

bool Is_Scheme_Char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The last component of a path with trailing "/" removed ("" when none).
std::string Last_Component(std::string_view path) {
    // Lets a path that ends in a slash still give a name: "/a/b/" gives "b", while "/" gives "".
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Fills info only once the whole URL has been accepted; on false it is untouched.
bool Parse_Url(std::string_view url, _T_URI_INFO_& info) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!Is_Scheme_Char(c))
            return false;
        scheme += Lower(c);
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return false;
    rest.remove_prefix(2);
    // The authority ends at the path, the query or the fragment; credentials end at its last "@".
    const size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string user, password;
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        const size_t sep = credentials.find(':');
        user = Download_Unescape(credentials.substr(0, sep));
        if (sep != std::string_view::npos)
            password = Download_Unescape(credentials.substr(sep + 1));
        rest.remove_prefix(at + 1);
    }
    size_t host_end = 0;
    // A bracketed IPv6 address contains colons, so its end is the "]" and not the first ":"; the
    // brackets stay in the host.
    if (!rest.empty() && rest[0] == '[') {
        host_end = rest.find(']');
        if (host_end == std::string_view::npos)
            return false;
        ++host_end;
    } else {
        host_end = rest.find_first_of(":/?#");
        if (host_end == std::string_view::npos)
            host_end = rest.size();
    }
    const std::string_view host = rest.substr(0, host_end);
    if (host.empty() || host == "[]")
        return false;
    rest.remove_prefix(host_end);
    if (!rest.empty() && rest[0] == ':') {
        const size_t port_end = rest.find('/');
        rest.remove_prefix(port_end == std::string_view::npos ? rest.size() : port_end);
    }
    if (!rest.empty() && rest[0] != '/')
        return false;
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    info.scheme = scheme;
    info.host = std::string(host);
    info.path.assign(1, '/');  // (g++ 12 warns falsely on assigning "/")
    info.user = user;
    info.password = password;
    info.file_name = Last_Component(path);
    if (info.file_name.empty())
        info.file_name = scheme.rfind("http", 0) == 0 ? "index.html" : info.host;
    return true;
}

// Header lines are bounded by libcurl; the patterns only ever see one line.
const Emulated_Regex& Location_Pattern() {
    static const Emulated_Regex re("^Location:\\s(.*)", Emulated_Regex::CASELESS);
    return re;
}

const Emulated_Regex& Disposition_Pattern() {
    // Group 2 is the name. It matches as little as it can, so a closing quote, a semicolon and the
    // line end fall to the optional parts after it.
    static const Emulated_Regex re(
        "^Content-Disposition:\\s*(inline|attachment);\\s*filename=\"?(.+?)\"?;?\\r?\\n?$",
        Emulated_Regex::CASELESS);
    return re;
}

std::string Trim_Line_End(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

}  // namespace

_T_URI_INFO_* Get_Url_Info(const char* url) {
    // The result is never null, also for a null or unusable url; the caller releases it with
    // Uri_Info_Free. An empty scheme marks a URL that was not parsed.
    auto* info = new _T_URI_INFO_();
    if (url != nullptr && !Parse_Url(url, *info))
        *info = _T_URI_INFO_();
    return info;
}

void Uri_Info_Free(_T_URI_INFO_* info) {
    delete info;
}

std::string Download_Unescape(std::string_view text) {
    // libcurl takes a length of 0 as "measure the string yourself", which a string_view without a
    // terminator does not allow, so empty text must not reach it.
    if (text.empty() || text.size() > 65536)
        return std::string(text);
    int len = 0;
    char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &len);
    if (raw == nullptr)
        return std::string(text);
    // Uses the returned length because an unescaped "%00" puts a zero byte inside the text.
    std::string out(raw, static_cast<size_t>(len));
    curl_free(raw);
    return out;
}

static bool Is_Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Keeps only what follows the last slash or backslash and drops control characters; bytes from
// 0x80 up stay, so UTF-8 names survive. An empty result means no usable name.
std::string Download_Safe_Name(std::string_view name) {
    const size_t sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos)
        name.remove_prefix(sep + 1);
    std::string out;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            out += c;
    }
    // NAME_MAX is 255 bytes; cut before a character that would cross it (never after a
    // lead byte, never between continuation bytes). A run of more than three continuation
    // bytes is no character and is cut where it stands.
    if (out.size() > 255) {
        size_t cut = 255;
        // out[cut] is the first byte dropped. With a three-byte character at 254 to 256, out[255]
        // is a continuation byte, so cut moves to 254 and the whole character goes.
        for (int back = 0; back < 3 && cut > 0 && Is_Continuation(out[cut]); ++back)
            --cut;
        if (Is_Continuation(out[cut]))
            cut = 255;
        out.resize(cut);
    }
    // Trimmed and checked after the cut, which may leave blanks or dots at its end.
    const size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    out.erase(0, first);
    // Cannot run out of characters, since a non-blank one was found above.
    while (out.back() == ' ' || out.back() == '\t')
        out.pop_back();
    if (out == "." || out == "..")
        return "";
    return out;
}

// line need not be zero-terminated, hence the length checks before each comparison. *name is
// written only when the result is true.
bool Download_Header_File_Name(const char* line, size_t len, std::string* name) {
    if (line == nullptr || name == nullptr)
        return false;
    std::vector<std::string> groups;
    std::string candidate;
    if (len >= 9 && strncasecmp(line, "Location:", 9) == 0) {
        if (Location_Pattern().Match(line, len, &groups) != 1 || groups.size() < 2)
            return false;
        const std::string target = Trim_Line_End(groups[1]);
        _T_URI_INFO_* info = Get_Url_Info(target.c_str());
        candidate = info->file_name;
        const bool absolute = !info->scheme.empty();
        Uri_Info_Free(info);
        // For "/files/a.zip?x=1" the URL parse fails, and the candidate becomes "a.zip".
        if (!absolute)  // a relative redirect: its own path
            candidate = Last_Component(
                std::string_view(target).substr(0, std::string_view(target).find_first_of("?#")));
        candidate = candidate.substr(0, candidate.find('?'));
    } else if (len >= 19 && strncasecmp(line, "Content-Disposition", 19) == 0) {
        if (Disposition_Pattern().Match(line, len, &groups) != 1 || groups.size() < 3)
            return false;
        candidate = groups[2];
    } else {
        return false;
    }
    // Unescaping must come first, because it can produce new separators: "..%2Fa.txt" becomes
    // "../a.txt" and then "a.txt".
    candidate = Download_Safe_Name(Download_Unescape(candidate));
    if (candidate.empty())
        return false;
    *name = candidate;
    return true;
}

bool Ftp_Parse_List_Line(std::string_view line, _T_FTP_LIST_LINE_* out) {
    if (out == nullptr)
        return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    auto skip_blanks = [&line]() {
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
    };
    // Eight blank-separated columns stand before the name, as in "drwxr-xr-x 2 ftp ftp 4096 Jan 01
    // 12:00 my dir"; the rest of the line is the name, inner blanks included. A line with fewer
    // columns, such as "total 12", is refused.
    std::string_view columns[8];
    for (auto& column : columns) {
        skip_blanks();
        const size_t end = line.find_first_of(" \t");
        if (line.empty() || end == std::string_view::npos)
            return false;
        column = line.substr(0, end);
        line.remove_prefix(end);
    }
    skip_blanks();
    if (line.empty())
        return false;
    _T_FTP_LIST_LINE_ entry;
    entry.kind = columns[0][0] == 'd'   ? FTP_LIST_FOLDER
                 : columns[0][0] == 'l' ? FTP_LIST_LINK
                                        : FTP_LIST_FILE;
    entry.size = 0;
    // Copied because strtoll needs a terminated string. A size that is not wholly a positive
    // number is reported as 0.
    const std::string size(columns[4]);
    char* end = nullptr;
    const long long size_value = strtoll(size.c_str(), &end, 10);
    if (end != size.c_str() && *end == '\0' && size_value > 0)
        entry.size = size_value;
    std::string_view name = line;
    if (entry.kind == FTP_LIST_LINK) {
        // A link is listed as "name -> target"; only the part before the arrow is its name.
        name = name.substr(0, name.find("->"));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
    }
    if (name.empty() || name == "." || name == "..")
        return false;
    entry.name = std::string(name);
    *out = entry;
    return true;
}
