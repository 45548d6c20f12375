// The task library against the real torrent daemon: corvexd installed at its program path in a
// NAS root and started by the dispatcher itself, then the settings save hand-shake, removal of
// a user's torrents, and the completion pass moving finished data and stopping an idle daemon.
// The program runs in its own IPC, PID and mount namespaces, each fixture in its own network
// namespace; sanitizer reports of the detached daemon go to files that the fixture checks.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/app-settings.h"
#include "task-library/benc-ptr.h"
#include "task-library/complete-pass.h"
#include "task-library/complete.h"
#include "task-library/corvexd-interface.h"
#include "task-library/extract.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/torrent-query.h"
#include "tests/rpc/rpc-root.h"

namespace fs = std::filesystem;

namespace {

using Benc = Benc_Ptr;

using Json = Json_Ptr;

Benc Parsed(const std::string& json) {
    Benc b(static_cast<cx_benc*>(calloc(1, sizeof(cx_benc))));
    EXPECT_EQ(0, cx_jsonParse("test", json.data(), json.size(), b.get(), nullptr)) << json;
    return b;
}

std::string Str(const cx_benc* dict, const char* key) {
    const char* value = nullptr;
    return cx_bencDictFindStr(const_cast<cx_benc*>(dict), key, &value) ? value : "<none>";
}

std::string Text(json_object* dict, const char* key) {
    json_object* value = nullptr;
    return json_object_object_get_ex(dict, key, &value) ? json_object_get_string(value) : "<none>";
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls condition every 50 ms for up to ms; its last value.
template <typename F>
bool Wait(F condition, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition())
            return true;
        usleep(50000);
    }
    return condition();
}

bool Daemon_Runs() {
    return Is_Process_Existed(CX_DAEMON_PROGRAM) == 1;
}

// A NAS root with corvexd installed (by the test kit, with its first settings) and not yet
// running; the daemon is stopped with SIGTERM when the fixture ends.
class Corvexd_Root : public Rpc_Nas_Root {
public:
    Corvexd_Root() : reports_(Path("/tmp/asan-reports")) {
        Make_Dir("/tmp/asan-reports");
        const char* saved = getenv("ASAN_OPTIONS");
        saved_ = saved != nullptr ? saved : "";
        setenv("ASAN_OPTIONS",
               ((saved_.empty() ? "" : saved_ + ":") + "log_path=" + reports_ + "/asan").c_str(),
               1);
        const std::string command = std::string("/usr/bin/python3 ") + PELLORAN_NASKIT +
                                    " corvexd '" + Dir() + "' --program " + PELLORAN_CORVEXD +
                                    " > /dev/null";
        EXPECT_EQ(0, system(command.c_str()));
    }

    ~Corvexd_Root() {
        Stop();
        setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        std::string found;
        for (const auto& entry : fs::directory_iterator(reports_))
            found += Slurp(entry.path()) + "\n";
        EXPECT_EQ("", found) << "sanitizer reports of the daemon";
    }

    // Ends the daemon as the service does (SIGTERM) and waits until it is gone.
    void Stop() const {
        int pid = -1;
        if (Check_Process(CX_DAEMON_PID_FILE, &pid) == 0 && pid > 1)
            kill(pid, SIGTERM);
        EXPECT_TRUE(Wait([] { return !Daemon_Runs(); }, 15000));
    }

    // Files of random bytes under a folder of a share and a .torrent of them by mktorrent
    // (32 KiB pieces); the .torrent's path.
    std::string Data_And_Torrent(const std::string& folder, const std::string& name,
                                 const std::vector<size_t>& sizes) const {
        std::mt19937 random(static_cast<unsigned>(sizes.size() * 7919 + name.size()));
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string bytes(sizes[i], '\0');
            for (char& c : bytes)
                c = static_cast<char>(random());
            Write(folder + "/" + name + "/f" + std::to_string(i) + ".bin", bytes);
        }
        return Torrent_Of(Path(folder + "/" + name), name);
    }

    // A .torrent by mktorrent of a file or folder (32 KiB pieces), saved as name; its path.
    std::string Torrent_Of(const std::string& data, const std::string& name) const {
        const std::string out = Path("/tmp/" + name + ".torrent");
        const std::string command = "mktorrent -a http://127.0.0.1:1/announce -l 15 -o '" + out +
                                    "' '" + data + "' > /dev/null";
        EXPECT_EQ(0, system(command.c_str()));
        return out;
    }

