// The RPC listener's HTTP/1.x server on the session's event loop: keep-alive and pipelined
// requests answered in order, each reply written at once, idle connections closed.
#pragma once

#include <stddef.h>

#include "libcorvex/http-request.h"

struct event_base;
struct cx_http_server;
struct cx_http_exchange;  // one request and its reply; gone once the reply is sent

// Called for each whole request; the reply may be sent later (from the same event loop).
typedef void (*cx_http_handler)(cx_http_exchange* exchange, void* user_data);

struct cx_http_server_limits {
    cx_http_limits request;
    int idleSeconds;  // a connection with nothing to read or write for this long is closed
};

// Listens on address:port; nullptr when the socket cannot be bound.
cx_http_server* cx_httpServerNew(struct event_base* base, const char* address, int port,
                                 const cx_http_server_limits& limits, cx_http_handler handler,
                                 void* user_data);

// Closes the listener and every connection; exchanges still awaiting a reply are freed too, so
// the caller forgets its own.
void cx_httpServerFree(cx_http_server* server);

const cx_http_request_in* cx_httpExchangeRequest(const cx_http_exchange* exchange);

// The client's address as text ("" once the connection is gone).
const char* cx_httpExchangePeer(const cx_http_exchange* exchange);

void cx_httpAddReplyHeader(cx_http_exchange* exchange, const char* key, const char* value);

// Sends the reply (no body for HEAD) and frees the exchange; on a connection that is gone, only
// frees it.
void cx_httpSendReply(cx_http_exchange* exchange, int code, const char* reason, const void* body,
                      size_t len);
