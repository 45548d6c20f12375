/*
 * Extracts or tests regular-expression matches, building a regex object from the pattern on each
 * call. A capture is copied to the heap by Strdup and trimmed in place by strstrip, and a blank
 * result becomes NULL, so a non-null result has text and must be freed.
 */
#include "task-library/text-match.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nas/regex.h"

namespace {

// Capture pairs a match reports: groups above this are never handed out.
constexpr int kMaxGroup = 9;

constexpr int kOptions = Emulated_Regex::CASELESS | Emulated_Regex::EXTENDED | Emulated_Regex::UTF8;

}  // namespace

char* Strdup(const char* text) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    return strdup(text);
}

char* strstrip(char* text) {
    if (text == nullptr)
        return nullptr;
    size_t start = 0;
    // The cast matters because isspace is undefined for negative values, which UTF-8 bytes can
    // give as plain char.
    while (text[start] != '\0' && isspace(static_cast<unsigned char>(text[start])))
        ++start;
    size_t end = strlen(text);
    // Stopping at start leaves an all-blank text with length 0.
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    // The ranges may overlap, hence memmove: "  ab " has start 2 and end 4, so two bytes move and
    // the NUL lands at index 2.
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

char* getRegExMatch(const char* pattern, const char* subject, int group) {
    if (pattern == nullptr || subject == nullptr || *subject == '\0' || group < 0 ||
        group > kMaxGroup)
        return nullptr;
    Emulated_Regex regex(pattern, kOptions);
    std::vector<std::string> groups;
    if (regex.Match(subject, strlen(subject), &groups) != 1 ||
        groups.size() <= static_cast<size_t>(group))
        return nullptr;
    std::string capture = groups[static_cast<size_t>(group)];
    char* out = Strdup(capture.c_str());
    if (out == nullptr)
        return nullptr;
    strstrip(out);
    // Strdup already refused an empty capture; this catches one that held only white space.
    if (*out == '\0') {
        free(out);
        return nullptr;
    }
    return out;
}

int isRegExMatch(const char* pattern, const char* subject) {
    if (pattern == nullptr || subject == nullptr || *subject == '\0')
        return 0;
    Emulated_Regex regex(pattern, kOptions);
    return regex.Match(subject) == 1 ? 1 : 0;
}
