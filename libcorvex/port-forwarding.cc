/*
 * Asks the home router to forward the session's peer port, trying UPnP and NAT-PMP side by side.
 * Each protocol is a state machine that advances when its pulse function runs; natPulse pulses
 * both and stores the results in cx_shared. Enabling starts a one-shot timer, and onTimer pulses,
 * then picks the next delay from the combined status. Disabling or closing pulses once more with
 * forwarding off, so removal requests can go out, then frees both machines and the timer; enabling
 * again starts from discovery. No locks are taken here, so calls belong on the event thread.
 */
#include "libcorvex/port-forwarding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
// Must come before natpmp.h, which declares strnatpmperr only when this is defined; logResult
// needs it.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <string.h>

#include <string>

#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

constexpr const char* kName = "Port Forwarding";
constexpr const char* kUpnpName = "Port Forwarding (UPnP)";
constexpr const char* kNatpmpName = "Port Forwarding (NAT-PMP)";
// Lifetime asked for in each NAT-PMP mapping request. The router may grant another value, and the
// renewal time is computed from the granted one.
constexpr int LIFETIME_SECS = 3600;
// Pause after a NAT-PMP request before the next may be sent. It also delays the first read of the
// public address reply, but not reads of mapping replies.
constexpr int COMMAND_WAIT_SECS = 8;
constexpr int kDiscoverMsec = 2000;
// A granted lifetime is taken up to a day: a router's reply cannot push the renewal past it.
constexpr uint32_t kMaxLifetimeSecs = 86400;

const char* stateText(int state) {
    switch (state) {
        case CX_PORT_UNMAPPED:
            return "Not forwarded";
        case CX_PORT_UNMAPPING:
            return "Stopping";
        case CX_PORT_MAPPING:
            return "Starting";
        case CX_PORT_MAPPED:
            return "Forwarded";
        default:
            return "???";
    }
}

}  // namespace

// ---- UPnP
// ----------------------------------------------------------------------------------------

typedef enum {
    CX_UPNP_IDLE = 0,
    CX_UPNP_ERR = 1,
    CX_UPNP_DISCOVER = 2,
    CX_UPNP_MAP = 3,
    CX_UPNP_UNMAP = 4
} cx_upnp_state;

// One router's UPnP state. port is the mapped port, or -1 when there is none; lanaddr fits a
// dotted IPv4 address, at most 15 characters and the terminator. isMapped is kept apart from state
// because IDLE covers both mapped and unmapped.
struct cx_upnp {
    bool hasDiscovered = false;
    UPNPUrls urls{};
    IGDdatas data{};
    int port = -1;
    char lanaddr[16] = {};
    unsigned int isMapped = 0;
    cx_upnp_state state = CX_UPNP_DISCOVER;
};

cx_upnp* cx_upnpInit() {
    return new cx_upnp;
}

void cx_upnpClose(cx_upnp* upnp) {
    // The URL strings belong to miniupnpc and are held only after a successful discovery; the
    // failure path in upnpDiscoverDevice has already released its own.
    if (upnp->hasDiscovered)
        FreeUPNPUrls(&upnp->urls);
    delete upnp;
}