private:
    std::string reports_;
    std::string saved_;
};

// Adds a .torrent for a user with the task library's add; the new torrent's id, or -1.
int Add(const std::string& torrent, const char* user, const char* download_dir) {
    Benc arguments = Parsed("{}");
    cx_bencDictAddStr(arguments.get(), "filename", torrent.c_str());
    cx_bencDictAddStr(arguments.get(), CX_KEY_DOWNLOAD_DIR, download_dir);
    cx_bencDictAddStr(arguments.get(), CX_KEY_USER_NAME, user);
    cx_benc* out = nullptr;
    const int rc = DEREV_Torrent_Add(&out, arguments.get());
    Benc reply(out);
    EXPECT_EQ(0, rc);
    int64_t id = -1;
    if (!cx_bencDictFindInt(reply.get(), "id", &id))
        ADD_FAILURE() << "no id in the add's reply";
    return static_cast<int>(id);
}

// The daemon's list through the task library: the "files" of every torrent.
Json List() {
    json_object* out = nullptr;
    EXPECT_EQ(0, Torrent_Query_List(&out));
    return Json(out);
}

// (name, owner) of every torrent of the list, sorted by id.
std::vector<std::pair<std::string, std::string>> Owners() {
    Json list = List();
    json_object* files = nullptr;
    std::vector<std::pair<int, std::pair<std::string, std::string>>> by_id;
    if (json_object_object_get_ex(list.get(), "files", &files))
        for (size_t i = 0; i < json_object_array_length(files); ++i) {
            json_object* t = json_object_array_get_idx(files, i);
            by_id.push_back({atoi(Text(t, "id").c_str()), {Text(t, "name"), Text(t, "owner")}});
        }
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : by_id)
        out.push_back(entry.second);
    return out;
}

// One torrent's record of the list ("percent", "status"...), or an empty object.
Json Listed(int id) {
    Json list = List();
    json_object* files = nullptr;
    if (json_object_object_get_ex(list.get(), "files", &files))
        for (size_t i = 0; i < json_object_array_length(files); ++i) {
            json_object* t = json_object_array_get_idx(files, i);
            if (Text(t, "id") == std::to_string(id))
                return Json(json_object_get(t));
        }
    return Json(json_object_new_object());
}

// The folder the daemon reports for a torrent's data, as the detail shows it (virtual).
std::string Location(int id) {
    json_object* detail = nullptr;
    if (Torrent_Query_Detail(std::to_string(id).c_str(), &detail) != 0)
        return "<none>";
    Json kept(detail);
    return Text(detail, "download_dir");
}

