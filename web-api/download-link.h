#pragma once
// The links download-add takes: the encoded link forms (Thunder, Flashget, qqdl) unpacked into
// their URL, ed2k links with an "s=" source, and the check that a link is one the HTTP/FTP
// store may hold.
#include <string>

// A new copy (malloc'd, the caller frees it) of text up to the first character after the
// first prefix_len characters that is not a letter, a digit, "+", "/" or "=": the Base64 run
// of an encoded link. 0, or -1 for a null text or out, or when memory runs out.
int DL_URL_Filter(const char* text, int prefix_len, char** out);
// Decodes length characters of standard Base64 ("=" counting as 0) into out, which must hold
// length / 4 * 3 + 3 bytes; a length that is not a multiple of four decodes as if padded with
// "=" and the result is shortened to match. Returns the number of bytes; characters outside
// the alphabet decode as 0.
int Base64_Bin(const char* text, int length, unsigned char* out);

// The URL a link stands for (encoded forms unpacked, ed2k sources taken), or "" when it
// stands for none.
std::string Download_Link_Url(const std::string& link);
// Whether url may become a task: http, https, ftp or ftps (the schemes the download manager
// runs), no control characters, and a file name that is one safe path component.
bool Download_Url_Usable(const std::string& url);
