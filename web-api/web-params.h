#pragma once
// The request parameters of the torrent actions, read and checked before anything is done: a
// required parameter that is missing (or not of its type) ends the action with 5303 and its
// name; optional ones take fixed defaults. Only the CGI agent is needed here, so that the
// readers can be exercised on their own.
#include <cstdint>
#include <string>
#include <vector>

#include "nas/cgi-agent.h"

// The web API's error codes used by the torrent actions.
enum {
    WEB_E_NOT_SUPPORTED = 3202,
    WEB_E_SESSION = 5000,
    WEB_E_DIR_NOT_EXIST = 5005,
    WEB_E_FILE_EXISTS = 5008,
    WEB_E_NOT_AVAILABLE = 5009,
    WEB_E_VOLUME_SIZE = 5011,
    WEB_E_MIGRATING = 5026,
    WEB_E_NO_TORRENT_FILE = 5028,
    WEB_E_DOWNLOAD = 5040,
    WEB_E_INVALID_TORRENT = 5041,
    WEB_E_EXISTS = 5044,
    WEB_E_NO_ACTION = 5301,
    WEB_E_BAD_VALUE = 5302,
    WEB_E_PARAMETER = 5303,
    WEB_E_BACKEND = 5401,
    WEB_E_NO_SPACE = 5605,
    WEB_E_NO_ACCESS = 5613,
};

#define WEB_MSG_BAD_FILENAME "The parameters(filename) are invalid."
#define WEB_MSG_BAD_USER "The parameters(user) are invalid."

// Longest name a torrent's data may be stored under (one path component).
#define WEB_FILENAME_MAX 255
// Most trackers one request may add or remove.
#define WEB_TRACKERS_MAX 256

// Who asks: the request's agent and the revived session's user.
struct Web_Caller {
    const O_CGI_AGENT* agent = nullptr;
    std::string user;
    int user_id = -1;
    bool admin = false;
};

// A failure found while reading parameters: the code and the message of the envelope.
struct Web_Error {
    int code = 0;
    std::string message;
};

struct Torrent_List_Params {
    std::string sortby = "position";
    std::string orderby = "asc";
    std::string filter;
    int type = 0;
    int start = 0;
    int limit = 0;
};

struct Torrent_Info_Params {
    std::string sortby = "file_id";
    std::string orderby = "asc";
    std::string id;
};

struct Torrent_Add_Url_Params {
    std::string url;
    std::string auth_account = "anonymous";
    std::string auth_password = "anonymous";
    std::string title;
};

struct Torrent_Add_Params {
    std::string torrent;
    std::string download_dir;
    bool enable_top_queue = false;
    bool has_filename = false;
    std::string filename;
    std::string user;  // the session's user, or the "user-name" parameter without one
    std::string file_unwanted;
    std::string auth_account = "anonymous";
    std::string auth_password = "anonymous";
};

// torrent-start and torrent-stop.
struct Torrent_Id_Params {
    std::string id;
};

struct Torrent_Set_Params {
    std::string id;
    std::string file_wanted;
    std::string file_unwanted;
};

struct Torrent_Remove_Params {
    std::string id;
    bool mode = false;  // also delete the data
};

enum Queue_Direction { QUEUE_TOP, QUEUE_UP, QUEUE_DOWN, QUEUE_BOTTOM };

struct Torrent_Queue_Params {
    std::string id;
    Queue_Direction direction = QUEUE_TOP;
};

struct Tracker_Add_Params {
    std::string id;
    std::vector<std::string> urls;
};

struct Tracker_Remove_Params {
    std::string id;
    std::vector<int64_t> tracker_ids;
};

// Each reader fills its record and answers true, or fills *error and answers false.
bool Read_Torrent_List_Params(const O_CGI_AGENT& agent, Torrent_List_Params* p);
bool Read_Torrent_Info_Params(const O_CGI_AGENT& agent, Torrent_Info_Params* p, Web_Error* error);
// torrent-get: the id ("torrentFile").
bool Read_Torrent_Get_Params(const O_CGI_AGENT& agent, std::string* id, Web_Error* error);
bool Read_Torrent_Add_Url_Params(const O_CGI_AGENT& agent, Torrent_Add_Url_Params* p,
                                 Web_Error* error);
// session_user: the revived session's user name ("" when it has none).
bool Read_Torrent_Add_Params(const O_CGI_AGENT& agent, const char* session_user,
                             Torrent_Add_Params* p, Web_Error* error);
bool Read_Torrent_Set_Params(const O_CGI_AGENT& agent, Torrent_Set_Params* p, Web_Error* error);
bool Read_Torrent_Id_Params(const O_CGI_AGENT& agent, Torrent_Id_Params* p, Web_Error* error);
bool Read_Torrent_Remove_Params(const O_CGI_AGENT& agent, Torrent_Remove_Params* p,
                                Web_Error* error);
bool Read_Torrent_Queue_Params(const O_CGI_AGENT& agent, Torrent_Queue_Params* p, Web_Error* error);
bool Read_Tracker_Add_Params(const O_CGI_AGENT& agent, Tracker_Add_Params* p, Web_Error* error);
bool Read_Tracker_Remove_Params(const O_CGI_AGENT& agent, Tracker_Remove_Params* p,
                                Web_Error* error);

// A text of decimal digits only (not empty).
bool Is_Decimal_Id(const std::string& text);
// An id text the actions take: "all", the empty text (no torrent), an info-hash of 40
// hexadecimal digits, or sections separated by commas, each a number or two joined by "-".
// Anything else ("1,2x") would be read by its leading digits, so it is refused.
bool Is_Id_Text(const std::string& text);
// A name that is one path component: not empty, ".", "..", no "/", at most
// WEB_FILENAME_MAX bytes.
bool Is_Single_Component(const std::string& name);

// The single-parameter readers the actions share. A required one that is missing (or not of its
// type) fills *error with 5303 and its name and answers false; optional ones keep *out.
namespace web_param {
bool Fail(Web_Error* error, int code, const char* message);
bool Text(const O_CGI_AGENT& agent, const char* name, std::string* out, Web_Error* error);
bool Bool(const O_CGI_AGENT& agent, const char* name, bool* out, Web_Error* error);
void Text_Or(const O_CGI_AGENT& agent, const char* name, std::string* out);
void Int_Or(const O_CGI_AGENT& agent, const char* name, int* out);
}  // namespace web_param