TEST(Corvexd_Task_Library, SettingsSaveIsAcknowledgedAndReadBack) {
    Corvexd_Root root;
    root.Make_Dir("/volume1/Watch/alice");
    ASSERT_FALSE(Daemon_Runs());
    // A folder that names no share: nothing is sent, the daemon is not even started.
    Benc bad = Parsed(R"({"download-dir": "/NoSuchShare"})");
    cx_benc* out = nullptr;
    EXPECT_EQ(-1, DEREV_Session_Set(&out, bad.get()));
    Benc(out).reset();
    EXPECT_FALSE(Daemon_Runs());

    // The watch folder is not the daemon's own setting: another program writes it into the
    // file, and every save of the daemon keeps it.
    Json first(json_object_from_file(root.Path(CX_DAEMON_SETTINGS_FILE).c_str()));
    ASSERT_NE(nullptr, first.get());
    json_object_object_add(first.get(), CX_KEY_WATCH_DIR,
                           json_object_new_string(root.Path("/volume1/Watch/alice").c_str()));
    json_object_object_add(first.get(), CX_KEY_WATCH_DIR_ENABLED, json_object_new_boolean(1));
    ASSERT_EQ(0, json_object_to_file(root.Path(CX_DAEMON_SETTINGS_FILE).c_str(), first.get()));

    Benc arguments = Parsed(R"({"download-dir": "/Public", "speed-limit-down": 123,
                                "speed-limit-down-enabled": true, "download-queue-size": 7})");
    out = nullptr;
    // The dispatcher starts the daemon, sends session-set, and the daemon saves its settings
    // without the settings lock that the hand-shake holds.
    EXPECT_EQ(0, DEREV_Session_Set(&out, arguments.get()));
    Benc(out).reset();
    EXPECT_TRUE(Daemon_Runs());
    EXPECT_FALSE(root.Wait_For(CX_DAEMON_SIGNAL_ACK, 0)) << "the acknowledgement is consumed";
    Json saved(json_object_from_file(root.Path(CX_DAEMON_SETTINGS_FILE).c_str()));
    ASSERT_NE(nullptr, saved.get());
    EXPECT_EQ(root.Path("/volume1/Public"), Text(saved.get(), CX_KEY_DOWNLOAD_DIR));
    EXPECT_EQ("123", Text(saved.get(), "speed-limit-down"));
    EXPECT_EQ("7", Text(saved.get(), CX_KEY_DOWNLOAD_QUEUE_SIZE));
    EXPECT_EQ(root.Path("/volume1/Watch/alice"), Text(saved.get(), CX_KEY_WATCH_DIR));

    // Read back as preferences, with the watch folder of the file the daemon wrote.
    out = nullptr;
    EXPECT_EQ(0, DEREV_Session_Get(&out));
    Benc preferences(out);
    EXPECT_EQ("/Public", Str(preferences.get(), "default_dl_dir"));
    EXPECT_EQ("/Watch/alice", Str(preferences.get(), "dropscout"));
    int64_t number = 0;
    EXPECT_TRUE(cx_bencDictFindInt(preferences.get(), "max_dl_rate", &number) && number == 123);
    EXPECT_TRUE(cx_bencDictFindInt(preferences.get(), "max_dl_number", &number) && number == 7);
    bool flag = false;
    EXPECT_TRUE(cx_bencDictFindBool(preferences.get(), "enable_watch", &flag) && flag);

    // A second save with the daemon running: a fresh acknowledgement, not the first one.
    Benc again = Parsed(R"({"speed-limit-down": 456})");
    out = nullptr;
    EXPECT_EQ(0, DEREV_Session_Set(&out, again.get()));
    Benc(out).reset();
    saved.reset(json_object_from_file(root.Path(CX_DAEMON_SETTINGS_FILE).c_str()));
    EXPECT_EQ("456", Text(saved.get(), "speed-limit-down"));
}

TEST(Corvexd_Task_Library, RemovalByUserKeepsOtherUsersAndTheData) {
    Corvexd_Root root;
    const std::string a1 = root.Data_And_Torrent("/volume1/Download", "alice-one", {5000});
    const std::string a2 = root.Data_And_Torrent("/volume1/Download", "alice-two", {7000});
    const std::string b1 = root.Data_And_Torrent("/volume1/Download", "bob-one", {3000});
    ASSERT_GT(Add(a1, "alice", "/Download"), 0);
    ASSERT_GT(Add(b1, "bob", "/Download"), 0);
    ASSERT_GT(Add(a2, "alice", "/Download"), 0);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"alice-one", "alice"}, {"bob-one", "bob"}, {"alice-two", "alice"}}),
              Owners());
    EXPECT_EQ(0, DEREV_Torrent_Remove_User("alice"));
    EXPECT_TRUE(Wait([] { return Owners().size() == 1; }));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"bob-one", "bob"}}), Owners());
    EXPECT_TRUE(fs::exists(root.Path("/volume1/Download/alice-one/f0.bin")));
    EXPECT_TRUE(fs::exists(root.Path("/volume1/Download/alice-two/f0.bin")));
    // A user without torrents: nothing changes.
    EXPECT_EQ(0, DEREV_Torrent_Remove_User("carol"));
    EXPECT_EQ(1u, Owners().size());
}

