#pragma once
// The RPC server: the HTTP front end of the RPC protocol (libevent's evhttp on the session's
// event thread) with its address whitelist, basic authentication and session-id hand-shake, the
// upload of .torrent files and the web client's files.
#include <stddef.h>

#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"

struct cx_session;

typedef struct cx_rpc_server cx_rpc_server;

// A server from the nine "rpc-" keys of settings; a missing key is logged and left empty.
cx_rpc_server* cx_rpcInit(struct cx_session* session, cx_benc* settings);
// Closes the server and sets *server to NULL.
void cx_rpcClose(cx_rpc_server** server);

void cx_rpcSetEnabled(cx_rpc_server* server, bool isEnabled);
bool cx_rpcIsEnabled(const cx_rpc_server* server);
// Ports outside 1 to 65535 are refused.
void cx_rpcSetPort(cx_rpc_server* server, int port);
int cx_rpcGetPort(const cx_rpc_server* server);
void cx_rpcSetUrl(cx_rpc_server* server, const char* url);
const char* cx_rpcGetUrl(const cx_rpc_server* server);
// Address patterns separated by spaces, commas or semicolons.
void cx_rpcSetWhitelist(cx_rpc_server* server, const char* whitelist);
const char* cx_rpcGetWhitelist(const cx_rpc_server* server);
void cx_rpcSetWhitelistEnabled(cx_rpc_server* server, bool isEnabled);
bool cx_rpcGetWhitelistEnabled(const cx_rpc_server* server);
void cx_rpcSetUsername(cx_rpc_server* server, const char* username);
const char* cx_rpcGetUsername(const cx_rpc_server* server);
// A value that begins with "{" is taken as already salted and hashed; any other is hashed.
void cx_rpcSetPassword(cx_rpc_server* server, const char* password);
// The stored salted hash, never the clear text.
const char* cx_rpcGetPassword(const cx_rpc_server* server);
void cx_rpcSetPasswordEnabled(cx_rpc_server* server, bool isEnabled);
bool cx_rpcIsPasswordEnabled(const cx_rpc_server* server);
// The IPv4 bind address as dotted text.
const char* cx_rpcGetBindAddress(const cx_rpc_server* server);

// One part of a multipart body.
typedef struct cx_mimepart {
    std::string headers;
    std::string body;
} cx_mimepart;

// The parts of an upload's body: the boundary is the text after "boundary=" of contentType
// (NULL or none: "arglebargle"); a stretch between two delimiters that holds "\r\n\r\n" is a
// part, its headers before that and its body after it.
std::vector<cx_mimepart> cx_rpcExtractParts(const char* contentType, const void* body, size_t len);
