// Whose files a torrent touches: links planted where its folders or files should be, files that
// were there before it, deletion of only what it wrote, and random layouts whose every created
// file must lie under the torrent's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/torrent-local.h"
#include "storage_fixture.h"

namespace fs = std::filesystem;

namespace {

// Every entry below root (links not followed) with its kind, owner, mode and the SHA-1 of a
// file's bytes or a link's target: what must stay the same where the torrent has no business.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0)
            continue;
        std::string what = std::to_string(sb.st_mode) + " " + std::to_string(sb.st_uid) + " ";
        if (S_ISLNK(sb.st_mode))
            what += fs::read_symlink(path).string();
        else if (S_ISREG(sb.st_mode))
            what += sha1Hex(readFile(path));
        out[path.substr(root.size())] = what;
    }
    return out;
}

// The regular files below root, links not followed.
std::vector<std::string> regularFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool isBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

class OwnershipTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        outside_ = dir_.file("outside");
        fs::create_directories(outside_ + "/private");
        writeFile(outside_ + "/private/diary.txt", "someone else's");
        writeFile(outside_ + "/root-file", "root's");
    }
    // Feeds every piece and writes the cache out; the first error.
    int feedAll(cx_torrent* tor, const Layout& layout) {
        int first = 0;
        for (cx_piece_index_t p = 0; p < layout.pieceCount(); ++p) {
            const int err = feedPiece(tor, layout, p);
            if (first == 0)
                first = err;
        }
        onEvent([&] {
            const int err = cx_cacheFlushTorrent(tor->session->cache, tor);
            if (first == 0)
                first = err;
        });
        return first;
    }
    // Adds the torrent and waits for the check of what is on disk, so that it does not race
    // with the blocks fed after it.
    cx_torrent* addChecked(const Layout& layout) {
        cx_torrent* tor = add(layout);
        if (tor != nullptr) {
            EXPECT_TRUE(verify(tor));
        }
        return tor;
    }
    cx_stat_errtype errorOf(cx_torrent* tor) {
        cx_stat_errtype e = CX_STAT_OK;
        onEvent([&] { e = tor->error; });
        return e;
    }
    void removeWithData(cx_torrent* tor) {
        cx_torrentRemove(tor, true, nullptr);
        onEvent([] {});
    }

    std::string outside_;
};