class Corvexd_Completion : public testing::Test {
protected:
    Corvexd_Root root;
    std::string incomplete = root.Path("/volume1/Download/.incomplete");
    std::string movies = root.Path("/volume1/Download/Movies");

    void SetUp() override {
        root.Make_Dir("/volume1/Download/Movies");
        root.Make_Dir("/volume1/Download/.incomplete");
    }
};

// A torrent added on complete data verifies to 100 %; the pass moves it to its destination with
// one set-location, the daemon reports the new place, and the next pass sends nothing more.
TEST_F(Corvexd_Completion, FinishedTorrentMovesOnceAndTheDataFollows) {
    const std::string torrent =
        root.Data_And_Torrent("/volume1/Download/.incomplete", "Film", {100000, 33000});
    const std::string original = root.Read("/volume1/Download/.incomplete/Film/f0.bin");
    const int id = Add(torrent, "alice", "/Download/.incomplete");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(Wait([id] { return Text(Listed(id).get(), "percent") == "1"; }))
        << json_object_to_json_string(Listed(id).get());
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("Film", "/Download/Movies", "", movies.c_str(),
                                            std::to_string(id).c_str(), "/Download/.incomplete"));
    json_object* loaded = nullptr;
    ASSERT_EQ(0, Json_From_File(root.Path(DEREV_COMPLETE_FILE).c_str(), &loaded));
    Json doc(loaded);
    int may_stop = 0;
    int in_use = 1;
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    int moved = 0;
    EXPECT_EQ(
        0, DEREV_Get_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, std::to_string(id).c_str(), moved));
    EXPECT_EQ(1, moved);
    // The daemon moves the data after its reply: wait until it reports the move done.
    EXPECT_TRUE(Wait([&] {
        return Location(id) == "/Download/Movies" && !fs::exists(incomplete + "/Film");
    })) << Location(id);
    EXPECT_EQ(original, root.Read("/volume1/Download/Movies/Film/f0.bin"));
    EXPECT_TRUE(fs::exists(movies + "/Film/f1.bin"));
    EXPECT_EQ("1", Text(Listed(id).get(), "percent"));

    // Elsewhere by hand: a pass that sent set-location again would bring it back.
    const std::string elsewhere = root.Path("/volume1/Public");
    cx_benc* out = nullptr;
    EXPECT_EQ(0,
              DEREV_Torrent_Set_Location(&out, std::to_string(id).c_str(), elsewhere.c_str(), 1));
    Benc(out).reset();
    EXPECT_TRUE(Wait([&] { return Location(id) == "/Public" && !fs::exists(movies + "/Film"); }))
        << Location(id);
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    EXPECT_EQ("/Public", Location(id));
    EXPECT_TRUE(fs::exists(elsewhere + "/Film/f0.bin"));
    EXPECT_FALSE(fs::exists(movies + "/Film"));
    // A seeding torrent keeps the daemon wanted.
    EXPECT_EQ(DEREV_STATE_YES, may_stop);
    EXPECT_TRUE(Daemon_Runs());
}

