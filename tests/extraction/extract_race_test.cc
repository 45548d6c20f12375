// Extraction and the completion move while the user swaps what root works on: a swapper
// running as the user watches with inotify and, the moment root makes (or writes) the entry it
// waits for, exchanges it (renameat2 RENAME_EXCHANGE) with its own link to a root-only file or
// folder of a sentinel outside the NAS root. The sentinel keeps owner, mode and bytes, and every
// run the swapper did not reach still produces its output. Rounds per case:
// PELLORAN_RACE_ROUNDS (default 6, which CI runs; the folder variant always 20).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/complete.h"
#include "task-library/extract.h"
#include "task-library/owned-path.h"
#include "tests/extraction/extract-fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAlice = 1001, kUsers = 100;

int Rounds() {
    const char* text = getenv("PELLORAN_RACE_ROUNDS");
    const int rounds = text != nullptr ? atoi(text) : 0;
    return rounds > 0 ? rounds : 6;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What root owns outside the NAS root: "secret" (0600), "vault" (0700) holding "inner" and
// files named as the archives and inner tars that root removes after a run.
class Sentinel {
public:
    explicit Sentinel(const std::vector<std::string>& names) {
        char tmpl[] = "/tmp/extract-race-XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        Put("secret", "root's secret\n", 0600);
        fs::create_directory(dir_ + "/vault");
        chmod((dir_ + "/vault").c_str(), 0700);
        Put("vault/inner", "root's inner file\n", 0600);
        for (const std::string& name : names)
            Put("vault/" + name, "root's " + name + "\n", 0644);
        before_ = State();
    }
    ~Sentinel() { fs::remove_all(dir_); }
    std::string File() const { return dir_ + "/secret"; }
    std::string Folder() const { return dir_ + "/vault"; }
    // Every entry's owner, mode and bytes, as they were at the start.
    bool Unchanged() const { return State() == before_; }
    std::string Changes() const {
        std::string out;
        const auto now = State();
        for (const auto& [path, what] : before_) {
            auto found = now.find(path);
            if (found == now.end())
                out += path + " gone; ";
            else if (found->second != what)
                out += path + " changed to " + found->second + "; ";
        }
        for (const auto& [path, what] : now)
            if (before_.count(path) == 0)
                out += path + " added; ";
        return out;
    }

private:
    void Put(const std::string& name, const std::string& bytes, mode_t mode) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
        chmod((dir_ + "/" + name).c_str(), mode);
    }
    std::map<std::string, std::string> State() const {
        std::map<std::string, std::string> state;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            struct stat st {};
            lstat(entry.path().c_str(), &st);
            std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                               std::to_string(st.st_mode);
            if (S_ISREG(st.st_mode))
                what += " " + Slurp(entry.path());
            state[entry.path()] = what;
        }
        struct stat st {};
        lstat(dir_.c_str(), &st);
        state[dir_] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        return state;
    }

    std::string dir_;
    std::map<std::string, std::string> before_;
};

// What the swapper waits for and what it exchanges.
struct Swap_Plan {
    std::string watch;     // the folder watched
    std::string name;      // the folder whose making there triggers ("": the first one made)
    std::string written;   // set: then wait in that new folder until this file is written
    std::string exchange;  // what is exchanged ("": the triggering folder itself)
    std::string link;      // the user's link, made beside what is exchanged
    std::string target;    // where the link leads
};

