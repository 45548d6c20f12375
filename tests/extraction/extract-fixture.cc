/*
 * Keeps its state as files below the test's NAS root, so its methods work together through the
 * disk. The constructor lays out the folders, the tool link and an empty extraction list;
 * Make_Content and Run then produce archives with real programs. Prepare_Pass writes the
 * completion record and settings, then loads the list through List, extends it and has the library
 * save it. Log_Tool_Runs swaps the tool link for a logging script, so it has to come before the
 * extraction it should observe.
 */
#include "tests/extraction/extract-fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/complete.h"
#include "task-library/extract.h"

namespace fs = std::filesystem;

Extract_Root::Extract_Root() {
    Layout();
    // The tool runs as the user, who must reach the archive and the volume's temporary folder.
    chmod(Dir().c_str(), 0755);
    chmod(Download().c_str(), 0777);
    Make_Dir("/usr/builtin/bin");
    fs::create_symlink("/usr/bin/7z", Path("/usr/builtin/bin/7z"));
    // List, and through it Prepare_Pass, loads this file, so it must exist before the first
    // torrent is added.
    Write("/usr/local/Vantorium/pelloran/etc/extract_file.json", "{\"files\": []}");
}

int Extract_Root::Run(const std::vector<std::string>& argv, const std::string& cwd) {
    // Programs named without a folder are Debian's.
    const std::string program =
        argv[0].find('/') == std::string::npos ? "/usr/bin/" + argv[0] : argv[0];
    // The pointers borrow from program and argv, which both outlive the call. argv must not be
    // empty, since argv[0] is read above.
    std::vector<const char*> args = {program.c_str()};
    for (size_t i = 1; i < argv.size(); ++i)
        args.push_back(argv[i].c_str());
    args.push_back(nullptr);
    // The program runs where the archive's names are relative to.
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is put back after the run. cwd is
    // used as given, not mapped below the root.
    fs::current_path(cwd);
    const int status = Nas_Run_Program(args.data(), nullptr, 0);
    fs::current_path(before);
    return status;
}

void Extract_Root::Make_Content(const std::string& folder) {
    fs::create_directories(folder + "/content/sub");
    std::ofstream(folder + "/content/a.txt") << "hello";
    // The fixed seed yields the same bytes in each run.
    std::mt19937 random(7);
    std::string bytes(100 * 1024, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(folder + "/content/sub/b.bin", std::ios::binary) << bytes;
}

void Extract_Root::Log_Tool_Runs() const {
    // The link goes first, as a write that followed it would land in /usr/bin/7z itself.
    fs::remove(Path("/usr/builtin/bin/7z"));
    // Besides its arguments, each run notes what it was started with: its standard input, its
    // process and group ids, its nice value and user ids (/proc/self/stat fields 1, 5 and 19).
    const std::string stat = "$(cut -d' ' -f1,5,19 /proc/$$/stat)";
    // exec keeps the process id, so the ids noted by the shell are those of the real tool.
    Write("/usr/builtin/bin/7z", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Path("/tmp/7z.log") +
                                     "'\nprintf '%s %s %s\\n' \"" + stat +
                                     "\" \"$(readlink /proc/$$/fd/0)\" \"$(grep ^Uid: "
                                     "/proc/$$/status | tr -s '\\t' ' ')\" >> '" +
                                     Path("/tmp/7z.env") + "'\nexec /usr/bin/7z \"$@\"\n");
    chmod(Path("/usr/builtin/bin/7z").c_str(), 0755);
    for (const char* log : {"/tmp/7z.log", "/tmp/7z.env"}) {
        Write(log, "");
        // The script appends as the user, who needs write access to logs made here.
        chmod(Path(log).c_str(), 0666);
    }
}

void Extract_Root::Prepare_Pass(int id, const std::string& title, const std::string& passwords,
                                int auto_remove) const {
    const std::string text_id = std::to_string(id);
    ASSERT_EQ(0, DEREV_Add_To_Complete_File(title.c_str(), "/Download", "", Download().c_str(),
                                            text_id.c_str(), ""));
    ASSERT_EQ(0, DEREV_Set_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, text_id.c_str(), 1));
    ASSERT_EQ(0, Set_DEREV_Extract_Setting("alice", passwords.c_str(), 1, auto_remove));
    json_object* list = List();
    json_object* torrents =
        json_tokener_parse(("[{\"id\": " + text_id + ", \"name\": \"" + title +
                            "\", \"owner\": \"alice\", \"percent\": 1.0, \"complete_time\": 5}]")
                               .c_str());
    // Records of earlier torrents stay: the list is one torrent longer each time.
    json_object* files = nullptr;
    Json_Dict_Find_List(list, "files", &files);
    // With torrent 1 already listed, a call for id 2 sends torrents 2 and 1.
    for (int i = 0; i < Json_List_Length(files); ++i) {
        json_object* old = Json_List_Get(files, i);
        json_object* copy = Json_Dict_Init();
        int old_id = 0;
        Json_Dict_Find_Int(old, "id", &old_id);
        Json_Dict_Add_Int(copy, "id", old_id);
        const char* name = "";
        Json_Dict_Find_Str(old, "title", &name);
        Json_Dict_Add_Str(copy, "name", name);
        Json_Dict_Add_Str(copy, "owner", "alice");
        Json_Dict_Add_Double(copy, "percent", 1.0);
        Json_List_Add(torrents, copy);
    }
    // The 0 matches torrents to records by id instead of by title.
    ASSERT_EQ(0, DEREV_Put_Torrent_List_Info_To_Json(torrents, list, 0));
    json_object_put(torrents);
    json_object_put(list);
}

json_object* Extract_Root::List() const {
    json_object* doc = nullptr;
    // The caller releases the returned object.
    EXPECT_EQ(0, Json_From_File(Path("/usr/local/Vantorium/pelloran/etc/extract_file.json").c_str(),
                                &doc));
    return doc;
}

std::vector<std::string> Tree(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty result instead of an
    // exception.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(fs::relative(it->path(), folder).string());
    // Directory order is unspecified, so sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
}