namespace {

const char* serviceType(const cx_upnp* upnp) {
    return upnp->data.first.servicetype;
}

bool hasControlUrl(const cx_upnp* upnp) {
    return upnp->urls.controlURL != nullptr && upnp->urls.controlURL[0] != '\0';
}

// Searches the local network synchronously, so the calling pulse waits up to kDiscoverMsec for
// answers. It leaves DISCOVER either way: to IDLE with URLs and local address kept, or to ERR with
// the URLs cleared.
void upnpDiscoverDevice(cx_upnp* upnp) {
    int err = 0;
    UPNPDev* devlist = upnpDiscover(kDiscoverMsec, nullptr, nullptr, 0, 0, 2, &err);
    if (devlist == nullptr)
        cx_ndbg(kUpnpName, "upnpDiscover failed (errno %d - %s)", errno, cx_strerror(errno));
    // Cleared so that the failure message below does not show an errno left over from the search.
    errno = 0;
    char lanaddr[sizeof(upnp->lanaddr)] = {};
    const int found = devlist != nullptr ? UPNP_GetValidIGD(devlist, &upnp->urls, &upnp->data,
                                                            lanaddr, sizeof(lanaddr))
                                         : 0;
    lanaddr[sizeof(lanaddr) - 1] = '\0';
    // Only result 1, a connected gateway, is accepted, and only with a control URL, since each
    // later command is sent to that URL.
    if (found == 1 && hasControlUrl(upnp)) {
        memcpy(upnp->lanaddr, lanaddr, sizeof(lanaddr));
        cx_ninf(kUpnpName, "Found Internet Gateway Device \"%s\"", upnp->urls.controlURL);
        cx_ninf(kUpnpName, "Local Address is \"%s\"", upnp->lanaddr);
        upnp->state = CX_UPNP_IDLE;
        upnp->hasDiscovered = true;
    } else {
        // A device found but not taken still owns the URLs miniupnpc filled in.
        if (found != 0)
            FreeUPNPUrls(&upnp->urls);
        upnp->urls = UPNPUrls{};
        upnp->state = CX_UPNP_ERR;
        cx_ndbg(kUpnpName, "UPNP_GetValidIGD failed (errno %d - %s)", errno, cx_strerror(errno));
        cx_ndbg(kUpnpName, "If your router supports UPnP, please make sure UPnP is enabled!");
    }
    freeUPNPDevlist(devlist);
}

// Asks the router for its entry for the mapped port. The buffers only receive the answer and are
// dropped; success of the command is what counts. A failed query therefore reads the same as a
// missing entry.
bool upnpMappingExists(const cx_upnp* upnp, const char* proto) {
    const std::string port = std::to_string(upnp->port);
    char intClient[16] = {};
    char intPort[6] = {};
    char desc[80] = {};
    char enabled[4] = {};
    char duration[16] = {};
    return UPNP_GetSpecificPortMappingEntry(upnp->urls.controlURL, serviceType(upnp), port.c_str(),
                                            proto, nullptr, intClient, intPort, desc, enabled,
                                            duration) == UPNPCOMMAND_SUCCESS;
}

// Deletes both protocols even if only one was mapped, and ignores the results. The state is reset
// regardless, so the same pulse can go on to map a new port.
void upnpUnmap(cx_upnp* upnp) {
    const std::string port = std::to_string(upnp->port);
    for (const char* proto : {"TCP", "UDP"})
        UPNP_DeletePortMapping(upnp->urls.controlURL, serviceType(upnp), port.c_str(), proto,
                               nullptr);
    cx_ninf(kUpnpName, "Stopping port forwarding through \"%s\", service \"%s\"",
            upnp->urls.controlURL, serviceType(upnp));
    upnp->isMapped = 0;
    upnp->state = CX_UPNP_IDLE;
    upnp->port = -1;
}

bool upnpAdd(cx_upnp* upnp, int port, const char* proto) {
    const std::string text = std::to_string(port);
    const std::string desc = "Corvex at " + text;
    const int saved = errno;
    // External and internal port are the same number, forwarded to the local address found at
    // discovery. No lease time is given and no renewal time is kept; the periodic port check
    // notices a lost mapping instead.
    const int result =
        UPNP_AddPortMapping(upnp->urls.controlURL, serviceType(upnp), text.c_str(), text.c_str(),
                            upnp->lanaddr, desc.c_str(), proto, nullptr, nullptr);
    if (result != UPNPCOMMAND_SUCCESS)
        cx_ndbg(kUpnpName, "%s Port forwarding failed with error %d (errno %d - %s)", proto, result,
                errno, cx_strerror(errno));
    errno = saved;
    return result == UPNPCOMMAND_SUCCESS;
}

void upnpMap(cx_upnp* upnp, int port) {
    if (hasControlUrl(upnp)) {
        const bool tcp = upnpAdd(upnp, port, "TCP");
        const bool udp = upnpAdd(upnp, port, "UDP");
        // One accepted protocol is enough to count as mapped; only when both fail does the state
        // become ERR.
        upnp->isMapped = tcp || udp;
    }
    cx_ninf(kUpnpName, "Port forwarding through \"%s\", service \"%s\". (local address: %s:%d)",
            hasControlUrl(upnp) ? upnp->urls.controlURL : "", serviceType(upnp), upnp->lanaddr,
            port);
    if (upnp->isMapped) {
        cx_ninf(kUpnpName, "Port forwarding successful!");
        upnp->port = port;
        upnp->state = CX_UPNP_IDLE;
    } else {
        cx_ndbg(kUpnpName, "If your router supports UPnP, please make sure UPnP is enabled!");
        upnp->port = -1;
        upnp->state = CX_UPNP_ERR;
    }
}

}  // namespace

