#pragma once
// The torrent daemon's JSON reply read into a variant tree in one pass, for the RPC client.
// It reads exactly the texts libcorvex's general JSON reader reads, into the same tree: the top
// value an object or array, strict JSON otherwise (no comments, no trailing commas, no raw
// control bytes), null as an empty string, integers as integers (saturated at the 64-bit
// limits) and numbers with a fraction or exponent as reals, duplicate keys kept in order, a key
// cut at its first NUL, containers nested at most CX_BENC_MAX_DEPTH deep.
#include <stddef.h>

#include "libcorvex/variant-interface.h"

// 0 and *top the tree; EILSEQ for a malformed text, EINVAL for one without a value. On failure
// *top is left empty (nothing to free).
int Rpc_Json_Parse(const char* text, size_t len, cx_benc* top);