// The swapper: a process of the user's, ready once its watch is in place.
class Swapper {
public:
    explicit Swapper(const Swap_Plan& plan) {
        int ready[2];
        int stop[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop[1]);
            _exit(Run(plan, ready[1], stop[0]));
        }
        close(ready[1]);
        close(stop[0]);
        ready_ = ready[0];
        stop_ = stop[1];
        char byte = 0;
        ok_ = pid_ > 0 && read(ready_, &byte, 1) == 1 && byte == 'r';
    }
    ~Swapper() { Swapped(); }
    bool Ready() const { return ok_; }
    // Ends the swapper: whether it made its exchange.
    bool Swapped() {
        if (pid_ <= 0)
            return swapped_;
        close(stop_);
        char byte = 0;
        swapped_ = read(ready_, &byte, 1) == 1 && byte == '1';
        close(ready_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return swapped_;
    }

private:
    static int Run(const Swap_Plan& plan, int ready, int stop) {
        if (setgroups(0, nullptr) != 0 || setgid(kUsers) != 0 || setuid(kAlice) != 0)
            return 1;
        if (symlink(plan.target.c_str(), plan.link.c_str()) != 0)
            return 1;
        const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (in < 0 || inotify_add_watch(in, plan.watch.c_str(), IN_CREATE) < 0)
            return 1;
        if (write(ready, "r", 1) != 1)
            return 1;
        std::string made;  // the folder that was made, once seen
        int inner = -1;
        for (;;) {
            pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return 1;
            if (fds[1].revents != 0)
                break;
            alignas(inotify_event) char buffer[8192];
            const ssize_t n = read(in, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (made.empty() && event->wd != inner && (event->mask & IN_ISDIR) != 0 &&
                    (plan.name.empty() || name == plan.name)) {
                    made = plan.watch + "/" + name;
                    if (plan.written.empty())
                        return Exchange(plan, made, ready);
                    // Root gives the folder to the user right after making it.
                    for (int tries = 0; inner < 0 && tries < 5000; ++tries) {
                        inner = inotify_add_watch(in, made.c_str(), IN_CLOSE_WRITE);
                        if (inner < 0)
                            usleep(200);
                    }
                } else if (event->wd == inner && inner >= 0 && name == plan.written) {
                    return Exchange(plan, made, ready);
                }
            }
        }
        return write(ready, "0", 1) == 1 ? 0 : 1;
    }
    static int Exchange(const Swap_Plan& plan, const std::string& made, int ready) {
        const std::string what = plan.exchange.empty() ? made : plan.exchange;
        const bool done =
            renameat2(AT_FDCWD, what.c_str(), AT_FDCWD, plan.link.c_str(), RENAME_EXCHANGE) == 0;
        return write(ready, done ? "1" : "0", 1) == 1 ? 0 : 1;
    }

    pid_t pid_ = -1;
    int ready_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    bool swapped_ = false;
};

// Runs one round, with the swapper armed on every other one: whether it made its exchange.
template <typename Run>
bool Round(int round, const Swap_Plan& plan, Run run) {
    std::unique_ptr<Swapper> swapper;
    if (round % 2 == 0) {
        swapper = std::make_unique<Swapper>(plan);
        EXPECT_TRUE(swapper->Ready());
    }
    run();
    return swapper && swapper->Swapped();
}

struct Kind {
    const char* title;
    std::vector<std::string> make;  // the archive from "content", named "@"
    const char* folder;             // the output folder's name
};

const std::vector<Kind> kKinds = {
    {"a.zip", {"7z", "a", "-tzip", "@", "content"}, "a"},
    {"a.7z", {"7z", "a", "@", "content"}, "a"},
    {"a.tar", {"tar", "-cf", "@", "content"}, "a"},
    {"a.tgz", {"tar", "-czf", "@", "content"}, "a"},
    {"a.tar.gz", {"tar", "-czf", "@", "content"}, "a.tar"},
    {"a.tar.bz2", {"tar", "-cjf", "@", "content"}, "a.tar"},
    {"a.tar.xz", {"tar", "-cJf", "@", "content"}, "a.tar"},
};

// How the runs of one case went.
struct Tally {
    int runs = 0;
    int raced = 0;
    int raced_output = 0;  // raced, and the output is in the real folder (wherever it now is)
    int unraced_output = 0;
    std::string Text() const {
        return std::to_string(runs) + " runs, " + std::to_string(raced) + " raced (" +
               std::to_string(raced_output) + " with output in the real folder, " +
               std::to_string(raced - raced_output) + " refused), " + std::to_string(runs - raced) +
               " not raced (" + std::to_string(unraced_output) + " with output)";
    }
};

class ExtractionRace : public testing::Test {
protected:
    Extract_Root root;
    std::string dl = root.Download();
    std::string src = root.Path("/src");
    std::string tmp = root.Path("/volume1/.@tmp");

    void SetUp() override {
        fs::create_directories(src + "/content/sub");
        std::ofstream(src + "/content/a.txt") << "hello";
        std::ofstream(src + "/content/sub/b.txt") << "world";
        char out[4096];
        ASSERT_EQ(0, Get_Temp_Folder_Of_Volume_By_Id(1, out, sizeof out));
    }

    // A folder of alice's below Download, with a copy of the archive in it.
    std::string Run_Folder(const std::string& name, const std::string& archive,
                           const std::string& title) {
        const std::string folder = dl + "/" + name;
        fs::create_directory(folder);
        EXPECT_EQ(0, chown(folder.c_str(), kAlice, kUsers));
        chmod(folder.c_str(), 0755);
        if (!archive.empty()) {
            fs::copy_file(archive, folder + "/" + title);
            EXPECT_EQ(0, chown((folder + "/" + title).c_str(), kAlice, kUsers));
        }
        return folder;
    }

