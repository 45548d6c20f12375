#pragma once
// What the announcer tests share: test torrents with trackers, made in a session.
#include <string>
#include <vector>

#include "libcorvex/announcer.h"

struct cx_session;
struct cx_torrent;

// Bencoded metainfo of a one-file torrent of 40000 bytes named name, with the trackers in tiers
// (an "announce-list"); the info hash depends on the name only.
std::string trackerMetainfo(const std::string& name,
                            const std::vector<std::vector<std::string>>& tiers);

// A torrent of the metainfo in the session, its data in downloads, paused or to be started.
cx_torrent* addTorrent(cx_session* session, const std::string& downloads,
                       const std::string& metainfo, bool paused);
// The same, started.
cx_torrent* addStartedTorrent(cx_session* session, const std::string& downloads,
                              const std::string& metainfo);

// Starts a paused torrent ahead of the queue once its first verification is over, and waits
// until its start step has run; false when that takes longer than seconds.
bool startAndWait(cx_session* session, cx_torrent* tor, int seconds = 20);

// Gives the torrent new tiers from its trackers whose reports go to callback instead of the
// torrent (on the event thread). An answer to a request of the old tiers finds no tier.
void replaceTiers(cx_session* session, cx_torrent* tor, cx_tracker_callback callback,
                  void* callbackData);
