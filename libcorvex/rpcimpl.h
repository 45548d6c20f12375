#pragma once
// The RPC protocol: requests as JSON text or URL queries, the method table (session and torrent
// methods), how a request names torrents, and replies written as lean JSON. Methods run on the
// session's event thread; deferred ones (downloads, torrent-add) answer later through the
// response function. Beyond the library's own protocol it serves each torrent's owner
// ("user-name") and data name ("address"), which the torrent keeps in its resume file.
#include <stddef.h>

#include "libcorvex/variant-interface.h"

struct cx_session;
struct cx_torrent;
struct evbuffer;

// Receives the reply text; the buffer belongs to the caller of the function.
typedef void (*cx_rpc_response_func)(struct cx_session* session, struct evbuffer* response,
                                     void* user_data);

// Runs a JSON request (len < 0: NUL-terminated). callback NULL drops the reply.
void cx_rpc_request_exec_json(struct cx_session* session, const void* request_json, int len,
                              cx_rpc_response_func callback, void* callback_user_data);
// Runs a request given as a URL query ("method=torrent-start&ids=1,2&tag=3").
void cx_rpc_request_exec_uri(struct cx_session* session, const void* request_uri, int len,
                             cx_rpc_response_func callback, void* callback_user_data);
// One query value as a variant: no number a string, one number an integer, several a list.
void cx_rpc_parse_list_str(cx_benc* setme, const char* text, int len);
// The request dict of a URL query (len < 0: NUL-terminated): "method" and "tag" at the top,
// every other pair in "arguments"; pairs without "=" are skipped. Free *setme with cx_bencFree.
void cx_rpc_query_to_request(cx_benc* setme, const char* query, int len);
