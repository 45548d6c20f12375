/*
 * Turns the parameters of a torrent request into typed records, on top of a few small helpers that
 * fetch one value from the CGI agent. The helpers return false through Fail, so a reader can chain
 * its checks with && and || and stop at the first one that fails. The reported error is therefore
 * the first problem in reading order, and a record may be partly filled when its reader answers
 * false. The text checks (decimal id, id list, single path component) need no agent and keep no
 * state.
 */
#include "web-api/web-params.h"

#include <ctype.h>

#include <algorithm>
#include <charconv>

// The readers every action's parameters share (declared in the header).
namespace web_param {

// The constant false result lets callers write "return Fail(...)" or "check || Fail(...)" and set
// the error in the same expression.
bool Fail(Web_Error* error, int code, const char* message) {
    error->code = code;
    error->message = message;
    return false;
}

bool Missing(Web_Error* error, const char* name) {
    return Fail(error, WEB_E_PARAMETER, name);
}

// A required text parameter.
bool Text(const O_CGI_AGENT& agent, const char* name, std::string* out, Web_Error* error) {
    // Only absence counts as missing: a parameter that is present but empty succeeds and gives "".
    // *out is untouched on failure.
    const char* value = agent.Get_Param(name);
    if (value == nullptr)
        return Missing(error, name);
    *out = value;
    return true;
}

// The required "id": an id text (Is_Id_Text).
bool Id_Text(const O_CGI_AGENT& agent, std::string* out, Web_Error* error) {
    if (!Text(agent, "id", out, error))
        return false;
    // Text has already accepted an empty value and Is_Id_Text accepts it too, so "id=" passes
    // while a request without "id" fails.
    return Is_Id_Text(*out) || Missing(error, "id");
}

// An optional text parameter: the default when absent.
void Text_Or(const O_CGI_AGENT& agent, const char* name, std::string* out) {
    const char* value = agent.Get_Param(name);
    if (value != nullptr)
        *out = value;
}

void Int_Or(const O_CGI_AGENT& agent, const char* name, int* out) {
    // Reading into a local keeps the default in *out whenever the agent reports a failure.
    int value = 0;
    if (agent.Get_Integer_Param(name, &value) == 0)
        *out = value;
}

bool Bool(const O_CGI_AGENT& agent, const char* name, bool* out, Web_Error* error) {
    // The agent signals success with 0; any other result is reported as a missing parameter.
    return agent.Get_Boolean_Param(name, out) == 0 || Missing(error, name);
}

// Splits at commas; false when the text holds no item, an empty item, or too many.
bool Split_Commas(const std::string& text, std::vector<std::string>* items) {
    // For "a,b" the first pass stores "a" and moves begin to 2, and the second finds no comma,
    // stores "b" and ends. "a," fails on the empty item after the comma. After a failure the items
    // found so far remain in the vector.
    items->clear();
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        std::string item = text.substr(begin, comma == std::string::npos ? comma : comma - begin);
        // The size is tested before the push, so exactly WEB_TRACKERS_MAX items are accepted and
        // one more is refused.
        if (item.empty() || items->size() >= WEB_TRACKERS_MAX)
            return false;
        items->push_back(std::move(item));
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

}  // namespace web_param

using namespace web_param;

bool Is_Decimal_Id(const std::string& text) {
    if (text.empty())
        return false;
    // Signs and spaces are refused as well. Only the characters are checked, not the size of the
    // number.
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool Is_Id_Text(const std::string& text) {
    if (text.empty() || text == "all")
        return true;
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 may have.
    if (text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
            return isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return true;
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        const std::string section =
            text.substr(begin, comma == std::string::npos ? comma : comma - begin);
        const size_t dash = section.find('-');
        // Without a dash, substr(0, npos) is the whole section. "3,5-8" passes as "3", then "5"
        // and "8"; "5-" fails on its empty second half, and "1-2-3" fails because the split is at
        // the first dash, leaving "2-3".
        if (!Is_Decimal_Id(section.substr(0, dash)) ||
            (dash != std::string::npos && !Is_Decimal_Id(section.substr(dash + 1))))
            return false;
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

bool Is_Single_Component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() <= WEB_FILENAME_MAX;
}

bool Read_Torrent_List_Params(const O_CGI_AGENT& agent, Torrent_List_Params* p) {
    // Nothing here can fail: absent values, and integers the agent cannot read, leave the record's
    // defaults in place.
    Text_Or(agent, "sortby", &p->sortby);
    Text_Or(agent, "orderby", &p->orderby);
    Text_Or(agent, "filter", &p->filter);
    Int_Or(agent, "type", &p->type);
    Int_Or(agent, "start", &p->start);
    Int_Or(agent, "limit", &p->limit);
    return true;
}

bool Read_Torrent_Info_Params(const O_CGI_AGENT& agent, Torrent_Info_Params* p, Web_Error* error) {
    Text_Or(agent, "sortby", &p->sortby);
    Text_Or(agent, "orderby", &p->orderby);
    if (!Text(agent, "id", &p->id, error))
        return false;
    // A missing id is reported as "id", a malformed one as "position", both with the same code.
    // Lists, ranges and "all" are refused here, unlike in the readers that use Id_Text.
    return Is_Decimal_Id(p->id) || Fail(error, WEB_E_PARAMETER, "position");
}

bool Read_Torrent_Get_Params(const O_CGI_AGENT& agent, std::string* id, Web_Error* error) {
    const char* value = agent.Get_Param("torrentFile");
    if (value == nullptr || !Is_Decimal_Id(value))
        return Fail(error, WEB_E_PARAMETER, "position");
    *id = value;
    return true;
}

bool Read_Torrent_Add_Url_Params(const O_CGI_AGENT& agent, Torrent_Add_Url_Params* p,
                                 Web_Error* error) {
    if (!Text(agent, "url", &p->url, error))
        return false;
    Text_Or(agent, "auth_account", &p->auth_account);
    Text_Or(agent, "auth_password", &p->auth_password);
    Text_Or(agent, "title", &p->title);
    return true;
}

bool Read_Torrent_Add_Params(const O_CGI_AGENT& agent, const char* session_user,
                             Torrent_Add_Params* p, Web_Error* error) {
    if (!Text(agent, "torrent", &p->torrent, error) ||
        !Text(agent, "download_dir", &p->download_dir, error) ||
        !Bool(agent, "enable_top_queue", &p->enable_top_queue, error))
        return false;
    const char* filename = agent.Get_Param("filename");
    // Kept apart from the text so that an absent filename, which is allowed, differs from an empty
    // one, which fails the component check.
    p->has_filename = filename != nullptr;
    if (p->has_filename) {
        // The data is stored under this name in the download folder: one component only.
        p->filename = filename;
        if (!Is_Single_Component(p->filename))
            return Fail(error, WEB_E_PARAMETER, WEB_MSG_BAD_FILENAME);
    }
    // The session's user wins; "user-name" is consulted only when the session gives no name, and
    // must then be non-empty.
    if (session_user != nullptr && *session_user != '\0') {
        p->user = session_user;
    } else {
        const char* user = agent.Get_Param("user-name");
        if (user == nullptr || *user == '\0')
            return Fail(error, WEB_E_PARAMETER, WEB_MSG_BAD_USER);
        p->user = user;
    }
    // Checked after the user, so a request lacking both reports the user.
    if (!Text(agent, "file_unwanted", &p->file_unwanted, error))
        return false;
    Text_Or(agent, "auth_account", &p->auth_account);
    Text_Or(agent, "auth_password", &p->auth_password);
    return true;
}

bool Read_Torrent_Set_Params(const O_CGI_AGENT& agent, Torrent_Set_Params* p, Web_Error* error) {
    std::string download_dir;  // required, but its value is not used
    return Id_Text(agent, &p->id, error) && Text(agent, "download_dir", &download_dir, error) &&
           Text(agent, "file_wanted", &p->file_wanted, error) &&
           Text(agent, "file_unwanted", &p->file_unwanted, error);
}

bool Read_Torrent_Id_Params(const O_CGI_AGENT& agent, Torrent_Id_Params* p, Web_Error* error) {
    return Id_Text(agent, &p->id, error);
}

bool Read_Torrent_Remove_Params(const O_CGI_AGENT& agent, Torrent_Remove_Params* p,
                                Web_Error* error) {
    return Id_Text(agent, &p->id, error) && Bool(agent, "mode", &p->mode, error);
}

bool Read_Torrent_Queue_Params(const O_CGI_AGENT& agent, Torrent_Queue_Params* p,
                               Web_Error* error) {
    std::string direction;
    if (!Id_Text(agent, &p->id, error) || !Text(agent, "direction", &direction, error))
        return false;
    // Names are matched exactly, including case. An absent direction gives WEB_E_PARAMETER, while
    // an unknown one falls out of the loop and gives WEB_E_BAD_VALUE.
    static const struct {
        const char* name;
        Queue_Direction direction;
    } kDirections[] = {
        {"top", QUEUE_TOP}, {"up", QUEUE_UP}, {"down", QUEUE_DOWN}, {"bottom", QUEUE_BOTTOM}};
    for (const auto& d : kDirections) {
        if (direction == d.name) {
            p->direction = d.direction;
            return true;
        }
    }
    return Fail(error, WEB_E_BAD_VALUE, "direction");
}

bool Read_Tracker_Add_Params(const O_CGI_AGENT& agent, Tracker_Add_Params* p, Web_Error* error) {
    std::string trackers;
    if (!Id_Text(agent, &p->id, error) || !Text(agent, "tracker", &trackers, error))
        return false;
    // An absent "tracker" gives WEB_E_PARAMETER; an empty or badly split list gives
    // WEB_E_INVALID_TORRENT. The URLs themselves are not examined here.
    return Split_Commas(trackers, &p->urls) || Fail(error, WEB_E_INVALID_TORRENT, "tracker");
}

bool Read_Tracker_Remove_Params(const O_CGI_AGENT& agent, Tracker_Remove_Params* p,
                                Web_Error* error) {
    std::string text;
    if (!Id_Text(agent, &p->id, error) || !Text(agent, "tracker_id", &text, error))
        return false;
    std::vector<std::string> items;
    if (!Split_Commas(text, &items))
        return Fail(error, WEB_E_INVALID_TORRENT, "tracker");
    p->tracker_ids.clear();
    for (const std::string& item : items) {
        int64_t value = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        // from_chars stops at the first character it cannot use, so the end must be compared as
        // well: "12x" yields 12 but is refused. Numbers beyond int64_t set ec, and "-1" parses but
        // fails the sign test.
        if (ec != std::errc() || end != item.data() + item.size() || value < 0)
            return Fail(error, WEB_E_INVALID_TORRENT, "tracker");
        // Ids are appended as they are parsed, so a bad later item leaves the earlier ones in the
        // record; use it only when the reader answers true.
        p->tracker_ids.push_back(value);
    }
    return true;
}
