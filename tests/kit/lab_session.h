#pragma once
// The session side of the lab drivers (programs that run one torrent of our engine against
// black-box peers in the peer lab): lab settings, a torrent started from its file, peers added
// by "address:port".
#include "libcorvex/bencode.h"

struct cx_session;
struct cx_torrent;

// Fills the empty dictionary settings with those saved in configDir, then turns off DHT, local
// peer discovery, port forwarding and uTP (the lab has no counterpart for them) and sets the
// peer port and the encryption mode by name: "clear", "required", else preferred. The caller
// adds its own and frees the dictionary.
void labSettings(cx_benc* settings, const char* configDir, int port, const char* mode);

// The torrent of torrentFile with its data in downloadDir, started; NULL when it cannot be added.
struct cx_torrent* labTorrentStart(struct cx_session* session, const char* torrentFile,
                                   const char* downloadDir);

// Waits until the torrent's data is checked and it downloads or seeds.
void labWaitRunning(struct cx_torrent* tor);

// Gives the torrent the peer at endpoint ("198.18.0.2:6881") as one a tracker named; false when
// endpoint is no address and port.
bool labAddPeer(struct cx_torrent* tor, const char* endpoint);

// Whether the driver's standard input has closed (the test's way of ending it); never waits.
bool labStdinClosed(void);