// The steps run in order and each may set up the next, so one call can do several. With port 6881
// mapped and 6882 passed in, IDLE becomes UNMAP, upnpUnmap returns it to IDLE, that becomes MAP,
// and upnpMap ends in IDLE with 6882 mapped. While disabled, an undiscovered machine sends
// nothing.
cx_port_forwarding cx_upnpPulse(cx_upnp* upnp, int port, bool isEnabled, bool doPortCheck) {
    if (isEnabled && upnp->state == CX_UPNP_DISCOVER)
        upnpDiscoverDevice(upnp);
    if (upnp->state == CX_UPNP_IDLE && upnp->isMapped && (!isEnabled || upnp->port != port))
        upnp->state = CX_UPNP_UNMAP;
    // Clearing isMapped while the state stays IDLE is what makes the mapping step below add the
    // entries again in this same pulse.
    if (isEnabled && upnp->isMapped && doPortCheck &&
        (!upnpMappingExists(upnp, "TCP") || !upnpMappingExists(upnp, "UDP"))) {
        cx_ninf(kUpnpName, "Port %d isn't forwarded", upnp->port);
        upnp->isMapped = 0;
    }
    if (upnp->state == CX_UPNP_UNMAP)
        upnpUnmap(upnp);
    if (upnp->state == CX_UPNP_IDLE && isEnabled && !upnp->isMapped)
        upnp->state = CX_UPNP_MAP;
    if (upnp->state == CX_UPNP_MAP)
        upnpMap(upnp, port);
    switch (upnp->state) {
        case CX_UPNP_IDLE:
            return upnp->isMapped ? CX_PORT_MAPPED : CX_PORT_UNMAPPED;
        case CX_UPNP_DISCOVER:
            return CX_PORT_UNMAPPED;
        case CX_UPNP_MAP:
            return CX_PORT_MAPPING;
        case CX_UPNP_UNMAP:
            return CX_PORT_UNMAPPING;
        default:
            return CX_PORT_ERROR;
    }
}

// ---- NAT-PMP
// -------------------------------------------------------------------------------------

typedef enum {
    CX_NATPMP_IDLE = 0,
    CX_NATPMP_ERR = 1,
    CX_NATPMP_DISCOVER = 2,
    CX_NATPMP_RECV_PUB = 3,
    CX_NATPMP_SEND_MAP = 4,
    CX_NATPMP_RECV_MAP = 5,
    CX_NATPMP_SEND_UNMAP = 6,
    CX_NATPMP_RECV_UNMAP = 7
} cx_natpmp_state;

// NAT-PMP state. The two ports describe the mapping held, not the one wanted, so a change of the
// wanted port can be noticed and the old one removed. command_time is the earliest moment for the
// next request, renew_time the moment to ask again.
struct cx_natpmp {
    bool has_discovered = false;
    bool is_mapped = false;
    cx_port public_port = 0;
    cx_port private_port = 0;
    time_t renew_time = 0;
    time_t command_time = 0;
    cx_natpmp_state state = CX_NATPMP_DISCOVER;
    natpmp_t natpmp{};
};

cx_natpmp* cx_natpmpInit() {
    auto* nat = new cx_natpmp;
    // Zero is a valid descriptor, so -1 marks the socket as not opened; otherwise cx_natpmpClose
    // would close descriptor 0 when discovery never ran.
    nat->natpmp.s = -1;
    return nat;
}

void cx_natpmpClose(cx_natpmp* nat) {
    if (nat->natpmp.s >= 0)
        closenatpmp(&nat->natpmp);
    delete nat;
}

// Makes the next request go out at the next pulse: a mapping must be removed when forwarding stops,
// whatever is left of the pause after the last request.
void cx_natpmpHurry(cx_natpmp* nat) {
    nat->command_time = 0;
}

