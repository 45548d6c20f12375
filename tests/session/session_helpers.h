#pragma once
// What the session tests share: a private home and configuration folder, settings files, and
// running work on a session's event thread (where the engine's setters are called from).
#include <functional>
#include <string>
#include <vector>

#include "libcorvex/session.h"

// A fresh folder under the test's home, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The download folder the defaults name in this test environment.
std::string defaultDownloadDir();

// Settings for a session that sends nothing: DHT, local peer discovery and port forwarding off,
// with the peer port given; extra is merged over them (may be NULL).
void quietSettings(cx_benc* dict, int peerPort, const cx_benc* extra = nullptr);

// Starts a session in dir with the defaults, the file's values and quietSettings over them.
cx_session* startSession(const std::string& dir, int peerPort, const cx_benc* extra = nullptr);

// Runs work on the session's event thread and waits for it.
void onEventThread(cx_session* session, const std::function<void()>& work);

// The local ports of the sockets an ss command lists (-H: no header), one a socket.
std::vector<int> socketPorts(const char* ssCommand);
// The local ports of the UDP sockets bound in this network namespace (IPv4 and IPv6).
std::vector<int> boundUdpPorts();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// The dict of a JSON file; a test failure when it does not parse.
void loadJson(cx_benc* setme, const std::string& path);
// The JSON text of a variant, for comparisons.
std::string jsonOf(const cx_benc* value);
