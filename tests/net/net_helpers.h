#pragma once
// Small helpers the address and socket tests share.
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "libcorvex/net.h"

// The address of a literal; a test failure when it does not parse.
cx_address addressOf(const char* text);
// The host-order port a bound socket got.
uint16_t boundPort(int fd);

// A descriptor closed at the end of its scope.
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() {
        if (fd >= 0)
            close(fd);
    }
};

// While it lives, the namespace's ephemeral port range (IPv4 and IPv6 alike) is the one port
// given, so that every outgoing socket gets that port; the old range comes back at the end.
class OnlyEphemeralPort {
public:
    explicit OnlyEphemeralPort(int port);
    ~OnlyEphemeralPort();
    // Whether the range could be set.
    bool written() const { return written_; }

private:
    std::string old_;
    bool written_ = false;
};

// Whether a TCP socket of this namespace is in TIME_WAIT on the local port.
bool inTimeWait(int port);
