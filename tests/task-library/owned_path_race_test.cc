// The walker under attack: a random tree of folders below a user's task folder, links planted
// at random places, and a second thread that keeps swapping folders with links to a sentinel
// outside the NAS root and with another user's folders (renameat2 RENAME_EXCHANGE, as the user
// can through file sharing) while files and folders are created, written, reopened and removed
// through the walker. Whatever the walker made, wrote or removed lies under the task's folder;
// the sentinel and the other user's folders are as they were. Seeded: PELLORAN_SEED repeats a
// run; the seed is printed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nas/owner.h"
#include "task-library/owned-path.h"
#include "tests/task-library/task-root.h"

namespace {

constexpr int kAlice = 1001, kBob = 1002, kUsers = 100;
const Owned_User kBobUser{kBob, kUsers};
constexpr int kFolders = 24;
constexpr int kOperations = 4000;

// A folder's entries with type, owner, mode and content, read through its descriptor, deeply.
std::string Listing(int dirfd, const std::string& prefix = "") {
    std::map<std::string, std::string> rows;
    Unique_Fd copy(dup(dirfd));
    DIR* dir = fdopendir(copy.release());
    if (dir == nullptr)
        return "unreadable";
    rewinddir(dir);  // the copy shares its offset with dirfd
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        std::string row = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) {
            Unique_Fd f(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            char buf[256];
            const ssize_t n = f ? read(f.get(), buf, sizeof buf) : -1;
            row += " " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
        } else if (S_ISDIR(st.st_mode)) {
            Unique_Fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            row += sub ? "\n" + Listing(sub.get(), prefix + name + "/") : " gone";
        }
        rows[prefix + name] = row;
    }
    closedir(dir);
    std::string out;
    for (const auto& [name, row] : rows)
        out += name + ": " + row + "\n";
    return out;
}

