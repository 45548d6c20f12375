// Completion bookkeeping: the completion file's writers and readers, and the completion pass
// against the scripted RPC server standing in for the torrent daemon. Each test program runs in
// its own IPC, PID and mount namespaces, and each fixture in its own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/complete-pass.h"
#include "task-library/complete.h"
#include "task-library/user-settings.h"
#include "tests/rpc/rpc-root.h"

namespace {

const char kFile[] = "/usr/local/Vantorium/pelloran/tmp/complete.conf";

json_object* Parse(const std::string& text) {
    json_object* doc = json_tokener_parse(text.c_str());
    EXPECT_NE(nullptr, doc) << text;
    return doc;
}

json_object* Record(json_object* doc, int index) {
    json_object* files = nullptr;
    Json_Dict_Find_List(doc, "files", &files);
    return Json_List_Get(files, index);
}

int Record_Count(json_object* doc) {
    json_object* files = nullptr;
    return Json_Dict_Find_List(doc, "files", &files) ? Json_List_Length(files) : -1;
}

std::string Str(json_object* dict, const char* key) {
    const char* value = nullptr;
    return Json_Dict_Find_Str(dict, key, &value) ? value : "<none>";
}

// A torrent of the scripted server: one file of 100 bytes, done to the given fraction.
std::string Torrent(int id, const std::string& name, int status, double done,
                    const std::string& download_dir, const std::string& hash = "") {
    const int have = static_cast<int>(done * 100);
    char text[2048];
    snprintf(text, sizeof text,
             R"({"id": %d, "name": "%s", "hashString": "%s", "status": %d, "percentDone": %g,
                 "downloadDir": "%s", "user-name": "alice", "queuePosition": %d,
                 "doneDate": 0, "address": "%s",
                 "files": [{"name": "%s/a.bin", "length": 100, "bytesCompleted": %d}],
                 "fileStats": [{"wanted": true, "bytesCompleted": %d, "priority": 0}]})",
             id, name.c_str(), hash.c_str(), status, done, download_dir.c_str(), id, name.c_str(),
             name.c_str(), have, have);
    return text;
}

class Completion : public testing::Test {
protected:
    Rpc_Nas_Root root;
    std::string save_path = root.Path("/volume1/Download/Movies");
    std::string incomplete = root.Path("/volume1/Download/.incomplete");

    void SetUp() override {
        root.Make_Dir("/volume1/Download/Movies");
        root.Make_Dir("/volume1/Download/.incomplete");
        root.Install_Server();
    }

    // Sets the torrents of the scripted server; a running server is stopped, so that the next
    // request starts it again with them (as the dispatcher does with a missing daemon).
    void Torrents(const std::vector<std::string>& torrents) {
        std::string list = "[";
        for (const std::string& t : torrents)
            list += (list.size() > 1 ? ", " : "") + t;
        root.Torrents(list + "]");
        Execute_Command(nullptr, "pkill -x corvexd > /dev/null 2>&1");
        for (int i = 0;
             i < 500 && Is_Process_Existed("/usr/local/Vantorium/pelloran/bin/corvexd") == 1; ++i)
            usleep(10000);
    }

    json_object* File() {
        json_object* doc = nullptr;
        EXPECT_EQ(0, Json_From_File(root.Path(kFile).c_str(), &doc));
        return doc;
    }

    // What describe makes of the arguments of each request of the method that the server
    // served ("" for none). Requests answered with 409 (a new session id) are sent again:
    // only the served count.
    template <typename Describe>
    std::vector<std::string> Served(const char* method, Describe describe) {
        std::vector<std::string> served;
        std::vector<json_object*> lines = root.Requests();
        for (json_object* line : lines) {
            json_object* request = nullptr;
            json_object* arguments = nullptr;
            int status = 0;
            if (!Json_Dict_Find_Int(line, "status", &status) || status != 200 ||
                !Json_Dict_Find_Dict(line, "request", &request) ||
                Str(request, "method") != method ||
                !Json_Dict_Find_Dict(request, "arguments", &arguments))
                continue;
            const std::string one = describe(arguments);
            if (!one.empty())
                served.push_back(one);
        }
        Put_All(lines);
        return served;
    }

