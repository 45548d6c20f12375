#pragma once
// Small string and regular-expression helpers of the RSS filters, the HTTP/FTP download
// manager and the search sites. Patterns are Perl-style (PCRE2), compiled caseless, extended
// (blanks and # comments in the pattern ignored) and UTF-8; matching is bounded, so a pattern
// that would backtrack without end simply does not match. Texts handed out are malloc'd.

#ifdef __cplusplus
extern "C" {
#endif

// Capture group group (0: the whole match, at most 9) of the first match of pattern in
// subject, white space trimmed at both ends: a new text, or NULL for a null or empty subject, a
// null or bad pattern, no match, no such group or an empty capture.
char* getRegExMatch(const char* pattern, const char* subject, int group);
// 1 when pattern matches somewhere in subject, else 0 (also for a null or empty subject and a
// null or bad pattern).
int isRegExMatch(const char* pattern, const char* subject);
// A heap copy of text, or NULL for a null or empty text.
char* Strdup(const char* text);
// Removes leading and trailing white space in place (the text moves to the front) and returns
// text; NULL for NULL.
char* strstrip(char* text);

#ifdef __cplusplus
}
#endif