// Whether the folder lies at or below the folder of that device and inode (its parents followed
// up through "..").
bool Below(int dirfd, const struct stat& top) {
    Unique_Fd current(dup(dirfd));
    for (int depth = 0; depth < 64 && current; ++depth) {
        struct stat st {};
        if (fstat(current.get(), &st) != 0)
            return false;
        if (st.st_dev == top.st_dev && st.st_ino == top.st_ino)
            return true;
        Unique_Fd up(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent {};
        if (!up || fstat(up.get(), &parent) != 0 || parent.st_ino == st.st_ino)
            return false;
        current = std::move(up);
    }
    return false;
}

std::string Random_Name(std::mt19937_64& rng) {
    static const std::string kChars = "abcxyz019 -_.,;'\"$()&!~#%+=@[]{}\xc3\xa9\xe4\xb8\xad";
    std::string name;
    const size_t length = 1 + rng() % 16;
    while (name.size() < length)
        name += kChars[rng() % kChars.size()];
    if (name == "." || name == ".." || name.back() == '.')
        name += "n";
    return name;
}

struct Made {
    std::string folder;  // the folder's path below the task's folder ("" the folder itself)
    std::string name;
    Owned_Mark mark;
    bool is_folder;
};

// A folder of the tree as the swapper sees it: its parent's descriptor and the names it swaps.
struct Swappable {
    Unique_Fd parent;
    std::string name, decoy;
};

class OwnedPathRaceTest : public testing::Test {
protected:
    void SetUp() override {
        root.Layout();
        char templ[] = "/tmp/walker-sentinel-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        sentinel = templ;
        Write(sentinel + "/secret", "root only", 0, 0600);
        mkdir((sentinel + "/inner").c_str(), 0700);
        Write(sentinel + "/inner/deep", "deeper", 0, 0600);
        alice = root.Path("/volume1/Download/alice");
        Folder(alice, kAlice, 0755);
        Write(alice + "/alice-notes.txt", "alice", kAlice, 0600);
        task = root.Path("/volume1/Download/bob/task");
        Folder(root.Path("/volume1/Download/bob"), kBob, 0755);
        Folder(task, kBob, 0755);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + sentinel + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    static void Write(const std::string& path, const std::string& text, int uid, mode_t mode) {
        Unique_Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        ASSERT_TRUE(f) << path;
        ASSERT_EQ(write(f.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(fchown(f.get(), uid, kUsers), 0);
        ASSERT_EQ(fchmod(f.get(), mode), 0);
    }
    static void Folder(const std::string& path, int uid, mode_t mode) {
        mkdir(path.c_str(), mode);
        ASSERT_EQ(chown(path.c_str(), uid, kUsers), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // The random tree: each folder has a decoy beside it, a link to the sentinel, to alice's
    // folder or up the tree, or a folder of alice's; links are also planted inside folders.
    void Grow(std::mt19937_64& rng) {
        folders.push_back("");
        Swappable top;
        top.parent.reset(open(root.Path("/volume1/Download/bob").c_str(), O_RDONLY | O_DIRECTORY));
        top.name = "task";
        top.decoy = "task.decoy";
        ASSERT_EQ(symlink(sentinel.c_str(), (task + ".decoy").c_str()), 0);
        swappable.push_back(std::move(top));
        for (int i = 0; i < kFolders; ++i) {
            const std::string parent = folders[rng() % folders.size()];
            const std::string name = Random_Name(rng);
            const std::string rel = parent.empty() ? name : parent + "/" + name;
            const std::string path = task + "/" + rel;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 || lstat((path + ".decoy").c_str(), &st) == 0)
                continue;
            Folder(path, kBob, rng() % 2 ? 0755 : 0777);
            folders.push_back(rel);
            const std::string decoy = path + ".decoy";
            switch (rng() % 4) {
                case 0:
                    ASSERT_EQ(symlink(sentinel.c_str(), decoy.c_str()), 0);
                    break;
                case 1:
                    ASSERT_EQ(symlink(alice.c_str(), decoy.c_str()), 0);
                    break;
                case 2:
                    ASSERT_EQ(symlink("..", decoy.c_str()), 0);
                    break;
                default:
                    Folder(decoy, kAlice, 0755);
                    Write(decoy + "/alice-file", "alice's own", kAlice, 0644);
                    aliens.emplace_back(open(decoy.c_str(), O_RDONLY | O_DIRECTORY));
                    break;
            }
            Swappable s;
            s.parent.reset(open((task + "/" + parent).c_str(), O_RDONLY | O_DIRECTORY));
            s.name = name;
            s.decoy = name + ".decoy";
            swappable.push_back(std::move(s));
            if (rng() % 3 == 0) {
                const std::string link = rel + "/planted";
                ASSERT_EQ(symlink(rng() % 2 ? sentinel.c_str() : "/", (task + "/" + link).c_str()),
                          0);
                folders.push_back(link);  // a folder path the walker must refuse
            }
        }
    }

    // Swaps each folder with its decoy and back, at random, until told to stop; every pair is
    // swapped back before it ends.
    void Swap_Until(const std::atomic<bool>& stop, uint64_t seed, std::atomic<long>* swaps) {
        std::mt19937_64 rng(seed);
        while (!stop.load()) {
            const Swappable& s = swappable[rng() % swappable.size()];
            if (renameat2(s.parent.get(), s.name.c_str(), s.parent.get(), s.decoy.c_str(),
                          RENAME_EXCHANGE) != 0)
                continue;
            ++*swaps;
            for (int spin = static_cast<int>(rng() % 200); spin > 0; --spin)
                std::this_thread::yield();
            ASSERT_EQ(renameat2(s.parent.get(), s.name.c_str(), s.parent.get(), s.decoy.c_str(),
                                RENAME_EXCHANGE),
                      0);
        }
    }

    Task_Nas_Root root;
    std::string sentinel, alice, task;
    std::vector<std::string> folders;
    std::vector<Swappable> swappable;
    std::vector<Unique_Fd> aliens;
};

TEST_F(OwnedPathRaceTest, WhatTheWalkerTouchesStaysUnderTheTaskFolder) {
    const char* given = getenv("PELLORAN_SEED");
    const uint64_t seed = given != nullptr ? strtoull(given, nullptr, 10)
                                           : static_cast<uint64_t>(time(nullptr)) ^ getpid();
    printf("owned-path race: PELLORAN_SEED=%llu\n", static_cast<unsigned long long>(seed));
    fflush(stdout);
    std::mt19937_64 rng(seed);
    Grow(rng);
    struct stat top {};
    ASSERT_EQ(stat(task.c_str(), &top), 0);
    Unique_Fd sentinel_fd(open(sentinel.c_str(), O_RDONLY | O_DIRECTORY));
    Unique_Fd alice_fd(open(alice.c_str(), O_RDONLY | O_DIRECTORY));
    const std::string sentinel_before = Listing(sentinel_fd.get());
    const std::string alice_before = Listing(alice_fd.get());
    std::vector<std::string> aliens_before;
    for (const Unique_Fd& a : aliens)
        aliens_before.push_back(Listing(a.get()));

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] { Swap_Until(stop, seed + 1, &swaps); });
    std::vector<Made> made;
    long done = 0, refused = 0;
    for (int op = 0; op < kOperations; ++op) {
        const int kind = static_cast<int>(rng() % 4);
        Made target;
        if (kind >= 2 && !made.empty()) {
            target = made[rng() % made.size()];
        } else {
            target.folder = folders[rng() % folders.size()];
            target.name = Random_Name(rng);
            target.is_folder = kind == 1;
        }
        int raw = -1;
        const std::string path = target.folder.empty() ? task : task + "/" + target.folder;
        if (Owned_Open_Folder(path, &raw) != 0) {
            ++refused;
            continue;
        }
        const Unique_Fd folder(raw);
        ASSERT_TRUE(Below(folder.get(), top)) << path;
        int rc = 0;
        if (kind < 2 || made.empty()) {
            rc = target.is_folder ? Owned_Make_Folder(folder.get(), target.name, kBobUser, 0777,
                                                      &raw, &target.mark)
                                  : Owned_Create_File(folder.get(), target.name, kBobUser, 0777,
                                                      &raw, &target.mark);
            if (rc == 0)
                made.push_back(target);
        } else if (kind == 2 && !target.is_folder) {
            rc = Owned_Reopen_File(folder.get(), target.name, target.mark, kBobUser, &raw);
        } else {
            rc = target.is_folder
                     ? Owned_Remove_Folder(folder.get(), target.name, target.mark, kBobUser)
                     : Owned_Remove_File(folder.get(), target.name, target.mark, kBobUser);
            raw = -1;
        }
        if (rc != 0) {
            ++refused;
            continue;
        }
        ++done;
        // The folder written into is still below the task's folder, and one bob may create in.
        ASSERT_TRUE(Below(folder.get(), top)) << path;
        ASSERT_EQ(Owned_May_Create_In(folder.get(), kBobUser), 0) << path;
        const Unique_Fd item(raw);
        if (item && !target.is_folder) {
            struct stat st {};
            ASSERT_EQ(fstat(item.get(), &st), 0);
            ASSERT_EQ(st.st_ino, target.mark.ino);
            ASSERT_EQ(st.st_uid, static_cast<uid_t>(kBob));
            const std::string text = "written by the task " + std::to_string(op) + "\n";
            ASSERT_EQ(pwrite(item.get(), text.data(), text.size(), st.st_size),
                      static_cast<ssize_t>(text.size()));
        }
    }
    stop = true;
    swapper.join();
    printf("owned-path race: %ld done, %ld refused, %ld swaps\n", done, refused, swaps.load());
    EXPECT_GT(done, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(swaps.load(), 0);

    EXPECT_EQ(Listing(sentinel_fd.get()), sentinel_before);
    EXPECT_EQ(Listing(alice_fd.get()), alice_before);
    for (size_t i = 0; i < aliens.size(); ++i)
        EXPECT_EQ(Listing(aliens[i].get()), aliens_before[i]);
    // Every file and folder made lies under the task's folder, a new one bob owns.
    std::map<uint64_t, bool> in_tree;
    std::function<void(int)> collect = [&](int dirfd) {
        Unique_Fd copy(dup(dirfd));
        DIR* dir = fdopendir(copy.release());
        ASSERT_NE(dir, nullptr);
        rewinddir(dir);
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name == "." || name == ".." ||
                fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            in_tree[st.st_ino] = st.st_uid == static_cast<uid_t>(kBob);
            if (S_ISDIR(st.st_mode) && st.st_uid == static_cast<uid_t>(kBob)) {
                Unique_Fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
                if (sub)
                    collect(sub.get());
            }
        }
        closedir(dir);
    };
    Unique_Fd task_fd(open(task.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    ASSERT_TRUE(task_fd);
    collect(task_fd.get());
    for (const Made& m : made) {
        struct stat st {};
        int raw = -1;
        const std::string path = m.folder.empty() ? task : task + "/" + m.folder;
        if (Owned_Open_Folder(path, &raw) != 0)
            continue;
        const Unique_Fd folder(raw);
        // Still at its name (not removed since): then it is in the tree.
        if (Owned_Find(folder.get(), m.name, m.mark, kBobUser, m.is_folder, &st) == 0) {
            EXPECT_TRUE(in_tree.count(m.mark.ino) && in_tree[m.mark.ino]) << path << "/" << m.name;
        }
    }
}

}  // namespace
