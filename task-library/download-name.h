#pragma once
// Names of HTTP/FTP downloads from outside input: the URL parser (Get_Url_Info), the file name a
// response header announces, a line of an FTP long listing, and the rule that turns any such name
// into one safe path component.
#include <cstdint>
#include <string>
#include <string_view>

// A parsed URL; every text is empty when the URL is malformed or absent.
typedef struct _T_URI_INFO_ {
    std::string scheme;  // lower case
    std::string host;
    std::string path;       // always "/"
    std::string file_name;  // last component of the path, as in the URL (not unescaped)
    std::string user;       // unescaped
    std::string password;   // unescaped
} _T_URI_INFO_;

// Parses url (null: empty record). The file name is the last component of the path with
// trailing "/" removed; with no such component "index.html" for a scheme beginning with
// "http", else the host. Free with Uri_Info_Free; never null.
_T_URI_INFO_* Get_Url_Info(const char* url);
void Uri_Info_Free(_T_URI_INFO_* info);

// The name made one path component: the text after the last "/" or "\", control characters
// dropped, blanks trimmed, cut to 255 bytes on a character boundary. "" when nothing usable is
// left (also for "." and ".."); the caller then keeps the name it had.
std::string Download_Safe_Name(std::string_view name);

// Percent-decodes text (libcurl); the text as it is when that fails.
std::string Download_Unescape(std::string_view text);

// The file name a response header line announces: a "Location:" line names the last path
// component of the redirect (absolute or relative, cut at "?"), a "Content-Disposition:" line
// its filename. True and *name (unescaped, made safe) when the line names one.
bool Download_Header_File_Name(const char* line, size_t len, std::string* name);

// One line of an FTP long listing ("-rw-r--r-- 1 u g SIZE Mon DD HH:MM NAME").
enum Ftp_List_Kind { FTP_LIST_FILE = 0, FTP_LIST_FOLDER = 1, FTP_LIST_LINK = 2 };
typedef struct _T_FTP_LIST_LINE_ {
    Ftp_List_Kind kind;
    int64_t size;      // the size column, 0 when it is not a number
    std::string name;  // as listed (a link's name cut at "->"), not yet made safe
} _T_FTP_LIST_LINE_;
// Parses the line (without its line feed; a trailing CR is dropped): true and *out when it has
// the nine columns; "." and ".." are not entries (false).
bool Ftp_Parse_List_Line(std::string_view line, _T_FTP_LIST_LINE_* out);
