#pragma once
// The parameters of one web request: names with text values or uploaded files, collected from
// the query string and the request body under limits on what a client may send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Results of the request parsers besides 0 and the errno of a failed file call.
enum {
    CGI_E_TOO_MANY = -7,    // more parameters, files or text than the limits allow
    CGI_E_MALFORMED = -22,  // a body that does not follow its content type
    CGI_E_TOO_LARGE = -27,  // a body above the size cap
    CGI_E_TRUNCATED = -61,  // a body that ends before its closing delimiter or length
};

struct Cgi_Limits {
    uint64_t max_body_bytes = 64ull << 20;  // whole request body, uploads included
    size_t max_params = 1024;               // text parameters and files together
    size_t max_files = 32;
    size_t max_text_bytes = 4u << 20;     // names and text values together, held in memory
    size_t max_header_bytes = 16u << 10;  // the header lines of one multipart part
};

struct Cgi_Param {
    std::string name;
    std::string value;  // the text; for an uploaded file the temporary file's path
    bool is_file = false;
    std::string file_name;  // an upload's file name as the client sent it
    uint64_t file_size = 0;
};

struct Cgi_Form {
    std::vector<Cgi_Param> params;
    size_t text_bytes = 0;
    size_t file_count = 0;
    Cgi_Limits limits;
};

// Whether one more parameter (a file when is_file) fits the limits: 0 or CGI_E_TOO_MANY.
int Cgi_Form_Check_Room(const Cgi_Form& form, bool is_file);

// Appends a parameter; on CGI_E_TOO_MANY the form is unchanged and a file stays the caller's.
int Cgi_Form_Add(Cgi_Form* form, Cgi_Param param);

// The first parameter of that name, or null.
const Cgi_Param* Cgi_Form_Find(const Cgi_Form& form, std::string_view name);

// Drops the parameters from index `keep` on, removing their temporary files.
void Cgi_Form_Truncate(Cgi_Form* form, size_t keep);

// Adds the "name=value" pairs of a query string or an urlencoded body; pairs are split at "&",
// a pair without "=" has the empty value, pairs with an empty name are skipped.
int Cgi_Parse_Urlencoded(Cgi_Form* form, std::string_view text);
