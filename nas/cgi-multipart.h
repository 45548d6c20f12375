#pragma once
// A streaming parser of multipart/form-data bodies. The body is fed in chunks of any size;
// text parts become parameters, file parts (those with a "filename") are written as they
// arrive to temporary files, so that an upload is never held whole in memory.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "nas/cgi-form.h"

struct Cgi_Multipart;

struct Cgi_Multipart_Free {
    void operator()(Cgi_Multipart* parser) const;
};
using Cgi_Multipart_Ptr = std::unique_ptr<Cgi_Multipart, Cgi_Multipart_Free>;

// The media type of a Content-Type value, in lower case, without its parameters.
std::string Cgi_Media_Type(std::string_view content_type);

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not, 1 to 70
// characters): 0, or CGI_E_MALFORMED for another type or a missing or bad boundary.
int Cgi_Boundary_From_Content_Type(std::string_view content_type, std::string* boundary);

// A parser that adds each complete part to form, with uploads in temporary files made in the
// folder temp_dir ("" when there is none: an upload then fails with -2). The form must outlive
// the parser.
Cgi_Multipart_Ptr Cgi_Multipart_New(Cgi_Form* form, std::string_view boundary,
                                    std::string temp_dir);

// Feeds the next bytes of the body: 0, a CGI_E_* result or the -errno of a file call. After a
// failure every later call gives the same result.
int Cgi_Multipart_Feed(Cgi_Multipart* parser, const char* data, size_t len);

// Ends the body: 0 when the closing delimiter was seen, CGI_E_TRUNCATED otherwise. Parts added
// before a failure stay in the form; the caller drops them (Cgi_Form_Truncate) on failure.
int Cgi_Multipart_Finish(Cgi_Multipart* parser);
