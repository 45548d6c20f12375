#include "libcorvex/peer-mgr.h"

#include "libcorvex/log.h"
#include "libcorvex/session.h"

struct cx_peerMgr {
    cx_session* session;
};

cx_peerMgr* cx_peerMgrNew(cx_session* session) {
    return new cx_peerMgr{session};
}

void cx_peerMgrFree(cx_peerMgr* manager) {
    delete manager;
}

void cx_peerMgrAddIncoming(cx_peerMgr* manager, const cx_address* addr, cx_port /*port*/,
                           int socket, UTPSocket* /*utp_socket*/) {
    // No torrent can take a peer yet, so the connection ends here.
    cx_ndbg("peer-mgr", "Closing incoming connection from %s: no torrent to serve",
            cx_address_to_string(addr));
    if (socket >= 0)
        cx_netClose(manager->session, socket);
}

void cx_peerMgrOnBlocklistChanged(cx_peerMgr* /*manager*/) {}
