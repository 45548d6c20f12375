#include "tests/task-library/task-root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

// The contents are released first and the dictionary block after them, so dict must point to a
// malloc'ed block that this reply alone owns.
Benc_Reply::~Benc_Reply() {
    if (dict != nullptr) {
        cx_bencFree(dict);
        free(dict);
    }
}

std::string Benc_Reply::Str(const char* key) const {
    const char* s = nullptr;
    return cx_bencDictFindStr(dict, key, &s) ? s : "<none>";
}

// A stored false comes back as 0, which keeps it apart from the -1 of a missing key.
int Benc_Reply::Flag(const char* key) const {
    bool b = false;
    return cx_bencDictFindBool(dict, key, &b) ? b : -1;
}

namespace {
const char kBin[] = "/usr/local/Vantorium/pelloran/bin/";
}

Task_Nas_Root::Task_Nas_Root() {
    for (const char* dir :
         {"/tmp/standin", "/var/run", "/var/lock", "/usr/local/etc/init.d",
          "/usr/local/Vantorium/pelloran/bin", "/usr/local/Vantorium/pelloran/etc",
          "/usr/local/Vantorium/pelloran/tmp", "/etc/nas"})
        Make_Dir(dir);
}

Task_Nas_Root::~Task_Nas_Root() {
    // Stand-ins started for this root end with it.
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty loop instead of an exception
    // leaving the destructor.
    for (const auto& entry : fs::directory_iterator(Path("/tmp/standin"), ec)) {
        if (entry.path().extension() != ".ready" && entry.path().extension() != ".worker-pid")
            continue;
        const std::string text = Read("/tmp/standin/" + entry.path().filename().string());
        size_t pos = 0;
        // A name launched twice has two lines in its file. For "412\n417\n" the first pass reads
        // 412 and moves pos to 4, the second reads 417 and moves it to 8, the end.
        while (pos < text.size()) {
            const pid_t pid = static_cast<pid_t>(atoi(text.c_str() + pos));
            // Text that is no number gives 0, and kill with 0 would hit the test's own process
            // group.
            if (pid > 1)
                kill(pid, SIGKILL);
            const size_t eol = text.find('\n', pos);
            pos = eol == std::string::npos ? text.size() : eol + 1;
        }
    }
}

namespace {
std::string g_shares;  // the shares written so far, as JSON array elements
}

void Task_Nas_Root::Layout() const {
    std::string users = R"({"name": "admin", "uid": 0, "gid": 0},
        {"name": "alice", "uid": 1001, "gid": 100}, {"name": "bob", "uid": 1002, "gid": 100},
        {"name": "carol", "uid": 1003, "gid": 100})";
    for (int i = 1; i <= 30; ++i) {
        char user[96];
        snprintf(user, sizeof user, R"(, {"name": "user%02d", "uid": %d, "gid": 100})", i,
                 2000 + i);
        users += user;
    }
    Write("/etc/nas/users.json", "{\"users\": [" + users + "], \"administrators\": [\"admin\"]}");
    Write("/etc/nas/volumes.json",
          R"({"volumes": [{"id": 1, "readonly": false}], "home_volume": 1})");
    // Shares outlive a root in this variable, so a later test in the same process would otherwise
    // inherit them.
    g_shares.clear();
    Add_Share("Download", R"({"*": "rw"})");
    Add_Share("Public", R"({"alice": "rw", "bob": "ro", "*": "no"})");
    Add_Share("Watch", R"({"*": "rw"})");
}

void Task_Nas_Root::Add_Share(const std::string& name, const std::string& permissions) const {
    if (!g_shares.empty())
        g_shares += ", ";
    g_shares += "{\"name\": \"" + name + "\", \"volume\": 1, \"path\": \"/volume1/" + name +
                "\", \"permissions\": " + permissions + "}";
    Write("/etc/nas/shares.json", "{\"shares\": [" + g_shares + "]}");
    Make_Dir("/volume1/" + name);
    // Writable by the share's users, as the NAS makes a share's folder: who may write is the
    // share's permissions' to say.
    chmod(Path("/volume1/" + name).c_str(), 0777);
}

void Task_Nas_Root::Install_Standin(const std::string& name) const {
    const std::string target = Path(kBin + name);
    std::error_code ec;
    fs::copy_file(PELLORAN_STANDIN_DAEMON, target, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    chmod(target.c_str(), 0755);
}

pid_t Task_Nas_Root::Launch_Standin(const std::string& name) const {
    Install_Standin(name);
    const std::string program = Path(kBin + name);
    const std::string ready = "/tmp/standin/" + name + ".ready";
    // Earlier starts leave their lines in the ready file. With "412\n" already there, the new pid
    // is read from offset 4.
    const size_t ready_before = Read(ready).size();
    // A double fork, so that the stand-in is nobody's child here, like a daemon.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(fds[0]);
            close(fds[1]);
            setsid();
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    // The middle process exits at once and is reaped here, so no zombie stays behind.
    waitpid(child, &status, 0);
    // The stand-in appends its pid line to its ready file: wait for the whole new line.
    for (int waited = 0; waited <= 10000; waited += 10) {
        const std::string lines = Read(ready);
        if (lines.size() > ready_before && lines.back() == '\n')
            return static_cast<pid_t>(atoi(lines.c_str() + ready_before));
        usleep(10000);
    }
    // About ten seconds went by without a new line, for example because execl failed. A start with
    // "slowpid" still fits, since its line comes after 1.5 seconds.
    return -1;
}

void Task_Nas_Root::Standin_Control(const std::string& name, const std::string& what) const {
    Write("/tmp/standin/" + name + "." + what, "");
}

std::string Task_Nas_Root::Standin_Log(const std::string& name) const {
    return Read("/tmp/standin/" + name + ".log");
}

// Looks before it sleeps, so a wait of 0 ms still checks once.
bool Task_Nas_Root::Wait_For(const std::string& fixed, int ms) const {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (access(Path(fixed).c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

void Task_Nas_Root::Install_Init_Script() const {
    Install_Standin("corvexd");
    // Start runs the program in the background so that the script returns at once. Stop and reload
    // signal the pid on the pid file's first line and do nothing without that file; the script
    // exits with 0 either way.
    const std::string script = R"SH(#!/bin/sh
echo "$1" >> "$NAS_ROOT/tmp/standin/init.log"
pidfile="$NAS_ROOT/var/run/derev.pid"
case "$1" in
start) "$NAS_ROOT/usr/local/Vantorium/pelloran/bin/corvexd" & ;;
stop) [ -f "$pidfile" ] && kill -TERM "$(head -n 1 "$pidfile")" ;;
reload) [ -f "$pidfile" ] && kill -HUP "$(head -n 1 "$pidfile")" ;;
esac
exit 0
)SH";
    Write("/usr/local/etc/init.d/S01pelloran", script);
    chmod(Path("/usr/local/etc/init.d/S01pelloran").c_str(), 0755);
}
