#pragma once
// Web seeds: a torrent's data fetched over HTTP byte ranges from a URL of its metadata. To the
// peer manager a web seed is one more peer that has every piece: it asks for runs of blocks and
// reports data, blocks and refusals as peer events. Up to 4 transfers run at once; after 5 runs
// in a row that brought nothing, only the connections that proved to work run, with one more
// tried every 300 seconds. Only the bytes of a 206 reply inside the range asked for are taken
// (and counted); any other reply is dropped as it arrives. The body callback runs on the web
// thread and takes the session lock; blocks are written on the event thread. A web seed freed
// while transfers run cancels them and is kept until they end, without touching its torrent
// again.
#include <stdint.h>

#include "libcorvex/peer-msgs.h"

struct cx_torrent;
struct cx_peer;

enum {
    CX_IDLE_TIMER_MSEC = 2000,
    MAX_WEBSEED_CONNECTIONS = 4,
    MAX_CONSECUTIVE_FAILURES = 5,
    FAILURE_RETRY_INTERVAL = 150
};

typedef struct cx_webseed cx_webseed;

// On the event thread under the session lock.
cx_webseed* cx_webseedNew(struct cx_torrent* tor, const char* url, cx_peer_callback callback,
                          void* callback_data);
// Nothing for NULL.
void cx_webseedFree(cx_webseed* webseed);
// The peer record the peer manager sees.
struct cx_peer* cx_webseedPeer(cx_webseed* webseed);
// The URL it was made for.
const char* cx_webseedUrl(const cx_webseed* webseed);
// True with the download speed while transfers run; false with 0 otherwise.
bool cx_webseedGetSpeed_Bps(cx_webseed* webseed, uint64_t now_msec, unsigned int* setme_Bps);
// Transfers run and bring data.
bool cx_webseedIsActive(cx_webseed* webseed);
