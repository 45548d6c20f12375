// The scripted RPC server: a stand-in for the torrent daemon that the task library's RPC tests
// install at the daemon's program path under their NAS root. It is built on libevent and json-c
// only (not on the torrent library), speaks the daemon's protocol on 127.0.0.1:9999 (Basic
// authentication, the session-id header with its 409 answer, gzip when asked, the echoed tag),
// keeps a small model of torrents and settings, and can be told to fail.
//
// Files under "$NAS_ROOT/tmp/scripted-rpc/":
//   control.json   read at start and again for every request (all keys optional):
//       "start_delay_ms"   sleep this long after detaching, before listening
//       "exit_at_start"    end after the start delay without listening (a start that fails)
//       "result"           answer every RPC with this failure text
//       "status"           answer every RPC with this HTTP status (e.g. 500)
//       "method_status"    {"method": status}: answer that method with this HTTP status (409
//                          with the current session id), before "status"
//       "delay_ms"         answer every RPC this much later (dropped if the client leaves)
//       "drop"             close the connection of every RPC without an answer
//       "lowercase_session_header"  announce the session id as "x-corvex-session-id"
//       "mute_usr1"        save the settings on SIGUSR1 but never acknowledge
//       "save_delay_ms"    on SIGUSR1, wait this long before saving (a slow disk)
//       "replies"          {"method": {arguments}}: answer that method with these arguments
//       "pad_bytes"        add a text argument "pad" of this many bytes to every answer
//       "gzip_always"      gzip every answer (when shorter), asked for or not
//   torrents.json  the torrents at start: a list of dicts holding torrent-get's fields
//   starts.log     one line a start: "start <pid> <arguments>"
//   requests.log   one JSON line a request: {"status", "auth", "session", "gzip",
//                  "accept_encoding", "request"} ("request" is the parsed body, or null)
// Settings live in "<config dir>/settings.json" (read at start, saved on SIGUSR1, which is then
// acknowledged by creating "/tmp/cx_signal.lck"). SIGTERM ends it.
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "nas/process.h"

namespace {

const char kExpectedAuthorization[] = "cnBjb3BlcmF0b3IxOnE3TG0y";  // rpcoperator1:q7Lm2
const char kSessionHeader[] = "X-Corvex-Session-Id";
const char kRpcPath[] = "/corvex/rpc";

std::string g_root;        // NAS root ("" for "/")
std::string g_state_dir;   // $NAS_ROOT/tmp/scripted-rpc
std::string g_config_dir;  // the daemon's settings folder
// Made once per start, so an id that a client kept from an earlier run is answered with 409 and
// replaced.
std::string g_session_id;
event_base* g_base = nullptr;
// Owned here until the end of main. Answers share its values by reference count instead of copying
// them.
json_object* g_torrents = nullptr;  // list
json_object* g_settings = nullptr;  // dict

// Puts the root in front unless it is there already: with the root "/r", "/tmp/a" becomes
// "/r/tmp/a", and "/r/tmp/a" stays as it is. This lets "--config-dir" hold either form.
std::string Rooted(const std::string& fixed) {
    if (!g_root.empty() && fixed.rfind(g_root + "/", 0) == 0)
        return fixed;
    return g_root + fixed;
}

std::string State_File(const char* name) {
    return g_state_dir + "/" + name;
}

// Opens and closes the file for each line, so the log may be deleted between two lines and is then
// created again. If it cannot be opened, the line is dropped without a message.
void Append_Line(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The line and its end go out in one write, so that a reader does not find a line whose end is
    // still to come from a second call.
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0)
        perror("scripted-server: log");
    close(fd);
}

