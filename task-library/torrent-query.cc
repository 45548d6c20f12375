/*
 * Asks the daemon about its torrents and returns the answer as JSON. Both public functions give
 * Query a request tag, an id text and a fixed field list; it sends them through Cx_Request_Handle,
 * takes the reply from the shared response and converts it by way of JSON text.
 */
#include "task-library/torrent-query.h"

#include <errno.h>
#include <stdlib.h>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/rpc-reply.h"

namespace {

const char* const kListFields[] = {
    "id",           "downloadDir", "name",        "queuePosition", "totalSize", "percentDone",
    "rateDownload", "rateUpload",  "uploadRatio", "eta",           "status",    "files",
    "fileStats",    "error",       "user-name",   "doneDate",      "address",   "hashString"};

const char* const kDetailFields[] = {
    "name",        "downloadDir",    "totalSize",   "dateCreated",  "secondsDownloading",
    "eta",         "downloadedEver", "percentDone", "uploadedEver", "trackerStats",
    "uploadRatio", "rateDownload",   "rateUpload",  "files",        "fileStats",
    "torrentFile"};

// Frees a variant made by the dispatcher's constructors.
void Free_Benc(cx_benc* value) {
    // Two steps: cx_bencFree releases the contents, free the heap node itself.
    if (value != nullptr) {
        cx_bencFree(value);
        free(value);
    }
}

// Sends one query and turns its web reply into JSON.
template <size_t N>
int Query(long tag, const char* ids, const char* const (&fields)[N], json_object** out) {
    if (out == nullptr)
        return -EINVAL;
    *out = nullptr;
    cx_benc* arguments = Cx_Benc_Dict_Init();
    cx_benc* field_list = Cx_Benc_List_Init();
    // One of the two may exist alone, and Free_Benc accepts null, so both are passed to it.
    if (arguments == nullptr || field_list == nullptr) {
        Free_Benc(arguments);
        Free_Benc(field_list);
        return -ENOMEM;
    }
    Cx_Benc_Dict_Add_Id(arguments, ids);
    for (const char* field : fields)
        cx_bencListAddStr(field_list, field);
    int rc = Cx_Request_Handle(tag, arguments, field_list);
    Free_Benc(arguments);
    Free_Benc(field_list);
    // Taken even when the request failed, so that its reply is freed below rather than left
    // behind.
    cx_benc* reply = Cx_Response_Take();
    // A successful request without a reply returns 0 and leaves *out null, so callers must check
    // both.
    if (rc == 0 && reply != nullptr) {
        int len = 0;
        char* text = cx_bencToStr(reply, CX_FMT_JSON_LEAN, &len);
        rc = text != nullptr ? Json_From_String(text, out) : -ENOMEM;
        cx_free(text);
    }
    Free_Benc(reply);
    return rc;
}

}  // namespace

int Torrent_Query_List(json_object** out) {
    return Query(CX_TAG_TORRENT_LIST, "all", kListFields, out);
}

int Torrent_Query_Detail(const char* id, json_object** out) {
    return Query(CX_TAG_TORRENT_DETAIL, id, kDetailFields, out);
}
