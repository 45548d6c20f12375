#pragma once
// Text codecs of web requests: percent-encoding for header values, the form decoding of
// query strings and urlencoded bodies, and Base64.
#include <string>
#include <string_view>

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", "_", ".",
// "~"), so that the text can stand in a header value or a URL.
std::string URL_Encode(std::string_view text);

// Decodes one name or value of a form: "+" is a space and "%hh" a byte. A "%" that is not
// followed by two hex digits stands for itself. The result may hold any byte, NUL included.
std::string Url_Form_Decode(std::string_view text);

// Decodes standard Base64 (line breaks allowed, "=" padding required). 0 with the bytes in
// *out; -22 for a null out or text that is not Base64 (*out is then left empty).
int Base64_Decode(std::string_view text, std::string* out);