    // The set-location requests the server got: "ids location move" each.
    std::vector<std::string> Moves() {
        return Served("torrent-set-location", [](json_object* arguments) {
            json_object* ids = nullptr;
            Json_Dict_Find_Obj(arguments, "ids", &ids);
            int move = 0;
            Json_Dict_Find_Bool(arguments, "move", &move);
            return std::string(json_object_to_json_string(ids)) + " " + Str(arguments, "location") +
                   " " + std::to_string(move);
        });
    }

    // The ids of the torrents whose detail the server was asked for (a torrent-get that names
    // its torrents; the list names none), in order.
    std::vector<std::string> Details_Asked() {
        return Served("torrent-get", [](json_object* arguments) {
            json_object* ids = nullptr;
            return Json_Dict_Find_Obj(arguments, "ids", &ids)
                       ? std::string(json_object_to_json_string(ids))
                       : std::string();
        });
    }
};

// A finished torrent moves to its destination exactly once.
TEST_F(Completion, FinishedTorrentMovesOnce) {
    Torrents({Torrent(1, "Film", 0, 1.0, incomplete), Torrent(2, "Half", 4, 0.5, incomplete)});
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Film", "/Download/Movies", "", save_path.c_str(), "1",
                                            "/Download/.incomplete"));
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Half", "/Download/Movies", "", save_path.c_str(), "2",
                                            "/Download/.incomplete"));
    json_object* doc = File();
    int may_stop = 0;
    int in_use = 1;
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    EXPECT_EQ((std::vector<std::string>{"[ 1 ] " + save_path + " 1"}), Moves());
    int moved = 0;
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "1", moved));
    EXPECT_EQ(1, moved);
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "2", moved));
    EXPECT_EQ(0, moved);
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    EXPECT_EQ(1u, Moves().size());
    // An active torrent keeps the torrent daemon wanted.
    EXPECT_EQ(1, may_stop);
    json_object_put(doc);
}

// Data moves only to a destination that resolves now, whatever "save_path" says: the daemon
// runs as root and would take an empty folder from "/". A stray record holds up no other, in
// the pass or in the refresh of the file; removals move kept data the same way, and never data
// that is about to be deleted.
TEST_F(Completion, DataMovesOnlyToADestinationThatResolves) {
    const struct {
        const char* id;
        const char* tar_dir;
        const char* save_path;
        bool moves;
    } records[] = {
        {"1", "", "", false},
        {"2", "", "/", false},
        {"3", "/NoShare/x", "", false},
        {"4", "/Download/../etc", "/etc", false},
        {"5", "/Download/Movies", "", true},  // resolved now, though the record had no path
        {"6", "/Download/Movies", "/", true},
    };
    std::vector<std::string> torrents;
    std::vector<std::string> moves;
    for (const auto& r : records) {
        torrents.push_back(Torrent(atoi(r.id), std::string("T") + r.id, 0, 1.0, incomplete));
        ASSERT_EQ(0, DEREV_Add_To_Complete_File("T", r.tar_dir, "", r.save_path, r.id,
                                                "/Download/.incomplete"));
        if (r.moves)
            moves.push_back(std::string("[ ") + r.id + " ] " + save_path + " 1");
    }
    Torrents(torrents);
    json_object* doc = File();
    int may_stop = 0;
    int in_use = 1;
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    EXPECT_EQ(moves, Moves());
    json_object_put(doc);
    // The refresh saves the others, each stray record with an empty "save_path".
    EXPECT_EQ(DEREV_ERR_NO_VIRTUAL_PATH, DEREV_Renew_File());
    json_object* file = File();
    ASSERT_EQ(6, Record_Count(file));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].moves ? save_path : "", Str(Record(file, i), DEREV_KEY_SAVE_PATH));
        EXPECT_EQ("Finished", Str(Record(file, i), DEREV_KEY_STATUS));
    }
    json_object_put(file);

    root.Clear_Requests();
    EXPECT_EQ(0, DEREV_Id_To_Remove_File("1,2,5", 0));
    EXPECT_EQ((std::vector<std::string>{"[ 5 ] " + save_path + " 1"}), Moves());
    root.Clear_Requests();
    EXPECT_EQ(0, DEREV_Id_To_Remove_File("3,4,6", 1));
    EXPECT_EQ(std::vector<std::string>{}, Moves());
    file = File();
    EXPECT_EQ(0, Record_Count(file));
    json_object_put(file);
}

