#pragma once
// A NAS root for the RPC tests: the task library's test root laid out (users, volume 1, the
// shares "Download", "Public" and "Watch"), the scripted RPC server (tests/rpc/scripted-server/)
// installed at the torrent daemon's program path, and its control file and logs. The test
// process moves into a network namespace of its own with the loopback interface up.
#include <json-c/json.h>

#include <string>
#include <vector>

#include "tests/task-library/task-root.h"

class Rpc_Nas_Root : public Task_Nas_Root {
public:
    Rpc_Nas_Root();
    ~Rpc_Nas_Root();

    // Copies the scripted server to "/usr/local/Vantorium/pelloran/bin/corvexd".
    void Install_Server() const;
    // Installs the server and starts it as the dispatcher does; returns once it listens.
    void Start_Server() const;
    // Writes the server's control file (JSON text), read again by each request.
    void Control(const std::string& json) const;
    // Writes the torrents the server holds at its start (a JSON list).
    void Torrents(const std::string& json) const;
    // The requests the server logged, one parsed JSON object each (the caller puts them).
    std::vector<json_object*> Requests() const;
    // The HTTP statuses of the logged requests, in order.
    std::vector<int> Statuses() const;
    // The command-line arguments of each start of the server, in order.
    std::vector<std::string> Starts() const;
    // Forgets the requests logged so far.
    void Clear_Requests() const;
};

// Frees the parsed log lines of Rpc_Nas_Root::Requests.
void Put_All(std::vector<json_object*>& objects);
