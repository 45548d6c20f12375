#pragma once
// One blocklist: IPv4 ranges from which the session accepts no peers, kept in a binary file of
// sorted, merged ranges. For now a list holds no rules: no address is blocked.
#include <stddef.h>

#include "libcorvex/net.h"

typedef struct _cx_blocklist _cx_blocklist;

// A list over the binary file filename (nothing loaded yet).
_cx_blocklist* _cx_blocklistNew(const char* filename, bool isEnabled);
void _cx_blocklistFree(_cx_blocklist* list);
// Whether the binary file exists.
bool _cx_blocklistExists(const _cx_blocklist* list);
const char* _cx_blocklistGetFilename(const _cx_blocklist* list);
int _cx_blocklistGetRuleCount(const _cx_blocklist* list);
bool _cx_blocklistIsEnabled(const _cx_blocklist* list);
void _cx_blocklistSetEnabled(_cx_blocklist* list, bool isEnabled);
bool _cx_blocklistHasAddress(_cx_blocklist* list, const cx_address* addr);
// Replaces the rules with those of a text list; the rule count, or -1 when it cannot be read.
int _cx_blocklistSetContent(_cx_blocklist* list, const char* filename);
