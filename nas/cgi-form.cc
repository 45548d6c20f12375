/*
 * Keeps the request's parameters with running totals of text bytes and files, and holds additions
 * to the limits by those totals. Truncation lowers the totals by the formula that raised them, so
 * the two must change together. Parsing stops at the first pair that does not fit and leaves
 * earlier ones in place for the caller to truncate.
 */
#include "nas/cgi-form.h"

#include <unistd.h>

#include "nas/cgi-codec.h"

int Cgi_Form_Check_Room(const Cgi_Form& form, bool is_file) {
    if (form.params.size() >= form.limits.max_params)
        return CGI_E_TOO_MANY;
    if (is_file && form.file_count >= form.limits.max_files)
        return CGI_E_TOO_MANY;
    return 0;
}

int Cgi_Form_Add(Cgi_Form* form, Cgi_Param param) {
    int rc = Cgi_Form_Check_Room(*form, param.is_file);
    if (rc != 0)
        return rc;
    size_t text = param.name.size() + (param.is_file ? 0 : param.value.size());
    // Subtracting keeps the sum from wrapping, and this test keeps text_bytes within the limit. An
    // upload's path is not counted, but its parameter name is.
    if (text > form->limits.max_text_bytes - form->text_bytes)
        return CGI_E_TOO_MANY;
    form->text_bytes += text;
    if (param.is_file)
        ++form->file_count;
    form->params.push_back(std::move(param));
    return 0;
}

const Cgi_Param* Cgi_Form_Find(const Cgi_Form& form, std::string_view name) {
    for (const Cgi_Param& p : form.params) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

void Cgi_Form_Truncate(Cgi_Form* form, size_t keep) {
    while (form->params.size() > keep) {
        const Cgi_Param& p = form->params.back();
        form->text_bytes -= p.name.size() + (p.is_file ? 0 : p.value.size());
        if (p.is_file) {
            // Already gone is fine: the caller may have consumed the upload.
            (void)unlink(p.value.c_str());
            --form->file_count;
        }
        form->params.pop_back();
    }
}

int Cgi_Parse_Urlencoded(Cgi_Form* form, std::string_view text) {
    while (!text.empty()) {
        // Splitting comes before decoding, so "%26" and "%3D" stay data. "a=1&&b&c=2=3" gives a
        // "1", b "" and c "2=3".
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = pair.find('=');
        Cgi_Param param;
        param.name = Url_Form_Decode(pair.substr(0, eq));
        if (param.name.empty())
            continue;
        if (eq != std::string_view::npos)
            param.value = Url_Form_Decode(pair.substr(eq + 1));
        int rc = Cgi_Form_Add(form, std::move(param));
        if (rc != 0)
            return rc;
    }
    return 0;
}
