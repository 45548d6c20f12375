#pragma once
// Port forwarding of the peer port on the home router by UPnP and NAT-PMP, pulsed from one
// timer. For now no router is asked: the state stays "unmapped".
struct cx_session;

typedef enum {
    CX_PORT_ERROR = 0,
    CX_PORT_UNMAPPED = 1,
    CX_PORT_UNMAPPING = 2,
    CX_PORT_MAPPING = 3,
    CX_PORT_MAPPED = 4
} cx_port_forwarding;

typedef struct cx_shared cx_shared;

// A controller, disabled, both states unmapped.
cx_shared* cx_sharedInit(struct cx_session* session);
// Stops forwarding, clears the session's pointer and frees the controller.
void cx_sharedClose(struct cx_session* session);
void cx_sharedTraversalEnable(cx_shared* shared, bool enabled);
bool cx_sharedTraversalIsEnabled(const cx_shared* shared);
// The larger of the UPnP and NAT-PMP states.
cx_port_forwarding cx_sharedTraversalStatus(const cx_shared* shared);
// The peer port changed: the old mapping goes, the new one is made.
void cx_sharedPortChanged(struct cx_session* session);