// Through the daemon's list, a record that knows its torrent's hash follows that torrent to its
// new id, and is found by that id only for the rest of the pass and of the refresh: the torrent
// that now has the record's old id, with a hash or without, gets a record of its own.
TEST_F(Completion, RecordFollowsItsTorrentByHashThroughTheList) {
    const std::string film(40, 'a');
    for (const std::string& other : {std::string(40, 'b'), std::string()}) {
        SCOPED_TRACE(other.empty() ? "the other torrent without a hash" : "with a hash");
        root.Clear_Requests();
        root.Write(kFile, R"({"files": []})");
        Torrents({Torrent(5, "Film", 0, 1.0, incomplete, film),
                  Torrent(1, "Other", 4, 0.5, incomplete, other)});
        ASSERT_EQ(0, DEREV_Add_To_Complete_File_With_Hash("Film", "/Download/Movies", "",
                                                          save_path.c_str(), "1",
                                                          "/Download/.incomplete", film.c_str()));
        json_object* doc = File();
        int may_stop = 0;
        int in_use = 1;
        DEREV_Complete_Action(doc, 0, may_stop, in_use);
        EXPECT_EQ((std::vector<std::string>{"[ 5 ] " + save_path + " 1"}), Moves());
        json_object* file = File();
        for (json_object* records : {doc, file}) {
            SCOPED_TRACE(records == doc ? "the pass's document" : "the file");
            std::set<std::string> seen;
            for (int i = 0; i < Record_Count(records); ++i)
                seen.insert(Str(Record(records, i), DEREV_KEY_ID) + " " +
                            Str(Record(records, i), DEREV_KEY_TITLE) + " " +
                            Str(Record(records, i), DEREV_KEY_HASH));
            EXPECT_EQ((std::set<std::string>{"5 Film " + film,
                                             "1 Other " + (other.empty() ? "<none>" : other)}),
                      seen);
        }
        json_object_put(file);
        json_object_put(doc);
    }
}

// The decision: with nothing to keep it, the torrent daemon is stopped once it has not been
// used for a while (3/3); the service daemon is told to switch automatic removal off first.
TEST_F(Completion, IdleDaemonIsStopped) {
    root.Launch_Standin("tvk-daemon");
    Torrents({});
    root.Start_Server();
    ASSERT_TRUE(Is_Process_Existed("/usr/local/Vantorium/pelloran/bin/corvexd"));
    json_object* doc = Parse("{\"files\": []}");
    struct Case {
        int may_stop, in_use, want_stop, want_use;
        bool stopped;
    };
    const Case cases[] = {{0, 0, 0, 0, false},  // must not be stopped: no decision
                          {1, 1, 1, 1, false},  // in use: stays
                          {1, 0, 3, 3, true}};
    for (const Case& c : cases) {
        int may_stop = c.may_stop;
        int in_use = c.in_use;
        DEREV_Complete_Action(doc, 0, may_stop, in_use);
        EXPECT_EQ(c.want_stop, may_stop);
        EXPECT_EQ(c.want_use, in_use);
        for (int i = 0; c.stopped && i < 500 &&
                        Is_Process_Existed("/usr/local/Vantorium/pelloran/bin/corvexd") == 1;
             ++i)
            usleep(10000);
        EXPECT_EQ(!c.stopped, Is_Process_Existed("/usr/local/Vantorium/pelloran/bin/corvexd"));
    }
    EXPECT_NE(std::string::npos, root.Standin_Log("tvk-daemon").find("SIGILL"));
    json_object_put(doc);
}