// A link where the torrent's folder, a sub-folder or a file should be: the write is the
// torrent's local error and nothing outside changes, also when the data is deleted.
TEST_F(OwnershipTest, LinksWhereTheTorrentsFilesShouldBeAreItsLocalError) {
    const Layout layout("linked", {{"sub/a.bin", 40000}, {"b.bin", 30000}}, 32768, 5);
    struct Case {
        const char* what;
        const char* link;  // below the download folder
        const char* target;
    } const cases[] = {
        {"the torrent folder", "linked", "private"},
        {"a sub-folder", "linked/sub", "private"},
        {"a file", "linked/b.bin", "root-file"},
        {"a partial file", "linked/b.bin.part", "root-file"},
        {"a file to a missing target", "linked/sub/a.bin", "private/new.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(downloads_ + "/linked");
        const fs::path link = downloads_ + "/" + c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside_ + "/" + c.target, link);
        const auto before = snapshot(outside_);
        cx_torrent* tor = addChecked(layout);
        ASSERT_NE(tor, nullptr);
        feedAll(tor, layout);
        EXPECT_EQ(errorOf(tor), CX_STAT_LOCAL_ERROR);
        EXPECT_TRUE(verify(tor));
        removeWithData(tor);
        EXPECT_EQ(snapshot(outside_), before);
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// A file that was there before the torrent and that no torrent wrote is checked against the
// torrent and never cut; deleting the torrent's data keeps it.
TEST_F(OwnershipTest, AFileThatWasThereIsVerifiedNeverCutAndNeverDeleted) {
    const Layout layout("found", {{"a.bin", 40000}, {"b.bin", 30000}}, 32768, 9);
    struct Case {
        const char* what;
        std::string bytes;  // of a.bin, there before the torrent
        const char* pieces;
    } const cases[] = {
        {"the torrent's bytes", layout.fileBytes(0), "110"},
        {"longer than the torrent's file", layout.fileBytes(0) + std::string(5000, 'x'), "110"},
        {"shorter", layout.fileBytes(0).substr(0, 1000), "000"},
        {"other bytes", std::string(40000, 'u'), "000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(downloads_ + "/found");
        fs::create_directories(downloads_ + "/found");
        const std::string theirs = downloads_ + "/found/a.bin";
        writeFile(theirs, c.bytes);
        cx_torrent* tor = add(layout);
        ASSERT_NE(tor, nullptr);
        ASSERT_TRUE(verify(tor));
        // Piece 1 spans both files; b.bin is missing, so only whole pieces of a.bin count.
        EXPECT_EQ(pieces(tor).substr(0, 1), std::string(c.pieces).substr(0, 1));
        EXPECT_EQ(readFile(theirs), c.bytes);
        // Completing the torrent writes its bytes, never cuts the longer file.
        EXPECT_EQ(feedAll(tor, layout), 0);
        EXPECT_GE(fs::file_size(theirs), std::max<size_t>(c.bytes.size(), 40000));
        EXPECT_EQ(readFile(theirs).substr(0, 40000), layout.fileBytes(0));
        removeWithData(tor);
        EXPECT_TRUE(fs::exists(theirs));
        EXPECT_FALSE(fs::exists(downloads_ + "/found/b.bin"));
        EXPECT_FALSE(fs::exists(downloads_ + "/found/b.bin.part"));
    }
}

// Deleting removes what the torrent wrote, keeps a same-named file of someone else in another
// folder and every unrelated file, and removes the folders left empty.
TEST_F(OwnershipTest, DeletionRemovesOnlyWhatTheTorrentWrote) {
    const Layout layout("mine", {{"x/a.bin", 20000}, {"b.bin", 20000}}, 32768, 13);
    cx_torrent* tor = addChecked(layout);
    ASSERT_NE(tor, nullptr);
    ASSERT_EQ(feedAll(tor, layout), 0);
    const std::vector<std::string> written = regularFiles(downloads_);
    ASSERT_EQ(written.size(), 2u);
    // Someone else's files of the same names, where the torrent wrote nothing.
    const std::string elsewhere = dir_.file("elsewhere");
    layout.writeFiles(elsewhere);
    const auto theirs = snapshot(elsewhere);
    writeFile(downloads_ + "/mine/x/notes.txt", "unrelated");
    // A file the torrent wrote, replaced by another user's file of the same name.
    fs::remove(downloads_ + "/mine/b.bin");
    writeFile(downloads_ + "/mine/b.bin", "replaced by a user");
    removeWithData(tor);
    EXPECT_FALSE(fs::exists(downloads_ + "/mine/x/a.bin"));
    EXPECT_EQ(readFile(downloads_ + "/mine/x/notes.txt"), "unrelated");
    EXPECT_EQ(readFile(downloads_ + "/mine/b.bin"), "replaced by a user");
    EXPECT_EQ(snapshot(elsewhere), theirs);

    // Written again in full and deleted: nothing of it stays.
    fs::remove_all(downloads_ + "/mine");
    tor = addChecked(layout);
    ASSERT_EQ(feedAll(tor, layout), 0);
    removeWithData(tor);
    EXPECT_EQ(regularFiles(downloads_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(downloads_ + "/mine"));
}

// Relocation moves only into places that are free and reached without a link; removing the
// torrent while keeping its data deletes nothing, also after it moved.
TEST_F(OwnershipTest, RelocationNeverReplacesAndKeepingTheDataDeletesNothing) {
    const Layout layout("moved", {{"a.bin", 20000}, {"sub/b.bin", 20000}}, 32768, 17);
    cx_torrent* tor = addChecked(layout);
    ASSERT_NE(tor, nullptr);
    ASSERT_EQ(feedAll(tor, layout), 0);
    const auto relocate = [&](const std::string& target) {
        volatile double progress = 0;
        volatile int state = CX_LOC_MOVING;
        cx_torrentSetLocation(tor, target.c_str(), true, &progress, &state);
        for (int i = 0; i < 6000 && __atomic_load_n(&state, __ATOMIC_ACQUIRE) == CX_LOC_MOVING; ++i)
            usleep(10000);
        return static_cast<int>(state);
    };
    const auto before = snapshot(outside_);
    // Moving to the folder the data is in changes nothing on disk.
    const auto written = snapshot(downloads_);
    EXPECT_EQ(relocate(downloads_), CX_LOC_DONE);
    EXPECT_EQ(relocate(downloads_ + "//"), CX_LOC_DONE);
    EXPECT_EQ(snapshot(downloads_), written);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;  // the target folder
    } const cases[] = {
        {"a user's file of the same name",
         [](const std::string& t) {
             fs::create_directories(t + "/moved");
             writeFile(t + "/moved/a.bin", "a user's");
         }},
        {"a link in the torrent folder's place",
         [&](const std::string& t) {
             fs::create_directory_symlink(outside_ + "/private", t + "/moved");
         }},
        {"a link in a sub-folder's place",
         [&](const std::string& t) {
             fs::create_directories(t + "/moved");
             fs::create_directory_symlink(outside_ + "/private", t + "/moved/sub");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir_.file(("target" + std::to_string(n++)).c_str());
        fs::create_directories(target + "/moved");
        fs::remove(target + "/moved");
        c.prepare(target);
        const auto there = snapshot(target);
        EXPECT_EQ(relocate(target), CX_LOC_ERROR);
        // Whatever was moved before the refusal is the torrent's; nothing else changed.
        for (const auto& [path, what] : there)
            EXPECT_EQ(snapshot(target)[path], what) << path;
        EXPECT_EQ(snapshot(outside_), before);
    }
    // The last refusal came after a.bin had moved: it stays there, the rest moves on now.
    const std::string target = dir_.file("final");
    fs::create_directories(target);
    EXPECT_EQ(relocate(target), CX_LOC_DONE);
    const std::string movedFirst = dir_.file("target2") + std::string("/moved/a.bin");
    EXPECT_TRUE(readFile(movedFirst) == layout.fileBytes(0));
    EXPECT_TRUE(readFile(target + "/moved/sub/b.bin") == layout.fileBytes(1));
    cx_torrentRemove(tor, false, nullptr);
    onEvent([] {});
    EXPECT_TRUE(readFile(movedFirst) == layout.fileBytes(0));
    EXPECT_TRUE(readFile(target + "/moved/sub/b.bin") == layout.fileBytes(1));
    EXPECT_EQ(snapshot(outside_), before);
}

// Random names and file lists, some with "..", "." or empty components, long and non-UTF-8
// names, and links planted where the torrent's folders and files go: every file created lies
// under the torrent's own folder, nothing outside changes, and deletion leaves no file it wrote.
TEST_F(OwnershipTest, RandomLayoutsNeverReachOutsideTheTorrentsFolder) {
    std::mt19937 rng(20261213);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> parts = {"a",
                                            "b",
                                            "..",
                                            ".",
                                            "",
                                            "sub",
                                            "Thumbs.db",
                                            std::string(255, 'L'),
                                            std::string(300, 'M'),
                                            "caf\xc3\xa9",
                                            "\xff\xfe-not-utf8",
                                            "x.part",
                                            "dir with spaces",
                                            "-",
                                            "~"};
    const auto randomName = [&] {
        std::string name = parts[pick(parts.size())];
        return name;
    };
    int added = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        const std::string name = round % 5 == 0 ? ".." : "t" + std::to_string(round) + randomName();
        std::vector<FileSpec> files;
        const size_t count = 1 + pick(4);
        for (size_t i = 0; i < count; ++i) {
            std::string path = randomName();
            for (size_t depth = pick(3); depth > 0; --depth)
                path = randomName() + "/" + path;
            files.push_back({path, 1 + pick(40000)});
        }
        const Layout layout(name, files, 16384, round);
        // Links where the torrent's folder or one of its paths' prefixes would be.
        std::vector<std::string> prefixes = {name};
        for (const FileSpec& f : files)
            for (size_t slash = 0; (slash = f.path.find('/', slash + 1)) != std::string::npos;)
                prefixes.push_back(name + "/" + f.path.substr(0, slash));
        for (const FileSpec& f : files)
            prefixes.push_back(name + "/" + f.path);
        const std::string& linked = prefixes[pick(prefixes.size())];
        const bool plant = pick(3) != 0 && name != "..";
        if (plant) {
            std::error_code ec;
            fs::create_directories(fs::path(downloads_ + "/" + linked).parent_path(), ec);
            fs::create_symlink(outside_ + (pick(2) == 0 ? "/private" : "/root-file"),
                               downloads_ + "/" + linked, ec);
        }
        const auto before = snapshot(outside_);
        cx_torrent* tor = addChecked(layout);
        if (tor == nullptr) {
            EXPECT_EQ(snapshot(outside_), before);
            continue;  // metadata with a path that leads nowhere safe is refused
        }
        ++added;
        feedAll(tor, layout);
        const std::string folder = fs::weakly_canonical(downloads_ + "/" + tor->info.name);
        for (const std::string& file : regularFiles(downloads_)) {
            char* real = realpath(file.c_str(), nullptr);
            ASSERT_NE(real, nullptr) << file;
            EXPECT_TRUE(isBelow(real, folder)) << real << " not below " << folder;
            free(real);
        }
        EXPECT_EQ(snapshot(outside_), before);
        removeWithData(tor);
        EXPECT_EQ(regularFiles(downloads_), std::vector<std::string>{});
        EXPECT_EQ(snapshot(outside_), before);
    }
    EXPECT_GT(added, 10);
}

}  // namespace
