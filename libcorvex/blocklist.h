#pragma once
// One blocklist: IPv4 ranges from which the session accepts no peers. Text lists in the P2P form
// ("name:1.2.3.4-1.2.3.255") or the DAT form ("1.2.3.4 - 1.2.3.255 , 100 , name") are converted
// once into a binary file of sorted, merged ranges, which is mapped into memory on first use and
// searched by binary search for every peer address.
#include <stddef.h>
#include <stdint.h>

#include "libcorvex/net.h"

// An inclusive range of IPv4 addresses as host-order integers (1.2.3.4 is 0x01020304). The
// binary file is a sequence of these records in the host's byte order, without a header.
typedef struct cx_ipv4_range {
    uint32_t begin;
    uint32_t end;
} cx_ipv4_range;

enum {
    // Longer lines of a text list are skipped as invalid.
    CX_BLOCKLIST_MAX_LINE = 2047,
    // A text list with more ranges than this is refused, so that a downloaded list cannot make
    // the conversion allocate without bound (32 MiB of ranges; real lists hold well under 1M).
    CX_BLOCKLIST_MAX_RULES = 4 * 1024 * 1024,
};

typedef struct _cx_blocklist _cx_blocklist;

// A list over the binary file filename (nothing loaded yet).
_cx_blocklist* _cx_blocklistNew(const char* filename, bool isEnabled);
// Unmaps and frees; NULL is ignored.
void _cx_blocklistFree(_cx_blocklist* list);
// Whether the binary file exists.
bool _cx_blocklistExists(const _cx_blocklist* list);
const char* _cx_blocklistGetFilename(const _cx_blocklist* list);
// Loads the binary file on first use; its rule count (0 when it is missing or unreadable).
int _cx_blocklistGetRuleCount(const _cx_blocklist* list);
bool _cx_blocklistIsEnabled(const _cx_blocklist* list);
void _cx_blocklistSetEnabled(_cx_blocklist* list, bool isEnabled);
// Whether an enabled list holds the IPv4 address; IPv6 addresses are never blocked.
bool _cx_blocklistHasAddress(_cx_blocklist* list, const cx_address* addr);
// Replaces the binary file with the ranges of a text list (atomically: the old rules stay until
// the new file is complete) and maps it again; the number of rules written, 0 on failure. A NULL
// filename deletes the binary file.
int _cx_blocklistSetContent(_cx_blocklist* list, const char* filename);

// One line of a text list (without its line end) in the P2P form, else the DAT form; false
// (setme untouched) for a line of neither form or with a number that is no address byte.
bool _cx_blocklistParseLine(const char* line, cx_ipv4_range* setme);