    std::string Make_Archive(const Kind& kind) {
        const std::string path = root.Path("/archives/" + std::string(kind.title));
        fs::create_directories(root.Path("/archives"));
        std::vector<std::string> argv = kind.make;
        for (std::string& arg : argv)
            if (arg == "@")
                arg = path;
        EXPECT_EQ(0, Extract_Root::Run(argv, src)) << kind.title;
        return path;
    }

    // One extraction pass over a list of the one archive in folder.
    void Extract(int id, const std::string& folder, const std::string& title, int auto_remove) {
        const std::string text_id = std::to_string(id);
        const std::string name = folder.substr(dl.size() + 1);
        root.Write(DEREV_COMPLETE_FILE, R"({"files": [{"id": ")" + text_id + R"(", "title": ")" +
                                            title + R"(", "tar_dir": "/Download/)" + name +
                                            R"(", "save_path": ")" + folder +
                                            R"(", "is_move_to_tar_dir": true}]})");
        json_object* list = nullptr;
        ASSERT_EQ(0,
                  Json_From_String((R"({"files": [{"id": )" + text_id + R"(, "title": ")" + title +
                                    R"(", "owner": "alice", "percent": 1.0, "complete_time": 5,)"
                                    R"( "is_extracted": 0, "is_done": 0, "enable_auto_extract": 1,)"
                                    R"( "enable_auto_remove_after_complete": )" +
                                    std::to_string(auto_remove) + R"(, "passwords": ""}]})")
                                       .c_str(),
                                   &list));
        EXPECT_EQ(0, DEREV_Check_File_To_Extract(list));
        json_object_put(list);
    }

    static bool Has_Output(const std::string& folder) {
        return Slurp(folder + "/content/a.txt") == "hello" &&
               Slurp(folder + "/content/sub/b.txt") == "world";
    }
    static uid_t Owner(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }

    // Rounds of one archive kind: every other one with the swapper armed on the output folder,
    // which it exchanges with a link to the sentinel's target.
    Tally Race_Output_Folder(const Kind& kind, int rounds, const std::string& target,
                             const std::string& tag) {
        const std::string archive = Make_Archive(kind);
        Tally tally;
        for (int i = 0; i < rounds; ++i) {
            const std::string folder = Run_Folder(tag + std::to_string(i), archive, kind.title);
            const bool raced =
                Round(i, Swap_Plan{folder, kind.folder, "", "", folder + "/swapped", target},
                      [&] { Extract(i + 1, folder, kind.title, 0); });
            ++tally.runs;
            if (raced) {
                ++tally.raced;
                tally.raced_output += Has_Output(folder + "/swapped");
                continue;
            }
            const std::string out = folder + "/" + kind.folder;
            EXPECT_TRUE(Has_Output(out)) << kind.title << " round " << i;
            EXPECT_EQ(static_cast<uid_t>(kAlice), Owner(out));
            tally.unraced_output += Has_Output(out);
        }
        return tally;
    }
};

// The output folder exchanged with a link to a root-only file (every archive kind) and to a
// root-only folder (the folder variant): never chmodded, chowned or filled through the link.
TEST_F(ExtractionRace, OutputFolderSwappedForALink) {
    Sentinel sentinel({});
    const int rounds = Rounds();
    for (const Kind& kind : kKinds) {
        const Tally tally =
            Race_Output_Folder(kind, rounds, sentinel.File(), std::string("f-") + kind.title + "-");
        printf("output folder, link to a file, %s: %s\n", kind.title, tally.Text().c_str());
        EXPECT_GT(tally.raced, 0) << kind.title;
        EXPECT_EQ(tally.runs - tally.raced, tally.unraced_output) << kind.title;
        EXPECT_TRUE(sentinel.Unchanged()) << kind.title << ": " << sentinel.Changes();
    }
    const Tally tally = Race_Output_Folder(kKinds[0], 20, sentinel.Folder(), "d-");
    printf("output folder, link to a folder, %s: %s\n", kKinds[0].title, tally.Text().c_str());
    EXPECT_GT(tally.raced, 0);
    EXPECT_EQ(tally.runs - tally.raced, tally.unraced_output);
    EXPECT_TRUE(sentinel.Unchanged()) << sentinel.Changes();
}

