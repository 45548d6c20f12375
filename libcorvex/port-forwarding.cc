#include "libcorvex/port-forwarding.h"

#include "libcorvex/log.h"
#include "libcorvex/session.h"

struct cx_shared {
    bool isEnabled;
    bool isShuttingDown;
    cx_port_forwarding natpmpStatus;
    cx_port_forwarding upnpStatus;
    cx_session* session;
};

cx_shared* cx_sharedInit(cx_session* session) {
    return new cx_shared{false, false, CX_PORT_UNMAPPED, CX_PORT_UNMAPPED, session};
}

void cx_sharedClose(cx_session* session) {
    cx_shared* shared = session->shared;
    if (shared == nullptr)
        return;
    shared->isShuttingDown = true;
    session->shared = nullptr;
    delete shared;
}

void cx_sharedTraversalEnable(cx_shared* shared, bool enabled) {
    if (shared->isEnabled && !enabled)
        cx_ninf("Port Forwarding", "Stopped");
    shared->isEnabled = enabled;
}

bool cx_sharedTraversalIsEnabled(const cx_shared* shared) {
    return shared->isEnabled;
}

cx_port_forwarding cx_sharedTraversalStatus(const cx_shared* shared) {
    return shared->natpmpStatus > shared->upnpStatus ? shared->natpmpStatus : shared->upnpStatus;
}

void cx_sharedPortChanged(cx_session* /*session*/) {}
