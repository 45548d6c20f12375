#pragma once
// uTP: BitTorrent peer connections over UDP with delay-based congestion control. The layer owns
// no descriptor: datagrams come in through UTP_IsIncomingUTP and leave through the sender given
// at socket creation. All state lives in a context (one per session); a context and its
// sockets are used from one thread only. Sockets are freed by the timeout pass once closed, or
// all at once when their context is freed.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct UTPSocket;
struct UTPContext;
typedef unsigned char byte;

enum { UTP_STATE_CONNECT = 1, UTP_STATE_WRITABLE = 2, UTP_STATE_EOF = 3, UTP_STATE_DESTROYING = 4 };

// Kinds of bytes reported to on_overhead.
typedef enum {
    payload_bandwidth = 0,
    connect_overhead = 1,
    close_overhead = 2,
    ack_overhead = 3,
    header_overhead = 4,
    retransmit_overhead = 5
} bandwidth_type_t;

enum { SO_UTPVERSION = 99 };

typedef void UTPOnReadProc(void* userdata, const byte* bytes, size_t count);
typedef void UTPOnWriteProc(void* userdata, byte* bytes, size_t count);
typedef size_t UTPGetRBSize(void* userdata);
typedef void UTPOnStateChangeProc(void* userdata, int state);
typedef void UTPOnErrorProc(void* userdata, int errcode);
typedef void UTPOnOverheadProc(void* userdata, bool send, size_t count, int type);

typedef struct UTPFunctionTable {
    UTPOnReadProc* on_read;
    UTPOnWriteProc* on_write;
    UTPGetRBSize* get_rb_size;
    UTPOnStateChangeProc* on_state;
    UTPOnErrorProc* on_error;
    UTPOnOverheadProc* on_overhead;
} UTPFunctionTable;

typedef void SendToProc(void* userdata, const byte* buf, size_t len, const struct sockaddr* to,
                        socklen_t tolen);
typedef void UTPGotIncomingConnection(void* userdata, struct UTPSocket* s);

// Datagrams received and sent, by length: <24, 24..373, 374..723, 724..1400, >1400 bytes.
typedef struct UTPGlobalStats {
    uint32_t _nraw_recv[5];
    uint32_t _nraw_send[5];
} UTPGlobalStats;

// ---- context -----------------------------------------------------------------------------------

struct UTPContext* UTP_ContextNew(void);
// Frees every socket of the context; one still owned by the application is told
// UTP_STATE_DESTROYING first, after which the application must forget it.
void UTP_ContextFree(struct UTPContext* ctx);
// The clock the context reads, in microseconds (default: UTP_GetMicroseconds). Tests drive a
// context with a virtual clock.
typedef uint64_t UTPClockProc(void* arg);
void UTP_SetClock(struct UTPContext* ctx, UTPClockProc* clock, void* arg);
// Connection ids and first sequence numbers come from here (default: the library's strong
// random source).
typedef void UTPRandomProc(void* buf, size_t len);
void UTP_SetRandom(struct UTPContext* ctx, UTPRandomProc* random);
size_t UTP_SocketCount(const struct UTPContext* ctx);

// ---- sockets -----------------------------------------------------------------------------------

struct UTPSocket* UTP_Create(struct UTPContext* ctx, SendToProc* send_to_proc,
                             void* send_to_userdata, const struct sockaddr* addr,
                             socklen_t addrlen);
void UTP_SetCallbacks(struct UTPSocket* s, UTPFunctionTable* funcs, void* userdata);
bool UTP_SetSockopt(struct UTPSocket* s, int opt, int val);
void UTP_Connect(struct UTPSocket* s);
// One received datagram; false only when it cannot be uTP.
bool UTP_IsIncomingUTP(struct UTPContext* ctx, UTPGotIncomingConnection* incoming_proc,
                       SendToProc* send_to_proc, void* send_to_userdata, const byte* buffer,
                       size_t len, const struct sockaddr* to, socklen_t tolen);
bool UTP_HandleICMP(struct UTPContext* ctx, const byte* buffer, size_t len,
                    const struct sockaddr* to, socklen_t tolen);
// Queues up to bytes of the application's data (pulled through on_write); false when the
// window filled first (UTP_STATE_WRITABLE follows once there is room).
bool UTP_Write(struct UTPSocket* s, size_t bytes);
void UTP_RBDrained(struct UTPSocket* s);
// The periodic pass: call every 25 to 75 ms.
void UTP_CheckTimeouts(struct UTPContext* ctx);
void UTP_Close(struct UTPSocket* s);
void UTP_GetPeerName(struct UTPSocket* s, struct sockaddr* addr, socklen_t* addrlen);
void UTP_GetDelays(struct UTPSocket* s, int32_t* ours, uint32_t* theirs, uint32_t* age);
size_t UTP_GetPacketSize(struct UTPSocket* s);
void UTP_GetGlobalStats(struct UTPContext* ctx, UTPGlobalStats* stats);

// A socket's state for diagnostics: connection state (0 idle, 1 connecting, 2 connected,
// 3 connected with a full window, 4 got FIN, 5 closing, 6 FIN sent, 7 reset, 8 destroyed),
// estimates in ms, windows in bytes.
typedef struct UTPSocketInfo {
    int state;
    uint32_t rtt, rtt_var, rto, retransmit_timeout;
    size_t max_window, cur_window, max_window_user;
    uint16_t seq_nr, ack_nr, cur_window_packets, reorder_count;
    uint32_t conn_id_recv, conn_id_send;
    int duplicate_ack;
} UTPSocketInfo;
void UTP_GetSocketInfo(struct UTPSocket* s, UTPSocketInfo* info);

// ---- platform ----------------------------------------------------------------------------------

uint64_t UTP_GetMicroseconds(void);
uint32_t UTP_GetMilliseconds(void);
uint16_t UTP_GetUDPMTU(const struct sockaddr* remote, socklen_t len);
uint16_t UTP_GetUDPOverhead(const struct sockaddr* remote, socklen_t len);
