/*
 * Builds a NAS root for one test and exchanges plain files with the scripted server in it. The
 * constructor takes the loopback first, then lays out the tree, then makes the state folder that
 * the other methods use. JSON files carry orders to the server, and its log files are read anew by
 * each call that asks for requests, statuses or starts. The torrents must be written before the
 * server starts, as it loads them once; the control file may change at any time.
 */
#include "tests/rpc/rpc-root.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "task-library/rpc-dispatch.h"

namespace fs = std::filesystem;

namespace {
const char kProgram[] = "/usr/local/Vantorium/pelloran/bin/corvexd";
const char kState[] = "/tmp/scripted-rpc/";

// A network namespace of this test's own with the loopback interface up: the fixed port 9999
// is then the test's, and tests run in parallel.
void Own_Loopback() {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace starts with its loopback down. The flags are read first so that
    // adding IFF_UP keeps the others.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                     ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    ASSERT_TRUE(up) << strerror(errno);
}

}  // namespace

Rpc_Nas_Root::Rpc_Nas_Root() {
    Own_Loopback();
    Layout();
    Make_Dir(kState);
}

Rpc_Nas_Root::~Rpc_Nas_Root() {
    // Servers started for this root end with it.
    std::istringstream starts(Read(std::string(kState) + "starts.log"));
    for (std::string line; std::getline(starts, line);) {
        const pid_t pid = static_cast<pid_t>(atoi(line.c_str() + line.find(' ') + 1));
        // atoi gives 0 for a damaged line, and kill with 0 would hit the test's own process group;
        // 1 is the init process.
        if (pid > 1)
            kill(pid, SIGKILL);
    }
}

void Rpc_Nas_Root::Install_Server() const {
    const std::string target = Path(kProgram);
    std::error_code ec;
    fs::copy_file(PELLORAN_SCRIPTED_SERVER, target, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    chmod(target.c_str(), 0755);
}

void Rpc_Nas_Root::Start_Server() const {
    Install_Server();
    Cx_Start_Corvex_If_Absent();
}

void Rpc_Nas_Root::Control(const std::string& json) const {
    // Replaced by rename, so that the server never reads half a file.
    Write(std::string(kState) + "control.json.new", json);
    fs::rename(Path(std::string(kState) + "control.json.new"),
               Path(std::string(kState) + "control.json"));
}

void Rpc_Nas_Root::Torrents(const std::string& json) const {
    Write(std::string(kState) + "torrents.json", json);
}

std::vector<json_object*> Rpc_Nas_Root::Requests() const {
    std::vector<json_object*> lines;
    std::istringstream log(Read(std::string(kState) + "requests.log"));
    for (std::string line; std::getline(log, line);) {
        json_object* parsed = json_tokener_parse(line.c_str());
        EXPECT_NE(parsed, nullptr) << line;
        if (parsed != nullptr)
            lines.push_back(parsed);
    }
    return lines;
}

std::vector<int> Rpc_Nas_Root::Statuses() const {
    std::vector<json_object*> lines = Requests();
    std::vector<int> statuses;
    for (json_object* line : lines) {
        // Stays null when a line has no status, which json-c then reads as 0.
        json_object* status = nullptr;
        json_object_object_get_ex(line, "status", &status);
        statuses.push_back(json_object_get_int(status));
    }
    Put_All(lines);
    return statuses;
}

std::vector<std::string> Rpc_Nas_Root::Starts() const {
    std::vector<std::string> arguments;
    std::istringstream starts(Read(std::string(kState) + "starts.log"));
    for (std::string line; std::getline(starts, line);) {
        // "start <pid> <arguments>"
        const size_t after_pid = line.find(' ', line.find(' ') + 1);
        arguments.push_back(after_pid == std::string::npos ? "" : line.substr(after_pid + 1));
    }
    return arguments;
}

void Rpc_Nas_Root::Clear_Requests() const {
    // The server opens the log anew for each line, so it can be removed while the server runs.
    unlink(Path(std::string(kState) + "requests.log").c_str());
}

void Put_All(std::vector<json_object*>& objects) {
    for (json_object* o : objects)
        json_object_put(o);
    objects.clear();
}
