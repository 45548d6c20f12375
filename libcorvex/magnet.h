#pragma once
// Magnet links: the info-hash, display name, trackers and web seeds of a link, and the metainfo
// dictionary that stands in for a .torrent file until the real metadata arrives from peers.
#include <cstdint>

#include "libcorvex/variant-interface.h"

// At most this many trackers and web seeds are kept; further ones are ignored.
enum { MAX_TRACKERS = 64, MAX_WEBSEEDS = 64 };

struct cx_magnet_info {
    uint8_t hash[20];
    char* displayName;  // NULL when the link has none
    int trackerCount;
    char** trackers;
    int webseedCount;
    char** webseeds;
};

// A new record for a "magnet:?" link, or NULL when uri is NULL, is not a magnet link or carries
// no usable info-hash (40 hexadecimal digits or 32 base32 characters). Free with cx_magnetFree.
cx_magnet_info* cx_magnetParse(const char* uri);

// Frees the record with all its strings; NULL is ignored.
void cx_magnetFree(cx_magnet_info* info);

// Fills top with the metainfo dictionary of the link: "announce" or "announce-list",
// "url-list" and "magnet-info" (the raw info-hash and the display name).
void cx_magnetCreateMetainfo(const cx_magnet_info* info, cx_benc* top);