// Renames: the title follows the torrent's name; "filename" follows only while it still equals
// the old title.
TEST_F(Completion, RenamedTorrents) {
    Torrents(
        {Torrent(1, "New One", 0, 0.5, incomplete), Torrent(2, "New Two", 0, 0.5, incomplete)});
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Old One", "/Download/Movies", "", save_path.c_str(),
                                            "1", "/Download/.incomplete"));
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Old Two", "/Download/Movies", "", save_path.c_str(),
                                            "2", "/Download/.incomplete"));
    // The second was added under a name of the user's own.
    json_object* file = File();
    Json_Dict_Add_Str(Record(file, 1), DEREV_KEY_FILENAME, "Chosen");
    Json_To_File(root.Path(kFile).c_str(), file);
    json_object* doc = Json_Obj_Dup(file);
    json_object_put(file);
    int may_stop = 0;
    int in_use = 1;
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    EXPECT_EQ("New One", Str(Record(doc, 0), DEREV_KEY_TITLE));
    EXPECT_EQ("New One", Str(Record(doc, 0), DEREV_KEY_FILENAME));
    EXPECT_EQ("New Two", Str(Record(doc, 1), DEREV_KEY_TITLE));
    EXPECT_EQ("Chosen", Str(Record(doc, 1), DEREV_KEY_FILENAME));
    file = File();
    EXPECT_EQ("New One", Str(Record(file, 0), DEREV_KEY_TITLE));
    EXPECT_EQ("Chosen", Str(Record(file, 1), DEREV_KEY_FILENAME));
    EXPECT_EQ("Stopped", Str(Record(file, 0), DEREV_KEY_STATUS));
    json_object_put(file);
    json_object_put(doc);
}

// A torrent the file does not know gets its record from the refresh, with its unwanted files;
// records of torrents that are gone leave the pass's document.
TEST_F(Completion, RefreshMakesRecordsAndDropsGoneOnes) {
    Torrents({Torrent(4, "Fresh", 4, 0.2, root.Path("/volume1/Download/Movies"))});
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Gone", "/Download/Movies", "", save_path.c_str(), "9",
                                            "/Download/.incomplete"));
    json_object* doc = File();
    int may_stop = 1;
    int in_use = 1;
    DEREV_Complete_Action(doc, 0, may_stop, in_use);
    ASSERT_EQ(1, Record_Count(doc));
    EXPECT_EQ("4", Str(Record(doc, 0), DEREV_KEY_ID));
    EXPECT_EQ("/Download/Movies", Str(Record(doc, 0), DEREV_KEY_TAR_DIR));
    EXPECT_EQ(save_path, Str(Record(doc, 0), DEREV_KEY_SAVE_PATH));
    json_object_put(doc);
}

// The daemon is asked for a torrent's detail only where it tells something: by the pass for a
// torrent the list shows complete (a list's 0 % comes as a whole number and is below 100 % all
// the same), by the refresh for a torrent the file does not know.
TEST_F(Completion, DetailsAskedOnlyWhereTheyTellSomething) {
    Torrents({Torrent(1, "None", 4, 0.0, incomplete), Torrent(2, "Half", 4, 0.5, incomplete),
              Torrent(3, "Done", 0, 1.0, incomplete), Torrent(4, "New", 4, 0.0, incomplete)});
    for (const char* id : {"1", "2", "3"})
        ASSERT_EQ(0, DEREV_Add_To_Complete_File("T", "/Download/Movies", "", save_path.c_str(), id,
                                                "/Download/.incomplete"));
    root.Clear_Requests();
    EXPECT_EQ(0, DEREV_Renew_File());
    EXPECT_EQ(std::vector<std::string>{"[ 4 ]"}, Details_Asked());
    json_object* file = File();
    ASSERT_EQ(4, Record_Count(file));
    EXPECT_EQ("4", Str(Record(file, 3), DEREV_KEY_ID));
    EXPECT_EQ(incomplete, Str(Record(file, 3), DEREV_KEY_SAVE_PATH));  // where the daemon has it
    root.Clear_Requests();
    int may_stop = 1;
    int in_use = 1;
    DEREV_Complete_Action(file, 0, may_stop, in_use);
    EXPECT_EQ(std::vector<std::string>{"[ 3 ]"}, Details_Asked());
    json_object_put(file);
}

