// Fuzzes the web API's request parameters: the input is a query string, read by the CGI agent
// and then by every torrent action's parameter reader. A reader either fails with a code and a
// message or hands back values that keep their promises (a data name of one path component, a
// decimal id, tracker lists without empty items and within the cap).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web-api/web-params.cc"

namespace {

void Check(bool ok, const Web_Error& error) {
    if (!ok && (error.code == 0 || error.message.empty()))
        abort();
}

void Run_Readers(const O_CGI_AGENT& agent) {
    Web_Error error;
    Torrent_List_Params list;
    Read_Torrent_List_Params(agent, &list);

    Torrent_Info_Params info;
    bool ok = Read_Torrent_Info_Params(agent, &info, &error);
    Check(ok, error);
    if (ok && !Is_Decimal_Id(info.id))
        abort();

    std::string id;
    ok = Read_Torrent_Get_Params(agent, &id, &error);
    Check(ok, error);
    if (ok && !Is_Decimal_Id(id))
        abort();

    Torrent_Add_Url_Params url;
    Check(Read_Torrent_Add_Url_Params(agent, &url, &error), error);

    for (const char* session_user : {"", "alice"}) {
        Torrent_Add_Params add;
        ok = Read_Torrent_Add_Params(agent, session_user, &add, &error);
        Check(ok, error);
        if (ok && ((add.has_filename && !Is_Single_Component(add.filename)) || add.user.empty()))
            abort();
    }

    Torrent_Set_Params set;
    Check(Read_Torrent_Set_Params(agent, &set, &error), error);
    Torrent_Id_Params start;
    Check(Read_Torrent_Id_Params(agent, &start, &error), error);
    Torrent_Remove_Params remove;
    Check(Read_Torrent_Remove_Params(agent, &remove, &error), error);
    Torrent_Queue_Params queue;
    ok = Read_Torrent_Queue_Params(agent, &queue, &error);
    Check(ok, error);
    if (ok && (queue.direction < QUEUE_TOP || queue.direction > QUEUE_BOTTOM))
        abort();

    Tracker_Add_Params trackers;
    ok = Read_Tracker_Add_Params(agent, &trackers, &error);
    Check(ok, error);
    if (ok && (trackers.urls.empty() || trackers.urls.size() > WEB_TRACKERS_MAX))
        abort();
    for (const std::string& u : trackers.urls) {
        if (ok && (u.empty() || u.find(',') != std::string::npos))
            abort();
    }
    Tracker_Remove_Params removed;
    ok = Read_Tracker_Remove_Params(agent, &removed, &error);
    Check(ok, error);
    if (ok && (removed.tracker_ids.empty() || removed.tracker_ids.size() > WEB_TRACKERS_MAX))
        abort();
    for (int64_t t : removed.tracker_ids) {
        if (t < 0)
            abort();
    }
}

// Puts "QUERY_STRING=query" in the environment from one buffer the harness owns: setenv would
// keep a copy of every value it was ever given, a leak of one query per input.
void Set_Query(const std::string& query) {
    static std::vector<char> entry;
    const std::string text = "QUERY_STRING=" + query;
    std::vector<char> next(text.c_str(), text.c_str() + text.size() + 1);
    if (putenv(next.data()) != 0)
        abort();
    entry.swap(next);  // the environment now points into entry's heap block; the old one goes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string query(reinterpret_cast<const char*>(data), size);
    if (query.find('\0') != std::string::npos)
        return 0;  // an environment value cannot hold a NUL byte
    static const bool method_set = setenv("REQUEST_METHOD", "GET", 1) == 0;
    if (!method_set)
        abort();
    Set_Query(query);
    O_CGI_AGENT agent(1, 0);
    Run_Readers(agent);
    return 0;
}
