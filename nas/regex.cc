// Compiles a pattern once with PCRE2 and matches subjects against it, turning the library's
// results into 1, 0 or a negative errno. The constructor leaves either compiled code or an error
// text, and Match refuses to run without the code. Each match creates its own match data and
// context, so matching leaves the object unchanged. The width must be defined before pcre2.h,
// which chooses its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "nas/regex.h"

#include <pcre2.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;

uint32_t Compile_Options(int options) {
    uint32_t out = 0;
    if (options & Emulated_Regex::CASELESS)
        out |= PCRE2_CASELESS;
    if (options & Emulated_Regex::EXTENDED)
        out |= PCRE2_EXTENDED;
    // Without the second flag, a subject with malformed UTF-8 would make pcre2_match fail instead
    // of matching around the bad bytes.
    if (options & Emulated_Regex::UTF8)
        out |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options & Emulated_Regex::MULTILINE)
        out |= PCRE2_MULTILINE;
    if (options & Emulated_Regex::DOTALL)
        out |= PCRE2_DOTALL;
    return out;
}

struct Match_Data_Deleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct Match_Context_Deleter {
    void operator()(pcre2_match_context* ctx) const { pcre2_match_context_free(ctx); }
};

}  // namespace

Emulated_Regex::Emulated_Regex(const char* pattern, int options) {
    if (pattern == nullptr) {
        error_ = "no pattern";
        return;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     Compile_Options(options), &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        error_ = reinterpret_cast<const char*>(text);
        error_ += " at offset " + std::to_string(offset);
        return;
    }
    code_ = code;
}

Emulated_Regex::~Emulated_Regex() {
    // Accepts null, so an object whose pattern did not compile is destroyed the same way.
    pcre2_code_free(static_cast<pcre2_code*>(code_));
}

int Emulated_Regex::Match(const char* subject) const {
    return subject ? Match(subject, strlen(subject), nullptr) : -EINVAL;
}

int Emulated_Regex::Match(const char* subject, size_t len, std::vector<std::string>* groups) const {
    if (code_ == nullptr || subject == nullptr)
        return -EINVAL;
    pcre2_code* code = static_cast<pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, Match_Data_Deleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    std::unique_ptr<pcre2_match_context, Match_Context_Deleter> ctx(
        pcre2_match_context_create(nullptr));
    if (!data || !ctx)
        return -ENOMEM;
    pcre2_set_match_limit(ctx.get(), kMatchLimit);
    pcre2_set_depth_limit(ctx.get(), kDepthLimit);
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), len, 0, 0, data.get(), ctx.get());
    if (rc == PCRE2_ERROR_NOMATCH)
        return 0;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
        return -E2BIG;
    // The match data is sized from the pattern, so a match never returns 0 for too few slots; rc
    // is the highest group set plus one.
    if (rc < 0)
        return -EINVAL;
    if (groups != nullptr) {
        uint32_t count = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        groups->clear();
        for (uint32_t i = 0; i <= count; ++i) {
            const PCRE2_SIZE start = ovector[2 * i];
            const PCRE2_SIZE end = ovector[2 * i + 1];
            // Groups past rc took no part in the match. For (a)|(b) on "a", rc is 2 and count is
            // 2, so group 2 becomes empty text and groups still has three items. An end before the
            // start can come from \K inside a lookahead.
            if (i >= static_cast<uint32_t>(rc) || start == PCRE2_UNSET || end < start)
                groups->emplace_back();
            else
                groups->emplace_back(subject + start, end - start);
        }
    }
    return 1;
}