// The same torrent for an archive: once the completion pass has moved it, the extraction pass
// over the daemon's list extracts it with the real 7z beside it, as its owner.
TEST_F(Corvexd_Completion, MovedArchiveIsExtractedFromTheDaemonsList) {
    // The tool runs as the user, who must reach the archive and the volume's temporary folder.
    chmod(root.Dir().c_str(), 0755);
    chmod(root.Path("/volume1/Download").c_str(), 0777);
    fs::create_directories(root.Path("/usr/builtin/bin"));
    fs::remove(root.Path("/usr/builtin/bin/7z"));
    fs::create_symlink("/usr/bin/7z", root.Path("/usr/builtin/bin/7z"));
    root.Write("/usr/local/Vantorium/pelloran/etc/extract_file.json", R"({"files": []})");
    ASSERT_EQ(0, Set_DEREV_Extract_Setting("alice", "", 1, 0));
    root.Write("/src/content/a.txt", "hello");
    const std::string zip = "cd '" + root.Path("/src") + "' && 7z a -tzip -- '" + incomplete +
                            "/pack.zip' content > /dev/null";
    ASSERT_EQ(0, system(zip.c_str()));
    const std::string torrent = root.Torrent_Of(incomplete + "/pack.zip", "pack");
    const int id = Add(torrent, "alice", "/Download/.incomplete");
    ASSERT_GT(id, 0);
    const std::string text_id = std::to_string(id);
    EXPECT_TRUE(Wait([id] { return Text(Listed(id).get(), "percent") == "1"; }));

    json_object* loaded = nullptr;
    ASSERT_EQ(
        0, Json_From_File(root.Path("/usr/local/Vantorium/pelloran/etc/extract_file.json").c_str(),
                          &loaded));
    Json list(loaded);
    // Not at its destination yet: the record waits.
    EXPECT_GE(DEREV_Extract_Daemon(list.get(), 1), 0);
    EXPECT_FALSE(fs::exists(root.Path("/volume1/Download/pack")));

    const std::string download = root.Path("/volume1/Download");
    ASSERT_EQ(0, DEREV_Add_To_Complete_File("pack.zip", "/Download", "", download.c_str(),
                                            text_id.c_str(), "/Download/.incomplete"));
    ASSERT_EQ(0, Json_From_File(root.Path(DEREV_COMPLETE_FILE).c_str(), &loaded));
    Json doc(loaded);
    int may_stop = 0;
    int in_use = 1;
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    EXPECT_TRUE(Wait([&] {
        return Location(id) == "/Download" && !fs::exists(incomplete + "/pack.zip");
    })) << Location(id);
    EXPECT_TRUE(fs::exists(download + "/pack.zip"));

    EXPECT_GE(DEREV_Extract_Daemon(list.get(), 0), 0);
    EXPECT_EQ("hello", root.Read("/volume1/Download/pack/content/a.txt"));
    struct stat st {};
    EXPECT_EQ(0, stat(root.Path("/volume1/Download/pack/content/a.txt").c_str(), &st));
    EXPECT_EQ(1001u, st.st_uid);
    EXPECT_TRUE(fs::exists(download + "/pack.zip")) << "kept without automatic removal";
    // Done: a later pass does not extract it again.
    EXPECT_GE(DEREV_Extract_Daemon(list.get(), 0), 0);
    EXPECT_FALSE(fs::exists(root.Path("/volume1/Download/pack(1)")));
}

// With no torrents and no records, a pass that may stop the daemon and finds it unused stops
// it; the daemon ends cleanly (no sanitizer report) and the next request starts it again.
TEST_F(Corvexd_Completion, IdleDaemonIsStoppedAndStartedAgainOnDemand) {
    root.Launch_Standin("tvk-daemon");
    Cx_Start_Corvex_If_Absent();
    ASSERT_TRUE(Daemon_Runs());
    Json doc(json_tokener_parse(R"({"files": []})"));
    int may_stop = DEREV_STATE_YES;
    int in_use = DEREV_STATE_YES;
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    EXPECT_TRUE(Daemon_Runs()) << "in use: it stays";
    in_use = DEREV_STATE_NO;
    DEREV_Complete_Action(doc.get(), 0, may_stop, in_use);
    EXPECT_EQ(DEREV_STATE_STOPPED, may_stop);
    EXPECT_EQ(DEREV_STATE_STOPPED, in_use);
    EXPECT_TRUE(Wait([] { return !Daemon_Runs(); }));
    EXPECT_NE(std::string::npos, root.Standin_Log("tvk-daemon").find("SIGILL"));
    EXPECT_TRUE(Owners().empty());
    EXPECT_TRUE(Daemon_Runs());
}

}  // namespace
