#pragma once
// The RPC client's transport: one request dictionary sent as an HTTP/1.1 POST on a plain
// socket to the torrent daemon on the loopback interface (no HTTP library: loading one and its
// dependencies cost a web request more than the exchange itself), gzip asked for only from a
// daemon off the loopback interface but decoded whenever a reply comes gzipped, the body read
// into one buffer of its announced size, with the fixed credentials (Basic, from the first request
// on) and the session id the daemon announced last; a 409 answer (stale id) sends the request again
// with the new id. The id is kept in a file for the next process, so a process usually needs one
// round trip.
#include <stddef.h>

struct cx_benc;

// The most times a request is sent again after 409 answers; then the result is 1.
#define CX_RPC_MAX_RESENDS 3
// The longest session id taken from the daemon; a longer one is ignored.
#define CX_RPC_MAX_SESSION_ID 256
// The largest reply body taken (after decompression); a larger one fails the transfer.
#define CX_RPC_MAX_REPLY_BYTES (64L * 1024 * 1024)
// The last session id, handed from one process to the next (mode 0600, replaced atomically).
#define CX_RPC_SESSION_FILE "/usr/local/Vantorium/pelloran/tmp/rpc-session-id"

#ifdef __cplusplus
extern "C" {
#endif

// The session id the daemon announced last (NULL until one arrives or is read from the saved
// file at the first request).
extern char* g_pszSessionId;

// Sends *request (which the call takes over: it is freed and *request is NULL on return).
// 0 the daemon answered 200 and the reply converted; the conversion's nonzero result (-1, -75,
// -239); 1 the transfer failed, the daemon answered another status, or it kept answering 409.
// After a 1, g_ptResponse is an empty dictionary.
int Cx_Rpc_Submit(struct cx_benc** request);

// The same in two halves, so that a process can have several requests answered at once (each on
// a connection of its own): Cx_Rpc_Send sends *request (taken over as above) and leaves its
// reply unread; Cx_Rpc_Finish reads that reply, sends the request again after 409 answers and
// converts the reply, with Cx_Rpc_Submit's results, and frees the exchange.
// Cx_Rpc_Found_No_Daemon: 1 when the send found no daemon to connect to (nothing was sent, so
// the request may go again once it runs). Cx_Rpc_Drop frees an exchange whose reply is not
// wanted. A NULL exchange (for a NULL request) finishes with 1.
struct cx_rpc_exchange;
struct cx_rpc_exchange* Cx_Rpc_Send(struct cx_benc** request);
int Cx_Rpc_Found_No_Daemon(const struct cx_rpc_exchange* exchange);
int Cx_Rpc_Finish(struct cx_rpc_exchange* exchange);
void Cx_Rpc_Drop(struct cx_rpc_exchange* exchange);

// 1 when the last Cx_Rpc_Submit (or Cx_Rpc_Finish) ended without a connection to the daemon
// (refused or not made in time): that try sent nothing, and those before it were answered 409 (not
// carried out), so the request may be sent again once the daemon runs; 0 otherwise.
int Cx_Rpc_Daemon_Unreached(void);

// For a process that lives for one request and whose heap keeps freed memory (mallopt
// M_MMAP_THRESHOLD and M_TRIM_THRESHOLD raised): a large reply's heap memory (its body and the
// trees made of it) is faulted in at once before the body is read, which on some machines costs
// a small part of faulting it in page by page; for a torrent-get, some of it already while the
// reply is awaited. From the first such reply on, the heap's allocations start at a huge page's
// boundary, in memory marked for huge pages (a block below the boundary is kept for the
// process's life). Off by default: in a process whose heap hands large blocks back to the
// kernel it would only cost time.
void Cx_Rpc_Prefault_Replies(int on);

// The reply body's sink (a libcurl-style write callback): appends the bytes to the evbuffer;
// 0 (abort) past the size cap.
size_t Cx_Write_Func(void* data, size_t size, size_t count, void* buffer);
// Every header line of a reply goes through here (a libcurl-style header callback): takes the
// session id from "X-Corvex-Session-Id: " lines (exact spelling). Never aborts a transfer.
size_t Cx_Parse_Response_Header(char* line, size_t size, size_t count, void* user);

#ifdef __cplusplus
}
#endif
