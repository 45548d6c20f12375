#pragma once
// A NAS root for the task library's tests: the temporary root of the NAS tests with the app's
// folders, plus the stand-in daemons (standins/standin-daemon.cc) installed at the daemons'
// program paths and run as their own processes.
#include <sys/types.h>

#include <string>

#include "libcorvex/variant-interface.h"
#include "tests/nas/temp-root.h"

// A reply dictionary handed out by the task library, freed with it.
struct Benc_Reply {
    cx_benc* dict = nullptr;
    Benc_Reply() = default;
    Benc_Reply(const Benc_Reply&) = delete;
    Benc_Reply& operator=(const Benc_Reply&) = delete;
    ~Benc_Reply();
    // The text or boolean under key; "<none>" / -1 when absent.
    std::string Str(const char* key) const;
    int Flag(const char* key) const;
};

class Task_Nas_Root : public Temp_Nas_Root {
public:
    Task_Nas_Root();
    ~Task_Nas_Root();

    // The NAS model: users admin (0, administrator), alice (1001), bob (1002), carol (1003)
    // and user01..user30 (2001..2030); volume 1; shares "Download" (everyone rw), "Public"
    // (alice rw, bob ro, others none) and "Watch" (everyone rw), with their folders.
    void Layout() const;
    // Adds a share on volume 1 with permissions given as JSON text ({"*": "rw"}).
    void Add_Share(const std::string& name, const std::string& permissions) const;

    // Copies the stand-in to "/usr/local/Vantorium/pelloran/bin/<name>".
    void Install_Standin(const std::string& name) const;
    // Installs and runs the stand-in as a process of its own (reparented away from the test);
    // returns once its handlers are in place. Its pid, or -1.
    pid_t Launch_Standin(const std::string& name) const;
    // Creates a control file of a stand-in ("workers", "nopid", "slowpid", "mute").
    void Standin_Control(const std::string& name, const std::string& what) const;
    // The stand-in's log, one line a signal.
    std::string Standin_Log(const std::string& name) const;
    // Waits up to ms for a fixed path to exist.
    bool Wait_For(const std::string& fixed, int ms) const;
    // Writes the init script stand-in that starts and stops the torrent daemon stand-in and
    // records each action in "/tmp/standin/init.log".
    void Install_Init_Script() const;
};