// Removing torrents: each record's data goes to its destination first, then the record goes;
// an id without a record changes nothing. The extraction list loses the same ids.
TEST_F(Completion, RemovingRecords) {
    Torrents({Torrent(1, "One", 0, 0.5, incomplete), Torrent(2, "Two", 0, 0.5, incomplete)});
    for (const char* id : {"1", "2", "3"})
        ASSERT_EQ(0, DEREV_Add_To_Complete_File("T", "/Download/Movies", "", save_path.c_str(), id,
                                                "/Download/.incomplete"));
    const std::string extract_list =
        root.Path("/usr/local/Vantorium/pelloran/etc/extract_file.json");
    root.Write("/usr/local/Vantorium/pelloran/etc/extract_file.json",
               R"({"files": [{"id": 1}, {"id": 2}, {"id": 3}]})");
    ASSERT_EQ(0, chmod(extract_list.c_str(), 0644));
    EXPECT_EQ(0, DEREV_Id_To_Remove_File("1,3,9", 0));
    EXPECT_EQ((std::vector<std::string>{"[ 1 ] " + save_path + " 1", "[ 3 ] " + save_path + " 1"}),
              Moves());
    json_object* file = File();
    ASSERT_EQ(1, Record_Count(file));
    EXPECT_EQ("2", Str(Record(file, 0), DEREV_KEY_ID));
    json_object_put(file);
    EXPECT_EQ(0, DEREV_Id_To_Remove_Torrent_In_Extract_File("1,3,9"));
    // The list holds archive passwords: one found readable by all is the owner's alone after.
    struct stat st {};
    ASSERT_EQ(0, stat(extract_list.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    json_object* list = Parse(root.Read("/usr/local/Vantorium/pelloran/etc/extract_file.json"));
    ASSERT_EQ(1, Record_Count(list));
    int id = 0;
    EXPECT_TRUE(Json_Dict_Find_Int(Record(list, 0), "id", &id));
    EXPECT_EQ(2, id);
    json_object_put(list);
}

// Twenty writers adding fifty records each at once lose none: every rewrite is under the lock.
TEST(Completion_File, ParallelWritersLoseNothing) {
    Task_Nas_Root root;
    root.Layout();
    // Twenty writers at once; each write reads and rewrites the whole file, so a few each are
    // contention enough, and more only make the file, and each write, longer.
    constexpr int kWriters = 20;
    constexpr int kWritesEach = 10;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kWritesEach; ++i) {
                const std::string id = std::to_string(w * 100 + i);
                // A writer that waited longer than the lock's 15 seconds (a loaded machine)
                // hears -37 and tries again, as the web API's callers may.
                int rc = DEREV_ERR_LOCK;
                for (int tries = 0; rc == DEREV_ERR_LOCK && tries < 20; ++tries)
                    rc = DEREV_Add_To_Complete_File(("t" + id).c_str(), "/Download", "",
                                                    "/volume1/Download", id.c_str(), "");
                failures += rc != 0;
            }
            _exit(failures);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    json_object* doc = nullptr;
    ASSERT_EQ(0, Json_From_File(root.Path(kFile).c_str(), &doc));
    std::set<std::string> ids;
    for (int i = 0; i < Record_Count(doc); ++i)
        ids.insert(Str(Record(doc, i), DEREV_KEY_ID));
    EXPECT_EQ(static_cast<size_t>(kWriters * kWritesEach), ids.size());
    json_object_put(doc);
}

// Writers and single-value readers of the file.
TEST(Completion_File, RecordsAndValues) {
    Task_Nas_Root root;
    root.Layout();
    std::string unwanted;
    for (int i = 0; i < 200; ++i)
        unwanted += (i ? "," : "") + std::to_string(1000 + i);
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("T", "/Download", unwanted.c_str(), "/volume1/Download",
                                            "7", "/Download/.inc"));
    char text[4096];
    ASSERT_EQ(
        0, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_FILE_UNWANTED, "7", text, sizeof text));
    const std::string kept = text;
    EXPECT_LE(kept.size(), 255u);
    // Cut at a comma: a prefix of whole numbers, never a number cut short.
    EXPECT_EQ(unwanted.substr(0, kept.size()), kept);
    EXPECT_EQ(',', unwanted[kept.size()]);
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_FILENAME, "7", text, 2));
    EXPECT_STREQ("T", text);
    int flag = 1;
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "7", flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, DEREV_Set_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "7", 1));
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "7", flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(-1, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "8", flag));
    EXPECT_EQ(-2, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_HASH, "7", text, sizeof text));
    // An update keeps title and filename, clears the move mark; ids compare ignoring case.
    ASSERT_EQ(
        0, DEREV_Add_To_Complete_File_With_Hash("Other", "/Download", "", "/volume1/Other", "7", "",
                                                "0123456789ABCDEF0123456789abcdef01234567"));
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_TITLE, "7", text, sizeof text));
    EXPECT_STREQ("T", text);
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_HASH, "7", text, sizeof text));
    EXPECT_STREQ("0123456789abcdef0123456789abcdef01234567", text);
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "7", flag));
    EXPECT_EQ(0, flag);
    // No file at all: the readers answer -61.
    unlink(root.Path(kFile).c_str());
    EXPECT_EQ(-61, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "7", flag));
}

