#pragma once
// The regular-expression class over PCRE2 (Perl syntax). Matching is bounded: a pattern that
// would backtrack without end gives up with an error instead of hanging the caller.
#ifdef __cplusplus
#include <cstddef>
#include <string>
#include <vector>

class Emulated_Regex {
public:
    enum Option {
        CASELESS = 1,
        EXTENDED = 2,   // blanks and # comments in the pattern are ignored
        UTF8 = 4,       // pattern and subjects are UTF-8 (invalid subjects still match bytes)
        MULTILINE = 8,  // ^ and $ at every line
        DOTALL = 16,    // . also matches a line feed
    };

    explicit Emulated_Regex(const char* pattern, int options = 0);
    ~Emulated_Regex();
    Emulated_Regex(const Emulated_Regex&) = delete;
    Emulated_Regex& operator=(const Emulated_Regex&) = delete;

    bool Is_Valid() const { return code_ != nullptr; }
    // Why the pattern did not compile; empty when it did.
    const std::string& Error_Text() const { return error_; }

    // 1 when the pattern matches somewhere in subject, 0 when not; -22 for an invalid pattern
    // or a null subject; -7 when the match gave up at its limit.
    int Match(const char* subject) const;
    // The same over len bytes; on a match, groups (when not null) gets the whole match and
    // every capture group (an unset group as the empty text).
    int Match(const char* subject, size_t len, std::vector<std::string>* groups) const;

private:
    void* code_ = nullptr;
    std::string error_;
};
#endif
