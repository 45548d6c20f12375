#include "libcorvex/peer-mgr.h"

#include <event2/event.h>

#include "libcorvex/handshake.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-io.h"
#include "libcorvex/ptrarray.h"
#include "libcorvex/session.h"

namespace {

constexpr int kBandwidthPeriodMsec = 500;

}  // namespace

struct cx_peerMgr {
    cx_session* session;
    cx_ptrArray incomingHandshakes;  // sorted by the peer's address
    event* bandwidthTimer;
};

namespace {

int handshakeCompareToAddr(const void* va, const void* vb) {
    const cx_handshake* a = static_cast<const cx_handshake*>(va);
    return cx_address_compare(cx_handshakeGetAddr(a, nullptr), static_cast<const cx_address*>(vb));
}

int handshakeCompare(const void* a, const void* b) {
    return handshakeCompareToAddr(
        a, cx_handshakeGetAddr(static_cast<const cx_handshake*>(b), nullptr));
}

cx_handshake* getExistingHandshake(cx_ptrArray* handshakes, const cx_address* addr) {
    if (cx_ptrArrayEmpty(handshakes))
        return nullptr;
    bool exact = false;
    const int pos = cx_ptrArrayLowerBound(handshakes, addr, handshakeCompareToAddr, &exact);
    return exact ? static_cast<cx_handshake*>(cx_ptrArrayNth(handshakes, pos)) : nullptr;
}

// No torrent takes peers yet: the handshake's end closes the connection.
bool myHandshakeDoneCB(cx_handshake* handshake, cx_peerIo* io, bool /*readAnythingFromPeer*/,
                       bool isConnected, const uint8_t* /*peer_id*/, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_ptrArrayRemoveSorted(&manager->incomingHandshakes, handshake, handshakeCompare);
    cx_deep("peer-mgr", "handshake with %s ended (%s); no torrent takes peers yet",
            cx_peerIoGetAddrStr(io), isConnected ? "connected" : "failed");
    return false;
}

// Lets every connection read and write its share; re-arms itself.
void bandwidthPulse(evutil_socket_t, short, void* vmanager) {
    cx_peerMgr* manager = static_cast<cx_peerMgr*>(vmanager);
    cx_session* session = manager->session;
    cx_sessionLock(session);
    cx_bandwidthAllocate(&session->bandwidth, CX_UP, kBandwidthPeriodMsec);
    cx_bandwidthAllocate(&session->bandwidth, CX_DOWN, kBandwidthPeriodMsec);
    const timeval period = {0, kBandwidthPeriodMsec * 1000};
    evtimer_add(manager->bandwidthTimer, &period);
    cx_sessionUnlock(session);
}

}  // namespace

cx_peerMgr* cx_peerMgrNew(cx_session* session) {
    cx_peerMgr* manager = new cx_peerMgr{session, CX_PTR_ARRAY_INIT, nullptr};
    manager->bandwidthTimer = evtimer_new(session->event_base, bandwidthPulse, manager);
    const timeval period = {0, kBandwidthPeriodMsec * 1000};
    evtimer_add(manager->bandwidthTimer, &period);
    return manager;
}

void cx_peerMgrFree(cx_peerMgr* manager) {
    cx_sessionLock(manager->session);
    event_free(manager->bandwidthTimer);
    // Each abort takes its handshake out of the array.
    while (!cx_ptrArrayEmpty(&manager->incomingHandshakes))
        cx_handshakeAbort(
            static_cast<cx_handshake*>(cx_ptrArrayBack(&manager->incomingHandshakes)));
    cx_ptrArrayDestruct(&manager->incomingHandshakes, nullptr);
    cx_sessionUnlock(manager->session);
    delete manager;
}

void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port port, int socket,
                           UTPSocket* utp_socket) {
    cx_session* session = manager->session;
    cx_sessionLock(session);
    if (cx_sessionIsAddressBlocked(session, addr)) {
        cx_ndbg("peer-mgr", "Banned IP address \"%s\" tried to connect to us",
                cx_address_to_string(addr));
        if (socket >= 0)
            cx_netClose(session, socket);
    } else if (getExistingHandshake(&manager->incomingHandshakes, addr) != nullptr) {
        if (socket >= 0)
            cx_netClose(session, socket);
    } else {
        cx_peerIo* io =
            cx_peerIoNewIncoming(session, &session->bandwidth, addr, port, socket, utp_socket);
        if (io != nullptr) {
            cx_handshake* handshake =
                cx_handshakeNew(io, session->encryptionMode, myHandshakeDoneCB, manager);
            cx_peerIoUnref(io);  // the handshake holds its own
            cx_ptrArrayInsertSorted(&manager->incomingHandshakes, handshake, handshakeCompare);
        }
    }
    cx_sessionUnlock(session);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* /*manager*/) {}

bool cx_peerMgrPeerIsSeed(const cx_torrent* /*tor*/, const cx_address* /*addr*/) {
    return false;
}

void cx_peerMgrSetUtpFailed(cx_torrent* /*tor*/, const cx_address* /*addr*/, bool /*failed*/) {}