// The temporary folder of a .tgz exchanged, once the inner tar is written, with a link to a
// root-only folder holding a file of the inner tar's name: that file stays.
TEST_F(ExtractionRace, TemporaryFolderSwappedBeforeTheInnerTarGoes) {
    Sentinel sentinel({"a.tar"});
    const Kind& tgz = kKinds[3];
    const std::string archive = Make_Archive(tgz);
    Tally tally;
    for (int i = 0; i < Rounds(); ++i) {
        const std::string folder = Run_Folder("t-" + std::to_string(i), archive, tgz.title);
        const bool raced =
            Round(i, Swap_Plan{tmp, "", "a.tar", "", tmp + "/swapped", sentinel.Folder()},
                  [&] { Extract(i + 1, folder, tgz.title, 0); });
        ++tally.runs;
        if (raced) {
            ++tally.raced;
            tally.raced_output += Has_Output(folder + "/a");
            // The user's leftovers: the link and the emptied folder it took the place of.
            for (const auto& entry : fs::directory_iterator(tmp))
                fs::remove_all(entry.path());
        } else {
            EXPECT_TRUE(Has_Output(folder + "/a")) << "round " << i;
            tally.unraced_output += Has_Output(folder + "/a");
        }
        EXPECT_TRUE(sentinel.Unchanged()) << "round " << i << ": " << sentinel.Changes();
    }
    printf("temporary folder of %s: %s\n", tgz.title, tally.Text().c_str());
    EXPECT_GT(tally.raced, 0);
    EXPECT_EQ(tally.runs - tally.raced, tally.unraced_output);
}

// With automatic removal, the download folder exchanged (once the output folder is made) with
// a link to a root-only folder holding a file of the archive's name: the archive removed is
// the one extracted, in the folder as it was walked.
TEST_F(ExtractionRace, DownloadFolderSwappedBeforeTheArchiveGoes) {
    const Kind& zip = kKinds[0];
    Sentinel sentinel({zip.title});
    const std::string archive = Make_Archive(zip);
    Tally tally;
    for (int i = 0; i < Rounds(); ++i) {
        const std::string name = "r-" + std::to_string(i);
        const std::string folder = Run_Folder(name, archive, zip.title);
        const bool raced = Round(
            i,
            Swap_Plan{folder, zip.folder, "", folder, dl + "/swapped-" + name, sentinel.Folder()},
            [&] { Extract(i + 1, folder, zip.title, 1); });
        // Where the folder walked at the start is now.
        const std::string real = raced ? dl + "/swapped-" + name : folder;
        ++tally.runs;
        tally.raced += raced;
        const bool done = Has_Output(real + "/a") && !fs::exists(real + "/" + zip.title);
        (raced ? tally.raced_output : tally.unraced_output) += done;
        EXPECT_TRUE(raced || done) << "round " << i;
    }
    printf("download folder with automatic removal: %s\n", tally.Text().c_str());
    EXPECT_GT(tally.raced, 0);
    EXPECT_EQ(tally.runs - tally.raced, tally.unraced_output);
    EXPECT_TRUE(sentinel.Unchanged()) << sentinel.Changes();
}

// The completion move's new destination exchanged with a link to a root-only folder: nothing
// is moved into it, and the moves not raced move everything.
TEST_F(ExtractionRace, CompletionMoveDestinationSwapped) {
    Sentinel sentinel({});
    Tally tally;
    for (int i = 0; i < Rounds(); ++i) {
        const std::string folder = Run_Folder("m-" + std::to_string(i), "", "");
        const std::string source = folder + "/source";
        fs::create_directories(source + "/sub");
        std::ofstream(source + "/f") << "data";
        std::ofstream(source + "/sub/g") << "more";
        for (const char* path : {"", "/sub", "/f", "/sub/g"})
            EXPECT_EQ(0, chown((source + path).c_str(), kAlice, kUsers));
        int rc = 0;
        const bool raced = Round(
            i, Swap_Plan{folder, "dest", "", "", folder + "/swapped", sentinel.Folder()}, [&] {
                rc = DEREV_Mv_Folder_To_Destination(source.c_str(), (folder + "/dest").c_str());
            });
        ++tally.runs;
        const auto moved = [](const std::string& to) {
            return Slurp(to + "/f") == "data" && Slurp(to + "/sub/g") == "more";
        };
        if (raced) {
            ++tally.raced;
            tally.raced_output += moved(folder + "/swapped");
            // Refused: -40, the source untouched.
            EXPECT_TRUE(moved(folder + "/swapped") || (rc == -ELOOP && moved(source)));
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(moved(folder + "/dest")) << "round " << i;
            EXPECT_EQ(static_cast<uid_t>(kAlice), Owner(folder + "/dest"));
            tally.unraced_output += moved(folder + "/dest");
        }
    }
    printf("completion move: %s\n", tally.Text().c_str());
    EXPECT_GT(tally.raced, 0);
    EXPECT_EQ(tally.runs - tally.raced, tally.unraced_output);
    EXPECT_TRUE(sentinel.Unchanged()) << sentinel.Changes();
}

}  // namespace