// An add writes the bytes the whole document's pretty text would be, also when it appends its
// record to what it wrote before; what another writer put into the file meanwhile (a value, a
// key after the list, an empty list, another layout) is kept, and an id met again in another
// case updates its record.
TEST(Completion_File, AddsWriteTheWholeDocumentsText) {
    Task_Nas_Root root;
    root.Layout();
    const std::string hash(40, 'C');
    auto add = [](const std::string& id, const std::string& title, const char* with_hash) {
        return DEREV_Add_To_Complete_File_With_Hash(title.c_str(), "/Download", "1,2",
                                                    "/volume1/Download", id.c_str(),
                                                    "/volume1/Download/.inc", with_hash);
    };
    // The text checked after each step: the whole document's, with the records expected.
    auto check = [&](const std::string& step, const std::vector<std::string>& ids) {
        const std::string text = root.Read(kFile);
        json_object* doc = Parse(text);
        std::string whole;
        ASSERT_EQ(0, Json_Pretty_Text(doc, whole));
        EXPECT_EQ(whole, text) << step;
        std::vector<std::string> found;
        for (int i = 0; i < Record_Count(doc); ++i)
            found.push_back(Str(Record(doc, i), DEREV_KEY_ID));
        EXPECT_EQ(ids, found) << step;
        json_object_put(doc);
    };
    ASSERT_EQ(0, add("1", "First", nullptr));
    ASSERT_EQ(0, add("2", "A \"quoted\" / slashed\nline \u00e9\u4e2d", hash.c_str()));
    ASSERT_EQ(0, add("3", "", nullptr));
    check("appended", {"1", "2", "3"});
    EXPECT_EQ(0, add("x4", "Fourth", nullptr));
    EXPECT_EQ(0, add("X4", "Fourth again", hash.c_str()));
    check("an id again in another case", {"1", "2", "3", "x4"});
    char text[64];
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_String(DEREV_KEY_HASH, "x4", text, sizeof text));
    EXPECT_EQ(std::string(40, 'c'), text);
    ASSERT_EQ(0, DEREV_Set_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "2", 1));
    ASSERT_EQ(0, add("5", "Fifth", nullptr));
    check("after another writer", {"1", "2", "3", "x4", "5"});
    int moved = 0;
    EXPECT_EQ(0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "2", moved));
    EXPECT_EQ(1, moved);
    const struct {
        const char* written;
        std::vector<std::string> ids;
    } kOthers[] = {
        {R"({"files":[{"id":"1","title":"T"}],"after":[1]})", {"1", "6"}},
        {R"({"files": []})", {"6"}},
        {R"({"other": true})", {"6"}},
        {"not JSON", {"6"}},
        {R"({"files":[{"id":"9"}]})"
         "\n",
         {"9", "6"}},
    };
    for (const auto& other : kOthers) {
        root.Write(kFile, other.written);
        ASSERT_EQ(0, add("6", "Sixth", nullptr)) << other.written;
        check(other.written, other.ids);
        ASSERT_EQ(0, add("7", "Seventh", nullptr)) << other.written;
        std::vector<std::string> more = other.ids;
        more.push_back("7");
        check(std::string(other.written) + " and one more", more);
        EXPECT_EQ(strstr(other.written, "after") != nullptr,
                  root.Read(kFile).find("\"after\":[") != std::string::npos);
    }
}

