#pragma once
// The session's lookup from info-hash to saved .torrent file, built by parsing every ".torrent"
// of its torrents folder. Kept apart from the session's own module because it parses through
// the torrent constructor.
#include "libcorvex/variant-interface.h"

struct cx_session;

// Adds hash string -> path to lookup (a dict) for every ".torrent" in torrentDir that parses;
// the number of files recorded.
int cx_sessionScanTorrentDir(struct cx_session* session, const char* torrentDir, cx_benc* lookup);
