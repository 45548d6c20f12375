#pragma once
// Small helpers the address and socket tests share.
#include <stdint.h>

#include "libcorvex/net.h"

// The address of a literal; a test failure when it does not parse.
cx_address addressOf(const char* text);
// The host-order port a bound socket got.
uint16_t boundPort(int fd);
