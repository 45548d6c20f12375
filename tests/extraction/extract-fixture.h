#pragma once
// A NAS root for the extraction tests: the task library's test root with the real archive tool
// linked at its fixed path, archives made in the share "Download" with 7z and tar, and the
// completion and extraction records that make the extraction pass take an archive.
#include <json-c/json.h>

#include <string>
#include <vector>

#include "tests/task-library/task-root.h"

class Extract_Root : public Task_Nas_Root {
public:
    Extract_Root();

    // The Download share's folder.
    std::string Download() const { return Path("/volume1/Download"); }
    // Runs a program by its argument vector in folder cwd; its exit status.
    static int Run(const std::vector<std::string>& argv, const std::string& cwd = "/");
    // A folder "content" (a.txt "hello", sub/b.bin 100 KiB of random bytes) under folder.
    static void Make_Content(const std::string& folder);
    // Replaces the tool by a script that logs its arguments (one line a run) to Tool_Log() and
    // what it was started with to Tool_Surroundings().
    void Log_Tool_Runs() const;
    std::string Tool_Log() const { return Read("/tmp/7z.log"); }
    // One line a run: "pid pgid nice stdin Uid: real effective saved filesystem".
    std::string Tool_Surroundings() const { return Read("/tmp/7z.env"); }

    // Makes the archive torrent id (owned by alice, complete, moved to "/Download") known to
    // the completion file and the extraction list, with alice's extraction settings.
    void Prepare_Pass(int id, const std::string& title, const std::string& passwords,
                      int auto_remove) const;
    // The extraction list as the extraction worker holds it (loaded from the file).
    json_object* List() const;
};

// The entries of a folder, recursively, as relative paths ("content/a.txt"), sorted.
std::vector<std::string> Tree(const std::string& folder);