namespace {

void logResult(const char* step, int result) {
    // No reply yet is the normal case while polling and is negative like the real errors, so it
    // must be left out before the failure branch.
    if (result == NATPMP_TRYAGAIN)
        return;
    if (result >= 0) {
        cx_ninf(kNatpmpName, "%s succeeded (%d)", step, result);
        return;
    }
    const int err = errno;
    cx_ndbg(kNatpmpName, "%s failed. Natpmp returned %d (%s); errno is %d (%s)", step, result,
            strnatpmperr(result), err, cx_strerror(err));
}

bool canSendCommand(const cx_natpmp* nat, time_t now) {
    return now >= nat->command_time;
}

void setCommandTime(cx_natpmp* nat, time_t now) {
    nat->command_time = now + COMMAND_WAIT_SECS;
}

// The next response of the given type, checked before use; NATPMP_TRYAGAIN while none is there.
int readResponse(cx_natpmp* nat, uint16_t type, natpmpresp_t* response) {
    *response = natpmpresp_t{};
    // Does not wait for a reply: TRYAGAIN tells the caller to keep its state and read again at the
    // next pulse.
    int result = readnatpmpresponseorretry(&nat->natpmp, response);
    logResult("readnatpmpresponseorretry", result);
    // A reply of another kind is no answer to what we asked.
    if (result >= 0 && response->type != type)
        result = NATPMP_ERR_UNSUPPORTEDOPCODE;
    return result;
}

void natpmpDiscover(cx_natpmp* nat, time_t now) {
    int result = initnatpmp(&nat->natpmp, 0, 0);
    logResult("initnatpmp", result);
    if (result >= 0) {
        result = sendpublicaddressrequest(&nat->natpmp);
        logResult("sendpublicaddressrequest", result);
    }
    nat->state = result < 0 ? CX_NATPMP_ERR : CX_NATPMP_RECV_PUB;
    nat->has_discovered = true;
    setCommandTime(nat, now);
}

// The address is only logged. The reply matters because it shows that a NAT-PMP router answers,
// which moves the machine on to mapping.
void natpmpReadPublic(cx_natpmp* nat) {
    natpmpresp_t response;
    const int result = readResponse(nat, NATPMP_RESPTYPE_PUBLICADDRESS, &response);
    if (result >= 0) {
        char addr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &response.pnu.publicaddress.addr, addr, sizeof(addr));
        cx_ninf(kNatpmpName, "Found public address \"%s\"", addr);
        nat->state = CX_NATPMP_IDLE;
    } else if (result != NATPMP_TRYAGAIN) {
        nat->state = CX_NATPMP_ERR;
    }
}

// Sends a mapping request for TCP and moves to next, the state that reads the answer. A lifetime
// of 0 asks the router to delete the mapping.
void natpmpSend(cx_natpmp* nat, time_t now, cx_port priv, cx_port pub, int lifetime,
                cx_natpmp_state next) {
    const int result = sendnewportmappingrequest(&nat->natpmp, NATPMP_PROTOCOL_TCP, priv, pub,
                                                 static_cast<uint32_t>(lifetime));
    logResult("sendnewportmappingrequest", result);
    nat->state = result < 0 ? CX_NATPMP_ERR : next;
    setCommandTime(nat, now);
}

void natpmpReadUnmap(cx_natpmp* nat) {
    natpmpresp_t response;
    const int result = readResponse(nat, NATPMP_RESPTYPE_TCPPORTMAPPING, &response);
    if (result >= 0) {
        const cx_port priv = response.pnu.newportmapping.privateport;
        cx_ninf(kNatpmpName, "no longer forwarding port %d", priv);
        // A reply about another private port leaves the state at RECV_UNMAP, so the next pulse
        // reads again.
        if (priv == nat->private_port) {
            nat->private_port = 0;
            nat->public_port = 0;
            nat->state = CX_NATPMP_IDLE;
            nat->is_mapped = false;
        }
    } else if (result != NATPMP_TRYAGAIN) {
        nat->state = CX_NATPMP_ERR;
    }
}

void natpmpReadMap(cx_natpmp* nat, time_t now, cx_port asked) {
    natpmpresp_t response;
    int result = readResponse(nat, NATPMP_RESPTYPE_TCPPORTMAPPING, &response);
    const auto& mapping = response.pnu.newportmapping;
    // A mapping of another port, of no public port or of no time is not the one we asked for.
    if (result >= 0 &&
        (mapping.privateport != asked || mapping.mappedpublicport == 0 || mapping.lifetime == 0))
        result = NATPMP_ERR_INVALIDARGS;
    if (result >= 0) {
        nat->state = CX_NATPMP_IDLE;
        nat->is_mapped = true;
        // Renewal is due at half the granted time: 3600 seconds gives now + 1800, while 200000 is
        // first cut to 86400 and gives now + 43200.
        nat->renew_time = now + std::min(mapping.lifetime, kMaxLifetimeSecs) / 2;
        nat->private_port = mapping.privateport;
        nat->public_port = mapping.mappedpublicport;
        cx_ninf(kNatpmpName, "Port %d forwarded successfully", nat->private_port);
    } else if (result != NATPMP_TRYAGAIN) {
        nat->state = CX_NATPMP_ERR;
    }
}

}  // namespace