// Writes a file atomically: a temporary file in the same folder, synced, renamed over it.
bool Save_File(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write or a failed sync counts as a failure, and then the rename is skipped and the
    // old file stays in place. The temporary file may be left behind; the next save empties it
    // first.
    const bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// Gives null for a file that is absent as well as for one that is not JSON. The callers check for
// null and for the type.
json_object* Load_Json(const std::string& path) {
    return json_object_from_file(path.c_str());
}

// The control file as it is now (an empty dict when absent).
json_object* Control() {
    json_object* control = Load_Json(State_File("control.json"));
    // A file holding something other than a dictionary is treated like an absent one.
    // json_object_put accepts null, so both cases take the same way. The caller owns the result.
    if (control == nullptr || !json_object_is_type(control, json_type_object)) {
        json_object_put(control);
        control = json_object_new_object();
    }
    return control;
}

// An absent key gives 0, which the callers take as "not set": no delay, no padding, no scripted
// status.
int64_t Control_Int(json_object* control, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(control, key, &value) ? json_object_get_int64(value) : 0;
}

// json-c converts other types here, so a number other than 0 also switches a key on.
bool Control_Bool(json_object* control, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(control, key, &value) && json_object_get_boolean(value);
}

// The text belongs to the control object and ends with it. A value that is not a text counts as
// absent.
const char* Control_Str(json_object* control, const char* key) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(control, key, &value) ||
        !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

std::string New_Session_Id() {
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device device;
    std::string id;
    // 62 is the number of characters without the closing zero byte, so the remainder never picks
    // that byte.
    for (int i = 0; i < 48; ++i)
        id += kChars[device() % 62];
    return id;
}

// Takes over the value in both cases: it goes into the settings, or it is freed because a saved
// value is already there. The caller must not put it.
void Default_Setting(const char* key, json_object* value) {
    if (!json_object_object_get_ex(g_settings, key, nullptr))
        json_object_object_add(g_settings, key, value);
    else
        json_object_put(value);
}

// Runs once before listening. The settings must be a dictionary before the defaults are filled in,
// because Default_Setting writes straight into it.
void Load_State() {
    g_torrents = Load_Json(State_File("torrents.json"));
    if (g_torrents == nullptr || !json_object_is_type(g_torrents, json_type_array)) {
        json_object_put(g_torrents);
        g_torrents = json_object_new_array();
    }
    g_settings = Load_Json(g_config_dir + "/settings.json");
    if (g_settings == nullptr || !json_object_is_type(g_settings, json_type_object)) {
        json_object_put(g_settings);
        g_settings = json_object_new_object();
    }
    // These apply only to keys missing from "settings.json", so what an earlier run saved wins
    // over them.
    Default_Setting("download-dir", json_object_new_string("/volume1/Download"));
    Default_Setting("incomplete-dir", json_object_new_string("/volume1/Download/.incomplete"));
    Default_Setting("download-queue-size", json_object_new_int(5));
    Default_Setting("encryption", json_object_new_string("preferred"));
    Default_Setting("watch-dir", json_object_new_string("/volume1/Download"));
    Default_Setting("watch-dir-enabled", json_object_new_boolean(false));
}

// ---- the torrent model -----------------------------------------------------------------------

int64_t Torrent_Id(json_object* torrent) {
    json_object* id = nullptr;
    return json_object_object_get_ex(torrent, "id", &id) ? json_object_get_int64(id) : -1;
}

// The text stays owned by the torrent. An absent key gives an empty text, so the callers can
// compare without a test for null.
const char* Torrent_Str(json_object* torrent, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(torrent, key, &value) ? json_object_get_string(value) : "";
}

// The torrents the request names, as indices into g_torrents.
std::vector<size_t> Select(json_object* args) {
    // Indices are collected rather than pointers, because Torrent_Remove deletes by index. They
    // hold only as long as g_torrents is not changed.
    std::vector<size_t> chosen;
    const size_t n = json_object_array_length(g_torrents);
    json_object* ids = nullptr;
    if (!json_object_object_get_ex(args, "ids", &ids)) {
        for (size_t i = 0; i < n; ++i)
            chosen.push_back(i);
        return chosen;
    }
    // A number is compared with the id, and other values with the hash, ignoring case. An entry
    // that fits no torrent adds nothing and is not reported.
    auto add_matching = [&](json_object* want) {
        for (size_t i = 0; i < n; ++i) {
            json_object* t = json_object_array_get_idx(g_torrents, i);
            const bool match =
                json_object_is_type(want, json_type_int)
                    ? Torrent_Id(t) == json_object_get_int64(want)
                    : strcasecmp(Torrent_Str(t, "hashString"), json_object_get_string(want)) == 0;
            if (match)
                chosen.push_back(i);
        }
    };
    if (json_object_is_type(ids, json_type_array)) {
        for (size_t k = 0; k < json_object_array_length(ids); ++k)
            add_matching(json_object_array_get_idx(ids, k));
    } else {
        // "ids" may also be a single id or hash without a list around it.
        add_matching(ids);
    }
    return chosen;
}

const char* Torrent_Get(json_object* args, json_object* out) {
    // The list joins the answer before the fields are checked, so a refused request still carries
    // an empty "torrents" list. The answer owns it from then on, and the pointer is used to fill
    // it.
    json_object* list = json_object_new_array();
    json_object_object_add(out, "torrents", list);
    json_object* fields = nullptr;
    if (!json_object_object_get_ex(args, "fields", &fields) ||
        !json_object_is_type(fields, json_type_array))
        return "no fields specified";
    for (size_t i : Select(args)) {
        json_object* torrent = json_object_array_get_idx(g_torrents, i);
        json_object* record = json_object_new_object();
        for (size_t k = 0; k < json_object_array_length(fields); ++k) {
            const char* name = json_object_get_string(json_object_array_get_idx(fields, k));
            json_object* value = nullptr;
            // A field the torrent lacks is left out of the record. The extra reference is needed
            // because the record and the model then both hold the value; without it, freeing the
            // answer would free the model's value too.
            if (name != nullptr && json_object_object_get_ex(torrent, name, &value))
                json_object_object_add(record, name, json_object_get(value));
        }
        json_object_array_add(list, record);
    }
    return nullptr;
}

const char* Torrent_Add(json_object* args, json_object* out) {
    // "filename" is tried first and "metainfo" second. Whichever is found is kept as the torrent's
    // "source" text and is not opened or decoded.
    json_object* filename = nullptr;
    if (!json_object_object_get_ex(args, "filename", &filename) &&
        !json_object_object_get_ex(args, "metainfo", &filename))
        return "no filename or metainfo specified";
    const std::string source = json_object_get_string(filename);
    const size_t n = json_object_array_length(g_torrents);
    // The next id is one above the highest in the list, so ids 1 and 4 lead to 5. The list is
    // searched each time and no counter is kept, so removing the last torrent frees its id again.
    int64_t next_id = 1;
    for (size_t i = 0; i < n; ++i) {
        json_object* t = json_object_array_get_idx(g_torrents, i);
        next_id = std::max(next_id, Torrent_Id(t) + 1);
        // Two torrents are the same when their source texts are equal. The request then succeeds
        // with "torrent-duplicate", and nothing is added to the model.
        if (source == Torrent_Str(t, "source")) {
            json_object* duplicate = json_object_new_object();
            json_object_object_add(duplicate, "name",
                                   json_object_new_string(Torrent_Str(t, "name")));
            json_object_object_add(out, "torrent-duplicate", duplicate);
            return nullptr;
        }
    }
    // The part after the last slash: "/tmp/a.torrent" gives "a.torrent". Without a slash,
    // find_last_of gives npos, and adding 1 wraps to 0, so the whole text is used.
    std::string name = source.substr(source.find_last_of('/') + 1);
    json_object* address = nullptr;
    if (json_object_object_get_ex(args, "address", &address))
        name = json_object_get_string(address);
    json_object* torrent = json_object_new_object();
    json_object_object_add(torrent, "id", json_object_new_int64(next_id));
    json_object_object_add(torrent, "name", json_object_new_string(name.c_str()));
    json_object_object_add(torrent, "source", json_object_new_string(source.c_str()));
    // The id in hexadecimal, filled with zeros to 40 digits, and one byte for the end. Id 10 gives
    // 39 zeros and an "a", so hashes differ as long as ids do.
    char hash[41];
    snprintf(hash, sizeof hash, "%040llx", static_cast<unsigned long long>(next_id));
    json_object_object_add(torrent, "hashString", json_object_new_string(hash));
    // The request and the stored torrent name the folder differently: "download-dir" is kept as
    // "downloadDir", the key under which a later torrent-get finds it. The other keys stay
    // unchanged.
    for (const char* key : {"user-name", "address", "download-dir", "incomplete-dir"}) {
        json_object* value = nullptr;
        if (json_object_object_get_ex(args, key, &value))
            json_object_object_add(torrent, strcmp(key, "download-dir") == 0 ? "downloadDir" : key,
                                   json_object_get(value));
    }
    // n was taken before the new torrent joins, so it is the position after the last one, counted
    // from 0.
    json_object_object_add(torrent, "queuePosition",
                           json_object_new_int64(static_cast<int64_t>(n)));
    json_object_array_add(g_torrents, torrent);
    json_object* added = json_object_new_object();
    json_object_object_add(added, "id", json_object_new_int64(next_id));
    json_object_object_add(added, "name", json_object_new_string(name.c_str()));
    json_object_object_add(added, "hashString", json_object_new_string(hash));
    json_object_object_add(out, "torrent-added", added);
    return nullptr;
}

// With "ids" present the user name is ignored. With neither of them, Select returns the whole
// list, and the model is emptied.
const char* Torrent_Remove(json_object* args) {
    std::vector<size_t> chosen;
    json_object* user = nullptr;
    if (!json_object_object_get_ex(args, "ids", nullptr) &&
        json_object_object_get_ex(args, "user-name", &user)) {
        for (size_t i = 0; i < json_object_array_length(g_torrents); ++i) {
            if (strcmp(Torrent_Str(json_object_array_get_idx(g_torrents, i), "user-name"),
                       json_object_get_string(user)) == 0)
                chosen.push_back(i);
        }
    } else {
        chosen = Select(args);
    }
    // Deleting goes from the last index to the first, since a deletion moves the later torrents
    // down. With 0 and 2 chosen, deleting 0 first would leave the third torrent at 1.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
        json_object_array_del_idx(g_torrents, *it, 1);
    return nullptr;
}

// Takes keys over without checking them, replacing older values. The change lives in memory until
// SIGUSR1 writes it to "settings.json".
const char* Session_Set(json_object* args) {
    json_object_object_foreach(args, key, value) {
        json_object_object_add(g_settings, key, json_object_get(value));
    }
    return nullptr;
}

void Session_Get(json_object* out) {
    // Values are shared with the answer by an extra reference each, so that freeing the answer
    // leaves the settings whole.
    json_object_object_foreach(g_settings, key, value) {
        json_object_object_add(out, key, json_object_get(value));
    }
}

// Runs one method; null for success, else the failure text.
const char* Run_Method(const char* method, json_object* args, json_object* out,
                       json_object* control) {
    // A prepared reply is looked up before the method's name is examined. It therefore also works
    // for names the server does not know, and the model stays untouched.
    json_object* replies = nullptr;
    json_object* canned = nullptr;
    if (json_object_object_get_ex(control, "replies", &replies) &&
        json_object_object_get_ex(replies, method, &canned)) {
        json_object_object_foreach(canned, key, value) {
            json_object_object_add(out, key, json_object_get(value));
        }
        return nullptr;
    }
    if (strcmp(method, "torrent-get") == 0)
        return Torrent_Get(args, out);
    if (strcmp(method, "torrent-add") == 0)
        return Torrent_Add(args, out);
    if (strcmp(method, "torrent-remove") == 0)
        return Torrent_Remove(args);
    if (strcmp(method, "session-set") == 0)
        return Session_Set(args);
    if (strcmp(method, "session-get") == 0) {
        Session_Get(out);
        return nullptr;
    }
    // These are answered with success and empty arguments but change nothing: after "torrent-stop"
    // a torrent-get still shows the old status.
    static const char* const kOthers[] = {
        "torrent-start",        "torrent-start-now",  "torrent-stop",
        "torrent-verify",       "torrent-reannounce", "torrent-set",
        "torrent-set-location", "session-stats",      "session-close",
        "queue-move-top",       "queue-move-up",      "queue-move-down",
        "queue-move-bottom",    "blocklist-update",   "port-test"};
    for (const char* other : kOthers) {
        if (strcmp(method, other) == 0)
            return nullptr;
    }
    // The text becomes the "result" of an ordinary answer with HTTP status 200, not an HTTP error.
    return "method name not recognized";
}

// ---- HTTP --------------------------------------------------------------------------------

std::string Body_Of(evhttp_request* req) {
    evbuffer* in = evhttp_request_get_input_buffer(req);
    const size_t n = evbuffer_get_length(in);
    std::string body(n, '\0');
    // The bytes are copied and not removed, so the request's buffer stays as libevent filled it.
    if (n > 0)
        evbuffer_copyout(in, body.data(), n);
    return body;
}

// Callers log before they answer, so a client that has its answer already finds the line in the
// log. A missing header or an unreadable body is written as JSON null.
void Log_Request(int status, bool auth, const char* session, const char* accept_encoding,
                 bool gzipped, json_object* request) {
    json_object* line = json_object_new_object();
    json_object_object_add(line, "status", json_object_new_int(status));
    json_object_object_add(line, "auth", json_object_new_boolean(auth));
    json_object_object_add(line, "session",
                           session != nullptr ? json_object_new_string(session) : nullptr);
    json_object_object_add(
        line, "accept_encoding",
        accept_encoding != nullptr ? json_object_new_string(accept_encoding) : nullptr);
    json_object_object_add(line, "gzip", json_object_new_boolean(gzipped));
    // The line takes one reference and releases it at the end; the caller's own reference stays
    // valid.
    json_object_object_add(line, "request",
                           request != nullptr ? json_object_get(request) : nullptr);
    // The plain form has no line breaks, which matters because the log is read back line by line.
    Append_Line(State_File("requests.log"),
                json_object_to_json_string_ext(
                    line, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(line);
}

// evhttp_send_reply takes the content out of the buffer but not the buffer itself, so it is freed
// here.
void Send_Simple(evhttp_request* req, int status, const char* reason) {
    evbuffer* out = evbuffer_new();
    evbuffer_add_printf(out, "<h1>%d: %s</h1>", status, reason);
    evhttp_send_reply(req, status, reason, out);
    evbuffer_free(out);
}

// The reply text gzipped, when that is shorter.
bool Gzip(const std::string& text, std::string* out) {
    z_stream stream{};
    // A window value of 31 is 15 for the largest window plus 16, which makes zlib write a gzip
    // header instead of its own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The output gets no more room than the text has. If deflate cannot finish within it, the
    // gzipped form would be longer than the text, and the function returns false.
    out->assign(text.size(), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out->data());
    stream.avail_out = static_cast<uInt>(out->size());
    const bool fits = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    // Cuts the output to what was written. After a failure this is an unfinished stream, which the
    // caller must replace with the plain text.
    out->resize(stream.total_out);
    deflateEnd(&stream);
    return fits;
}

// Carries an answer from Handle_Rpc to Send_Pending, which deletes it. It holds its own copy of
// the text, as the parsed request and the control object are freed before a delayed answer goes
// out. The timer is null when the answer is sent at once.
struct Pending_Reply {
    evhttp_request* req;
    std::string body;
    bool gzipped;
    event* timer;
};

// A client that gives up before a delayed answer closes its connection, and libevent frees the
// request with it: the pending answer is then only discarded.
void On_Client_Gone(evhttp_connection*, void* arg) {
    static_cast<Pending_Reply*>(arg)->req = nullptr;
}

void Send_Pending(evutil_socket_t, short, void* arg) {
    Pending_Reply* pending = static_cast<Pending_Reply*>(arg);
    evhttp_request* req = pending->req;
    // Null here means that the client left during the delay; then only the timer and the record
    // are freed.
    if (req != nullptr) {
        // The connection can outlive this answer, so the callback is taken off first. Otherwise a
        // later close would call On_Client_Gone with a record that is already deleted.
        evhttp_connection_set_closecb(evhttp_request_get_connection(req), nullptr, nullptr);
        evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type",
                          "application/json; charset=UTF-8");
        if (pending->gzipped)
            evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Encoding", "gzip");
        evbuffer* out = evbuffer_new();
        evbuffer_add(out, pending->body.data(), pending->body.size());
        evhttp_send_reply(req, 200, "OK", out);
        evbuffer_free(out);
    }
    if (pending->timer != nullptr)
        event_free(pending->timer);
    delete pending;
}

// Only shuts the socket down. The connection and the request still belong to libevent and are not
// freed here.
void Drop_Connection(evhttp_request* req) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    bufferevent* bev = conn != nullptr ? evhttp_connection_get_bufferevent(conn) : nullptr;
    if (bev != nullptr)
        shutdown(bufferevent_getfd(bev), SHUT_RDWR);
}

bool Authorized(evkeyvalq* headers) {
    const char* auth = evhttp_find_header(headers, "Authorization");
    // The scheme's name is compared without regard to case, and the 6 skips it together with its
    // space. The credentials must match exactly.
    return auth != nullptr && strncasecmp(auth, "basic ", 6) == 0 &&
           strcmp(auth + 6, kExpectedAuthorization) == 0;
}

// The HTTP status a request is to be failed with: its method's in "method_status", else
// "status"; 0 for none.
int64_t Method_Status(json_object* control, json_object* request) {
    // An entry for the method wins even when it is 0: with "status" 500 and a 0 for "session-get",
    // that one method is answered normally while the others fail.
    json_object* statuses = nullptr;
    json_object* method = nullptr;
    json_object* status = nullptr;
    if (request != nullptr && json_object_object_get_ex(control, "method_status", &statuses) &&
        json_object_object_get_ex(request, "method", &method) &&
        json_object_object_get_ex(statuses, json_object_get_string(method), &status))
        return json_object_get_int64(status);
    // Also reached when the body is not JSON or names no method, so a general "status" applies to
    // such requests as well.
    return Control_Int(control, "status");
}

void Handle_Rpc(evhttp_request* req, json_object* control) {
    evkeyvalq* headers = evhttp_request_get_input_headers(req);
    const char* session = evhttp_find_header(headers, kSessionHeader);
    const char* accept = evhttp_find_header(headers, "Accept-Encoding");
    const bool auth = Authorized(headers);
    const std::string body = Body_Of(req);
    json_object* request = json_tokener_parse(body.c_str());
    const int64_t status = Method_Status(control, request);
    // The order of the cases is that of the protocol: credentials, then the session id, then the
    // scripted failures. With "status" 500, a client without a session id first gets 409 and meets
    // the 500 only on its second try.
    if (!auth) {
        Log_Request(401, false, session, accept, false, request);
        evhttp_add_header(evhttp_request_get_output_headers(req), "WWW-Authenticate",
                          "Basic realm=\"Corvex\"");
        Send_Simple(req, 401, "Unauthorized");
    } else if (session == nullptr || g_session_id != session || status == 409) {
        // A scripted 409 comes here even when the client's id is right, and the answer then names
        // the same id again.
        Log_Request(409, true, session, accept, false, request);
        evhttp_add_header(evhttp_request_get_output_headers(req),
                          Control_Bool(control, "lowercase_session_header") ? "x-corvex-session-id"
                                                                            : kSessionHeader,
                          g_session_id.c_str());
        Send_Simple(req, 409, "Conflict");
    } else if (status != 0) {
        Log_Request(static_cast<int>(status), true, session, accept, false, request);
        Send_Simple(req, static_cast<int>(status), "Scripted Failure");
    } else if (Control_Bool(control, "drop")) {
        // No HTTP status is sent in this case, so the log shows 0.
        Log_Request(0, true, session, accept, false, request);
        Drop_Connection(req);
    } else {
        json_object* reply = json_object_new_object();
        json_object* args_out = json_object_new_object();
        json_object* method = nullptr;
        json_object* args = nullptr;
        json_object* tag = nullptr;
        if (request != nullptr && !json_object_object_get_ex(request, "arguments", &args))
            args = nullptr;
        // Replaces missing arguments, so the methods need no test for null. It is freed below, as
        // no answer takes it over.
        json_object* empty = json_object_new_object();
        // Stays in place when the body is not JSON or its method is not a text; Run_Method
        // otherwise replaces it, with null for success.
        const char* failure = "no method name";
        if (request != nullptr && json_object_object_get_ex(request, "method", &method) &&
            json_object_is_type(method, json_type_string))
            failure = Run_Method(json_object_get_string(method), args != nullptr ? args : empty,
                                 args_out, control);
        // Applied after the method has run, so a torrent added by this request stays in the model
        // although the answer reports a failure.
        if (Control_Str(control, "result") != nullptr)
            failure = Control_Str(control, "result");
        const int64_t pad = Control_Int(control, "pad_bytes");
        if (pad > 0) {
            const std::string filler(static_cast<size_t>(pad), 'x');
            json_object_object_add(
                args_out, "pad",
                json_object_new_string_len(filler.data(), static_cast<int>(filler.size())));
        }
        // From here on the reply owns args_out, and freeing the reply frees both.
        json_object_object_add(reply, "arguments", args_out);
        json_object_object_add(reply, "result",
                               json_object_new_string(failure != nullptr ? failure : "success"));
        // Only a number is echoed. A request without a tag, or with a text as its tag, gets an
        // answer without one.
        if (request != nullptr && json_object_object_get_ex(request, "tag", &tag) &&
            json_object_is_type(tag, json_type_int))
            json_object_object_add(reply, "tag", json_object_get(tag));
        // Copied into a string because json-c keeps the printed text inside the reply, which is
        // freed next.
        const std::string text = json_object_to_json_string_ext(
            reply, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        json_object_put(reply);
        json_object_put(empty);
        Pending_Reply* pending = new Pending_Reply{req, text, false, nullptr};
        // Gzip reads from text and writes into the record's body, so the plain text is still whole
        // if the result does not fit and has to be put back.
        if ((accept != nullptr && strstr(accept, "gzip") != nullptr) ||
            Control_Bool(control, "gzip_always"))
            pending->gzipped = Gzip(text, &pending->body);
        if (!pending->gzipped)
            pending->body = text;
        Log_Request(200, true, session, accept, pending->gzipped, request);
        const int64_t delay = Control_Int(control, "delay_ms");
        if (delay > 0) {
            // The callback has to be in place before the wait starts, as the client may leave at
            // any moment until the timer fires.
            evhttp_connection_set_closecb(evhttp_request_get_connection(req), On_Client_Gone,
                                          pending);
            pending->timer = evtimer_new(g_base, Send_Pending, pending);
            // Splits the delay into seconds and microseconds: 1500 ms gives 1 and 500000.
            timeval tv{static_cast<time_t>(delay / 1000),
                       static_cast<suseconds_t>((delay % 1000) * 1000)};
            evtimer_add(pending->timer, &tv);
        } else {
            // Called directly, as if the timer had fired; the first two values are not used. The
            // record is deleted when this returns.
            Send_Pending(-1, 0, pending);
        }
    }
    json_object_put(request);
}

// The control file is read for each request, so a test can change the behaviour between two calls
// without a restart.
void On_Request(evhttp_request* req, void*) {
    json_object* control = Control();
    const char* uri = evhttp_request_get_uri(req);
    // Only the beginning of the address is compared, without the closing zero byte, so
    // "/corvex/rpc?x" is accepted too. Other addresses get 404 and leave no line in the log.
    if (uri != nullptr && strncmp(uri, kRpcPath, sizeof kRpcPath - 1) == 0)
        Handle_Rpc(req, control);
    else
        Send_Simple(req, 404, "Not Found");
    json_object_put(control);
}

// libevent calls this from its loop and not inside the signal handler, so files and json-c may be
// used. The wait holds up the whole loop: no request is answered during it.
void On_Save_Signal(evutil_socket_t, short, void*) {
    json_object* control = Control();
    const int64_t save_delay = Control_Int(control, "save_delay_ms");
    if (save_delay > 0)
        usleep(static_cast<useconds_t>(save_delay * 1000));
    // Saving has to come before the acknowledgement. The other way round, a process waiting for
    // the lock file could read the old settings.
    Save_File(g_config_dir + "/settings.json",
              json_object_to_json_string_ext(
                  g_settings, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    if (!Control_Bool(control, "mute_usr1"))
        Append_Line(Rooted("/tmp/cx_signal.lck"), "");
    json_object_put(control);
}

void On_Stop_Signal(evutil_socket_t, short, void*) {
    event_base_loopbreak(g_base);
}

// The parent ends at once with 0, so whoever started the program can go on while the child works
// in a session of its own. At that moment the port is not open yet.
void Detach() {
    const pid_t child = fork();
    if (child < 0)
        exit(1);
    if (child > 0)
        _exit(0);
    setsid();
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = getenv("NAS_ROOT");
    g_root = root != nullptr && strcmp(root, "/") != 0 ? root : "";
    // Rooted adds paths that begin with a slash, so "/r/" is cut to "/r". The root must be final
    // before the calls of Rooted below.
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
    g_state_dir = Rooted("/tmp/scripted-rpc");
    mkdir(g_state_dir.c_str(), 0755);
    g_config_dir = Rooted("/usr/local/Vantorium/pelloran/etc");
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value is taken only if one follows. The value of "--logfile" is
        // skipped so that it is not read as an option, and unknown arguments are passed over.
        if (strcmp(argv[i], "--config-dir") == 0 && i + 1 < argc)
            g_config_dir = Rooted(argv[++i]);
        else if (strcmp(argv[i], "--foreground") == 0)
            foreground = true;
        else if (strcmp(argv[i], "--logfile") == 0 && i + 1 < argc)
            ++i;
    }
    // Must come before getpid is used below, or the log and the pid file would name the parent,
    // which has ended.
    if (!foreground)
        Detach();
    // Without this, writing to a client that has already closed its connection would end the
    // server.
    signal(SIGPIPE, SIG_IGN);
    std::string start = "start " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i)
        start += std::string(" ") + argv[i];
    // Written before the delay and before "exit_at_start" is looked at, so starts that fail are
    // listed as well.
    Append_Line(State_File("starts.log"), start);
    Nas_Write_Pid_File("/var/run/derev.pid", getpid());

    json_object* control = Control();
    const int64_t start_delay = Control_Int(control, "start_delay_ms");
    const bool exit_at_start = Control_Bool(control, "exit_at_start");
    json_object_put(control);
    // During this wait the process exists and its pid is recorded, but connections to the port are
    // refused.
    if (start_delay > 0)
        usleep(static_cast<useconds_t>(start_delay * 1000));
    if (exit_at_start)
        return 1;

    g_session_id = New_Session_Id();
    Load_State();
    g_base = event_base_new();
    evhttp* http = evhttp_new(g_base);
    // The port is fixed, so a second server in the same network namespace fails here and ends with
    // 1.
    if (g_base == nullptr || http == nullptr || evhttp_bind_socket(http, "127.0.0.1", 9999) != 0) {
        fprintf(stderr, "scripted-server: cannot listen on 127.0.0.1:9999\n");
        return 1;
    }
    evhttp_set_gencb(http, On_Request, nullptr);
    // Until the event is added, SIGUSR1 has its default action and ends the process.
    event* save = evsignal_new(g_base, SIGUSR1, On_Save_Signal, nullptr);
    event* stop = evsignal_new(g_base, SIGTERM, On_Stop_Signal, nullptr);
    event_add(save, nullptr);
    event_add(stop, nullptr);
    // Returns once On_Stop_Signal breaks the loop; after that the events and the HTTP server are
    // freed before the base they are attached to.
    event_base_dispatch(g_base);
    event_free(save);
    event_free(stop);
    evhttp_free(http);
    event_base_free(g_base);
    json_object_put(g_torrents);
    json_object_put(g_settings);
    // Reached after SIGTERM. A server ended by SIGKILL, as the test root's destructor does it,
    // leaves its pid file behind.
    unlink(Rooted("/var/run/derev.pid").c_str());
    return 0;
}
