#pragma once
// Port forwarding of the peer port on the home router by UPnP (TCP and UDP) and NAT-PMP (TCP),
// both state machines pulsed from one timer on the event thread. Switching off, a port change
// and the session's close remove the mappings made.
#include "libcorvex/net.h"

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

// The two state machines, for the controller and tests.
typedef struct cx_upnp cx_upnp;
typedef struct cx_natpmp cx_natpmp;
cx_upnp* cx_upnpInit(void);
void cx_upnpClose(cx_upnp* upnp);
// One step for the peer port (host order): discover, map, check, unmap as enabled says.
cx_port_forwarding cx_upnpPulse(cx_upnp* upnp, int port, bool isEnabled, bool doPortCheck);
cx_natpmp* cx_natpmpInit(void);
void cx_natpmpClose(cx_natpmp* natpmp);
// One step for the private port (host order); when mapped, *public_port is the router's.
cx_port_forwarding cx_natpmpPulse(cx_natpmp* natpmp, cx_port private_port, bool isEnabled,
                                  cx_port* public_port);
// The next request goes out at the next pulse, without the pause after the last one.
void cx_natpmpHurry(cx_natpmp* natpmp);