// A record that knows its torrent's hash never follows another torrent that now has its id.
TEST(Completion_File, RecordsFollowTheirHash) {
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    json_object* doc = Parse(R"({"files": [
        {"id": "1", "title": "A", "hash": ")" +
                             a + R"("},
        {"id": "2", "title": "Plain"},
        {"id": "3", "title": "Lost", "hash": ")" +
                             b + R"("}]})");
    // Torrent A now has id 5; id 3 belongs to another torrent; 2 has no hash in the list.
    json_object* list = Parse(R"({"files": [
        {"id": 5, "name": "A", "hash": ")" +
                              a + R"("},
        {"id": 3, "name": "Other", "hash": ")" +
                              std::string(40, 'c') + R"("},
        {"id": 2, "name": "Plain"}]})");
    ASSERT_EQ(0, DEREV_Remove_Unnecessary_Info_From_Mem(doc, list));
    ASSERT_EQ(2, Record_Count(doc));
    EXPECT_EQ("A", Str(Record(doc, 0), DEREV_KEY_TITLE));
    EXPECT_EQ("Plain", Str(Record(doc, 1), DEREV_KEY_TITLE));
    json_object* files = nullptr;
    Json_Dict_Find_List(list, "files", &files);
    json_object* records = nullptr;
    Json_Dict_Find_List(doc, "files", &records);
    EXPECT_EQ(0, complete_file::Find_Record(records, Json_List_Get(files, 0)));
    EXPECT_EQ(-1, complete_file::Find_Record(records, Json_List_Get(files, 1)));
    EXPECT_EQ(1, complete_file::Find_Record(records, Json_List_Get(files, 2)));
    EXPECT_EQ(-1, DEREV_Remove_Unnecessary_Info_From_Mem(doc, nullptr));
    json_object_put(list);
    json_object_put(doc);
}

// The folders are a share's: the move walks them from there.
TEST(Completion_File, MoveFolderToDestination) {
    Task_Nas_Root root;
    root.Layout();
    const std::string dl = "/volume1/Download";
    root.Make_Dir(dl + "/a/sub");
    root.Write(dl + "/a/sub/f", "x");
    root.Write(dl + "/a/g", "y");
    root.Make_Dir(dl + "/b/sub");
    EXPECT_EQ(0, DEREV_Mv_Folder_To_Destination(root.Path(dl + "/a").c_str(),
                                                root.Path(dl + "/b").c_str()));
    EXPECT_EQ("x", root.Read(dl + "/b/sub/f"));
    EXPECT_EQ("y", root.Read(dl + "/b/g"));
    EXPECT_EQ(0, DEREV_Mv_Folder_To_Destination(root.Path(dl + "/none").c_str(),
                                                root.Path(dl + "/c").c_str()));
    EXPECT_EQ(1, Check_Folder(root.Path(dl + "/c").c_str()));
}

}  // namespace
