/*
 * Ties the uTP library to the session: it feeds received datagrams in, sends the library's
 * datagrams out and hands accepted connections to the peer manager. cx_utpPacket and
 * cx_utpOpenSocket both get the context through contextOf, which makes it and its timer on first
 * need. The timer fires once and is armed again after each timeout check. cx_utpClose sets
 * utp_closed, after which no new context is made.
 */
#include "libcorvex/cx-utp.h"

#include <event2/event.h>
#include <unistd.h>

#include "libcorvex/crypto.h"
#include "libcorvex/cx-udp.h"
#include "libcorvex/libutp/utp.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

constexpr const char* kName = "UTP";
constexpr int kIntervalUs = 50000;

// Microseconds: with uTP on, the delay is 25000 plus a random part drawn from 50000; with it off,
// 2 seconds plus a random part. The timer keeps running when uTP is off, so sockets that still
// exist get their timeouts.
void resetTimer(cx_session* session) {
    if (session->utp_timer == nullptr)
        return;
    if (session->isUTPEnabled)
        cx_timerAdd(session->utp_timer, 0, kIntervalUs / 2 + cx_cryptoWeakRandInt(kIntervalUs));
    else
        cx_timerAdd(session->utp_timer, 2, cx_cryptoWeakRandInt(1000000));
}

void timerCallback(evutil_socket_t, short, void* vsession) {
    auto* session = static_cast<cx_session*>(vsession);
    UTP_CheckTimeouts(session->utp);
    resetTimer(session);
}

// The session's context with its timer, made on first use; NULL once closed or on failure.
UTPContext* contextOf(cx_session* session) {
    if (session->utp != nullptr || session->utp_closed)
        return session->utp;
    // The timer comes first, so a failure leaves the session unchanged and the next call tries
    // again.
    event* timer = evtimer_new(session->event_base, timerCallback, session);
    if (timer == nullptr)
        return nullptr;
    session->utp_timer = timer;
    session->utp = UTP_ContextNew();
    resetTimer(session);
    return session->utp;
}

// Each path must either close s or pass it on to the peer manager.
void incoming(void* closure, UTPSocket* s) {
    auto* session = static_cast<cx_session*>(closure);
    if (!cx_sessionIsUTPEnabled(session)) {
        UTP_Close(s);
        return;
    }
    sockaddr_storage from{};
    socklen_t fromlen = sizeof(from);
    UTP_GetPeerName(s, reinterpret_cast<sockaddr*>(&from), &fromlen);
    cx_address addr;
    cx_port port = 0;
    if (!cx_address_from_sockaddr_storage(&addr, &port, &from)) {
        cx_nerr(kName, "Unknown socket family");
        UTP_Close(s);
        return;
    }
    cx_peerMgrAddIncoming(session->peerMgr, &addr, port, -1, s);
}

}  // namespace

int cx_utpPacket(const unsigned char* buf, size_t buflen, const sockaddr* from, int fromlen,
                 cx_session* session) {
    UTPContext* ctx = contextOf(session);
    // No context means either a closed session, answered as no uTP datagram, or a timer that could
    // not be made.
    if (ctx == nullptr)
        return session->utp_closed ? 0 : -1;
    return UTP_IsIncomingUTP(ctx, incoming, cx_utpSendTo, session, buf, buflen, from,
                             static_cast<socklen_t>(fromlen))
               ? 1
               : 0;
}

void cx_utpSendTo(void* closure, const unsigned char* buf, size_t buflen, const sockaddr* to,
                  socklen_t tolen) {
    auto* session = static_cast<cx_session*>(closure);
    int fd = -1;
    if (to->sa_family == AF_INET)
        fd = session->udp_socket;
    else if (to->sa_family == AF_INET6)
        fd = session->udp6_socket;
    // A failed send is ignored, as is a missing socket: to uTP it is a lost packet, which it
    // resends.
    if (fd >= 0)
        (void)cx_udpSendTo(fd, buf, buflen, 0, to, tolen);
}

bool cx_utpHandleICMP(cx_session* session, const unsigned char* buf, size_t buflen,
                      const sockaddr* to, socklen_t tolen) {
    // Makes no context: without one there is no connection the error could concern.
    return session->utp != nullptr && UTP_HandleICMP(session->utp, buf, buflen, to, tolen);
}

UTPSocket* cx_utpOpenSocket(cx_session* session, const sockaddr* to, socklen_t tolen) {
    UTPContext* ctx = contextOf(session);
    if (ctx == nullptr)
        return nullptr;
    return UTP_Create(ctx, cx_utpSendTo, session, to, tolen);
}

void cx_utpClose(cx_session* session) {
    session->utp_closed = true;
    // The timer goes before the context, since its callback uses session->utp.
    if (session->utp_timer != nullptr) {
        event_free(session->utp_timer);
        session->utp_timer = nullptr;
    }
    UTP_ContextFree(session->utp);
    session->utp = nullptr;
}