// As in cx_upnpPulse, the steps fall through in order, but replies arrive later, so an exchange
// usually spans several pulses. *public_port is written only when the call ends in IDLE; callers
// must initialize it.
cx_port_forwarding cx_natpmpPulse(cx_natpmp* nat, cx_port private_port, bool isEnabled,
                                  cx_port* public_port) {
    const time_t now = time(nullptr);
    if (isEnabled && nat->state == CX_NATPMP_DISCOVER)
        natpmpDiscover(nat, now);
    if (nat->state == CX_NATPMP_RECV_PUB && canSendCommand(nat, now))
        natpmpReadPublic(nat);
    // ERR is included because a failed renewal leaves is_mapped set, and that mapping must still
    // be removed when forwarding stops or the port changes.
    if ((nat->state == CX_NATPMP_IDLE || nat->state == CX_NATPMP_ERR) && nat->is_mapped &&
        (!isEnabled || nat->private_port != private_port))
        nat->state = CX_NATPMP_SEND_UNMAP;
    if (nat->state == CX_NATPMP_SEND_UNMAP && canSendCommand(nat, now))
        natpmpSend(nat, now, nat->private_port, nat->public_port, 0, CX_NATPMP_RECV_UNMAP);
    if (nat->state == CX_NATPMP_RECV_UNMAP)
        natpmpReadUnmap(nat);
    // Reached for a first mapping, for a new one after an unmap, and for a renewal. A renewal
    // keeps is_mapped set while its request is under way.
    if (nat->state == CX_NATPMP_IDLE && ((isEnabled && !nat->is_mapped && nat->has_discovered) ||
                                         (nat->is_mapped && now >= nat->renew_time)))
        nat->state = CX_NATPMP_SEND_MAP;
    if (nat->state == CX_NATPMP_SEND_MAP && canSendCommand(nat, now))
        natpmpSend(nat, now, private_port, private_port, LIFETIME_SECS, CX_NATPMP_RECV_MAP);
    if (nat->state == CX_NATPMP_RECV_MAP)
        natpmpReadMap(nat, now, private_port);
    switch (nat->state) {
        case CX_NATPMP_IDLE:
            *public_port = nat->public_port;
            return nat->is_mapped ? CX_PORT_MAPPED : CX_PORT_UNMAPPED;
        case CX_NATPMP_DISCOVER:
            return CX_PORT_UNMAPPED;
        case CX_NATPMP_RECV_PUB:
        case CX_NATPMP_SEND_MAP:
        case CX_NATPMP_RECV_MAP:
            return CX_PORT_MAPPING;
        case CX_NATPMP_SEND_UNMAP:
        case CX_NATPMP_RECV_UNMAP:
            return CX_PORT_UNMAPPING;
        default:
            return CX_PORT_ERROR;
    }
}

// ---- the controller
// ------------------------------------------------------------------------------

struct cx_shared {
    bool isEnabled = false;
    bool isShuttingDown = false;
    bool doPortCheck = false;
    cx_port_forwarding natpmpStatus = CX_PORT_UNMAPPED;
    cx_port_forwarding upnpStatus = CX_PORT_UNMAPPED;
    cx_upnp* upnp = nullptr;
    cx_natpmp* natpmp = nullptr;
    cx_session* session = nullptr;
    event* timer = nullptr;
};

