#pragma once
// What the announcer tests share: test torrents with trackers, made in a session.
#include <string>
#include <vector>

struct cx_session;
struct cx_torrent;

// Bencoded metainfo of a one-file torrent of 40000 bytes named name, with the trackers in tiers
// (an "announce-list"); the info hash depends on the name only.
std::string trackerMetainfo(const std::string& name,
                            const std::vector<std::vector<std::string>>& tiers);

// A torrent of the metainfo in the session, started, its data in downloads.
cx_torrent* addStartedTorrent(cx_session* session, const std::string& downloads,
                              const std::string& metainfo);
