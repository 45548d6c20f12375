#pragma once
// libz, libpcre2, libevent and libm opened on first use. taskcgi inflates only a gzipped reply
// of the torrent daemon (which on the loopback interface never sends one), matches regular
// expressions only in some actions, and names a few libevent buffer and event functions and
// libm's rounding-mode pair that no web request calls: this module defines, hidden inside
// taskcgi, those functions and forwards each to the real library, opened (RTLD_LOCAL) the first
// time any of its functions is called. A library that cannot be opened ends the process with status
// 127 and a message on standard error, as the dynamic loader would have done at start-up.
//
// Include the libraries' own headers to call them: the interface is theirs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <event2/buffer.h>
#include <event2/event.h>
#include <fenv.h>
#include <pcre2.h>
#include <zlib.h>