namespace {

void natPulse(cx_shared* s, bool doPortCheck) {
    if (s->upnp == nullptr)
        s->upnp = cx_upnpInit();
    if (s->natpmp == nullptr)
        s->natpmp = cx_natpmpInit();
    const cx_port_forwarding old = cx_sharedTraversalStatus(s);
    const bool enabled = s->isEnabled && !s->isShuttingDown;
    cx_session* session = s->session;
    cx_port publicPort = 0;
    s->natpmpStatus = cx_natpmpPulse(s->natpmp, session->private_peer_port, enabled, &publicPort);
    // The session's public port is replaced only by a port the router has confirmed; otherwise its
    // previous value stays.
    if (s->natpmpStatus == CX_PORT_MAPPED && publicPort != 0)
        session->public_peer_port = publicPort;
    s->upnpStatus = cx_upnpPulse(s->upnp, session->private_peer_port, enabled, doPortCheck);
    const cx_port_forwarding now = cx_sharedTraversalStatus(s);
    if (now != old)
        cx_ninf(kName, "State changed from \"%s\" to \"%s\"", stateText(old), stateText(now));
}

// Rearms the one-shot timer. While work is pending it polls about three times a second; once
// mapped it waits 1200 seconds and requests a port check. With a 3600-second lifetime, renewal
// falls due at 1800, so the pulse near 2400 performs it before expiry.
void setEvtimer(cx_shared* s) {
    switch (cx_sharedTraversalStatus(s)) {
        case CX_PORT_ERROR:
            cx_timerAdd(s->timer, 60, 0);
            break;
        case CX_PORT_MAPPED:
            s->doPortCheck = true;
            cx_timerAdd(s->timer, 1200, 0);
            break;
        default:
            cx_timerAddMsec(s->timer, 333);
            break;
    }
}

void onTimer(evutil_socket_t /*fd*/, short /*what*/, void* vshared) {
    auto* s = static_cast<cx_shared*>(vshared);
    const bool check = s->doPortCheck;
    // Cleared before the pulse so each request gives one check; setEvtimer sets it again if the
    // status is still mapped.
    s->doPortCheck = false;
    natPulse(s, check);
    setEvtimer(s);
}

void startTimer(cx_shared* s) {
    if (s->timer == nullptr)
        s->timer = evtimer_new(s->session->event_base, onTimer, s);
    if (s->timer != nullptr)
        cx_timerAddMsec(s->timer, 333);
}

// Callers must first clear isEnabled or set isShuttingDown, or the pulse would map instead of
// unmap. That pulse also creates any missing machine, so both close calls get a valid pointer. It
// reads for the removal reply once and does not wait for it.
void stopForwarding(cx_shared* s) {
    cx_ninf(kName, "Stopped");
    if (s->natpmp != nullptr)
        cx_natpmpHurry(s->natpmp);
    natPulse(s, false);
    cx_natpmpClose(s->natpmp);
    s->natpmp = nullptr;
    s->natpmpStatus = CX_PORT_UNMAPPED;
    cx_upnpClose(s->upnp);
    s->upnp = nullptr;
    s->upnpStatus = CX_PORT_UNMAPPED;
    cx_eventFreeAndClear(&s->timer);
}

}  // namespace

cx_shared* cx_sharedInit(cx_session* session) {
    auto* s = new cx_shared;
    s->session = session;
    return s;
}

void cx_sharedClose(cx_session* session) {
    cx_shared* s = session->shared;
    if (s == nullptr)
        return;
    s->isShuttingDown = true;
    // A controller that was never enabled has none of these, so closing it skips the pulse
    // altogether.
    if (s->upnp != nullptr || s->natpmp != nullptr || s->timer != nullptr)
        stopForwarding(s);
    session->shared = nullptr;
    delete s;
}

void cx_sharedTraversalEnable(cx_shared* s, bool enabled) {
    if (enabled == s->isEnabled)
        return;
    s->isEnabled = enabled;
    if (enabled)
        startTimer(s);
    else
        stopForwarding(s);
}

bool cx_sharedTraversalIsEnabled(const cx_shared* s) {
    return s->isEnabled;
}

cx_port_forwarding cx_sharedTraversalStatus(const cx_shared* s) {
    // Relies on the enum's order, from ERROR at 0 to MAPPED at 4. NAT-PMP in error with UPnP
    // mapped gives MAPPED; ERROR is reported only when both have failed.
    return s->natpmpStatus > s->upnpStatus ? s->natpmpStatus : s->upnpStatus;
}

// While disabled nothing needs doing, since each pulse reads the port from the session. Otherwise
// it pulses at once and replaces the pending wait, possibly 1200 seconds, with a short one so that
// the NAT-PMP exchange can continue.
void cx_sharedPortChanged(cx_session* session) {
    cx_shared* s = session->shared;
    if (s == nullptr || !s->isEnabled)
        return;
    if (s->timer != nullptr)
        event_del(s->timer);
    natPulse(s, false);
    startTimer(s);
}
