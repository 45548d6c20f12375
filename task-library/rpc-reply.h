#pragma once
// The torrent daemon's RPC replies turned into the web API's replies: the tag the daemon
// echoes selects the conversion, which reads the daemon's field names and writes the web
// API's keys, units and texts into g_ptResponse.
#include <stddef.h>

struct cx_benc;

// The tags that name the operations; the daemon echoes them and they select the conversion.
enum {
    CX_TAG_TORRENT_START = 0,
    CX_TAG_TORRENT_START_NOW = 1,
    CX_TAG_TORRENT_STOP = 2,
    CX_TAG_TORRENT_VERIFY = 3,
    CX_TAG_TORRENT_REANNOUNCE = 4,
    CX_TAG_TORRENT_SET = 5,
    CX_TAG_TORRENT_LIST = 6,
    CX_TAG_TORRENT_DETAIL = 7,
    CX_TAG_TORRENT_ADD = 8,
    CX_TAG_TORRENT_REMOVE = 9,
    CX_TAG_TORRENT_SET_LOCATION = 10,
    CX_TAG_SESSION_SET = 11,
    CX_TAG_SESSION_GET = 12,
    CX_TAG_SESSION_STATS = 13,
    CX_TAG_SESSION_CLOSE = 14,
    CX_TAG_QUEUE_MOVE_TOP = 15,
    CX_TAG_QUEUE_MOVE_UP = 16,
    CX_TAG_QUEUE_MOVE_DOWN = 17,
    CX_TAG_QUEUE_MOVE_BOTTOM = 18,
    CX_TAG_BLOCKLIST_UPDATE = 19,
    CX_TAG_PORT_TEST = 20,
    CX_TAG_SCHEDULER_SET = 21,
    CX_TAG_SCHEDULER_GET = 22,
    CX_TAG_SCHEDULER_STAT = 23,
    CX_TAG_LAST = 23,
};

// Results beyond 0 and -1.
#define CX_RPC_ERR_PATH_TOO_LONG (-75)  // a joined path does not fit in 4095 characters
#define CX_RPC_ERR_DUPLICATE (-239)     // the added torrent is already present

// The web API's error code for a failure text of the daemon.
#define CX_RPC_ERROR_CODE_BACKEND 5401

#ifdef __cplusplus
extern "C" {
#endif

// The web reply of the last call. The operation wrappers hand it to their callers, who own it
// (free with cx_bencFree and free).
extern struct cx_benc* g_ptResponse;

// Converts a daemon reply body into a new g_ptResponse: 0; -1 not JSON, no "result", a failure
// text (the reply is then the 5401 envelope carrying it), no "tag" or one outside 0 to 23, a
// path that cannot be made virtual, or a reply that lacks what its tag needs; -75 a joined path
// too long; -239 a duplicate add. g_ptResponse always holds the (possibly partial) reply.
int Cx_Response_Handle(const char* body, size_t length);

// Replaces g_ptResponse by a new empty dictionary (a call that got no reply): 0, or -12.
int Cx_Response_Reset(void);
// Hands the reply of the last call over: g_ptResponse (a new empty dictionary when there is
// none, NULL only when memory runs out); g_ptResponse is NULL afterwards.
struct cx_benc* Cx_Response_Take(void);

#ifdef __cplusplus
}

struct Rpc_Arriving;

// The same for a body of which only length bytes are there yet (see Rpc_Arriving): a list is
// converted while the rest comes; any other reply once all of it is there. Unless no more will
// come, all of it is there when this returns.
int Cx_Response_Handle_Arriving(const char* body, size_t length, const Rpc_Arriving* arriving);
#endif
