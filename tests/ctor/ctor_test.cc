// The torrent constructor: options with their unset state, metainfo from bytes, files, magnet
// links and a session's saved copies, the naming of nameless torrents, and the file lists it
// hands to a new torrent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/session-hooks.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"
#include "tests/metainfo/bencode_builder.h"

using namespace bencode_builder;
namespace fs = std::filesystem;

namespace {

// The pointer is borrowed from s, so the string must outlive every use of it.
const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A single-file info dictionary: its 5 bytes fit into one 16384-byte piece, so one entry in pieces
// is enough. Tests compare the stored info bytes with this exact text.
std::string namedInfo() {
    return Dict({{"length", Int(5)},
                 {"name", Str("n")},
                 {"piece length", Int(16384)},
                 {"pieces", Pieces(1)}});
}

// Gives each test a directory of its own, which is removed with everything in it at the end.
class CtorFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char templ[] = "/tmp/ctor-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before a test hands the path to the constructor.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

// Getters of options answer 1 for "not set" and 0 for "set", and leave the output alone when
// nothing is set. Saving and bandwidth priority have plain defaults instead.
TEST(Ctor, NewWithoutSessionHasNothingSet) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    EXPECT_TRUE(cx_ctorGetSave(ctor));
    EXPECT_EQ(CX_PRI_NORMAL, cx_ctorGetBandwidthPriority(ctor));
    EXPECT_EQ(nullptr, cx_ctorGetSession(ctor));
    EXPECT_EQ(nullptr, cx_ctorGetSourceFile(ctor));
    // Values no getter would produce here by chance; they are checked again after all the calls to
    // show that none of them wrote.
    bool flag = true;
    uint16_t limit = 7;
    const char* text = "untouched";
    cx_benc* meta = nullptr;
    EXPECT_EQ(1, cx_ctorGetDeleteSource(ctor, &flag));
    EXPECT_EQ(1, cx_ctorGetIncompleteDir(ctor, &text));
    EXPECT_EQ(1, cx_ctorGetMetainfo(ctor, &meta));
    for (cx_ctorMode mode : {CX_FALLBACK, CX_FORCE}) {
        EXPECT_EQ(1, cx_ctorGetPaused(ctor, mode, &flag));
        EXPECT_EQ(1, cx_ctorGetPeerLimit(ctor, mode, &limit));
        EXPECT_EQ(1, cx_ctorGetDownloadDir(ctor, mode, &text));
    }
    EXPECT_TRUE(flag);
    EXPECT_EQ(7, limit);
    EXPECT_STREQ("untouched", text);
    EXPECT_FALSE(cx_ctorGetSave(nullptr));
    EXPECT_EQ(CX_PARSE_ERR, cx_torrentParse(ctor, nullptr));
    // Saved copies are looked up through a session, so without one the hash leads nowhere.
    EXPECT_EQ(EINVAL, cx_ctorSetMetainfoFromHash(ctor, "00"));
    cx_ctorFree(ctor);
}

// The fallback and forced values are stored apart: setting one mode must leave the other as it
// was.
TEST(Ctor, OptionsPerMode) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    cx_ctorSetPaused(ctor, CX_FORCE, true);
    cx_ctorSetPeerLimit(ctor, CX_FALLBACK, 60);
    cx_ctorSetDownloadDir(ctor, CX_FALLBACK, "/dl");
    cx_ctorSetDownloadDir(ctor, CX_FORCE, "/forced");
    // An empty directory clears the mode's earlier value, so the forced getter below answers 1
    // although "/forced" was set before.
    cx_ctorSetDownloadDir(ctor, CX_FORCE, "");
    cx_ctorSetIncompleteDir(ctor, "/inc");
    cx_ctorSetDeleteSource(ctor, false);
    cx_ctorSetBandwidthPriority(ctor, CX_PRI_HIGH);
    // 5 is not a valid priority and is ignored, so the earlier CX_PRI_HIGH is what the getter
    // returns.
    cx_ctorSetBandwidthPriority(ctor, 5);

    bool flag = false;
    uint16_t limit = 0;
    const char* text = nullptr;
    EXPECT_EQ(0, cx_ctorGetPaused(ctor, CX_FORCE, &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(1, cx_ctorGetPaused(ctor, CX_FALLBACK, &flag));
    EXPECT_EQ(0, cx_ctorGetPeerLimit(ctor, CX_FALLBACK, &limit));
    EXPECT_EQ(60, limit);
    EXPECT_EQ(0, cx_ctorGetDownloadDir(ctor, CX_FALLBACK, &text));
    EXPECT_STREQ("/dl", text);
    EXPECT_EQ(1, cx_ctorGetDownloadDir(ctor, CX_FORCE, &text));
    EXPECT_EQ(0, cx_ctorGetIncompleteDir(ctor, &text));
    EXPECT_STREQ("/inc", text);
    cx_ctorSetIncompleteDir(ctor, nullptr);
    EXPECT_EQ(1, cx_ctorGetIncompleteDir(ctor, &text));
    // Starts as the opposite of the stored value. An option set to false still answers 0, so "set
    // to false" and "not set" stay distinct.
    flag = true;
    EXPECT_EQ(0, cx_ctorGetDeleteSource(ctor, &flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(CX_PRI_HIGH, cx_ctorGetBandwidthPriority(ctor));
    cx_ctorSetSave(ctor, false);
    EXPECT_FALSE(cx_ctorGetSave(ctor));
    cx_ctorFree(ctor);
}

TEST(Ctor, BadBencodeLeavesNoMetainfo) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    const std::string good = Dict({{"info", namedInfo()}});
    // Valid metainfo goes in first, so that the first failing call has something to drop.
    ASSERT_EQ(0, cx_ctorSetMetainfo(ctor, bytesOf(good), good.size()));
    // A dictionary whose key has no value gives EILSEQ, while a list that ends too early and empty
    // input both give 1.
    const struct {
        std::string bytes;
        int result;
    } cases[] = {{"d3:fooe", EILSEQ}, {"l", 1}, {"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.result, cx_ctorSetMetainfo(ctor, bytesOf(c.bytes), c.bytes.size()));
        // A null output is allowed and merely asks whether there is metainfo.
        EXPECT_EQ(1, cx_ctorGetMetainfo(ctor, nullptr));
        const uint8_t* info = nullptr;
        size_t len = 0;
        EXPECT_FALSE(cx_ctorGetInfoBytes(ctor, &info, &len));
    }
    cx_ctorFree(ctor);
}

TEST_F(CtorFiles, MetainfoFromFile) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    const std::string metainfo = Dict({{"info", namedInfo()}});
    const std::string path = write("a.torrent", metainfo);
    EXPECT_EQ(0, cx_ctorSetMetainfoFromFile(ctor, path.c_str()));
    EXPECT_STREQ(path.c_str(), cx_ctorGetSourceFile(ctor));
    const uint8_t* info = nullptr;
    size_t len = 0;
    ASSERT_TRUE(cx_ctorGetInfoBytes(ctor, &info, &len));
    // The info bytes are the dictionary exactly as it stood in the source, without the outer
    // dictionary around it.
    EXPECT_EQ(namedInfo(), std::string(reinterpret_cast<const char*>(info), len));

    // An empty or missing file drops the metainfo but still records the source.
    const std::string empty = write("empty.torrent", "");
    EXPECT_EQ(1, cx_ctorSetMetainfoFromFile(ctor, empty.c_str()));
    EXPECT_EQ(1, cx_ctorGetMetainfo(ctor, nullptr));
    EXPECT_STREQ(empty.c_str(), cx_ctorGetSourceFile(ctor));
    EXPECT_EQ(1, cx_ctorSetMetainfoFromFile(ctor, (dir_ + "/missing").c_str()));
    // A directory can't be read as a file and counts as a failed read, like the missing path
    // above.
    EXPECT_EQ(1, cx_ctorSetMetainfoFromFile(ctor, dir_.c_str()));

    const std::string junk = write("junk.torrent", "d3:fooe");
    // Content that was read but doesn't parse reports the parser's own error instead of 1.
    EXPECT_EQ(EILSEQ, cx_ctorSetMetainfoFromFile(ctor, junk.c_str()));
    EXPECT_EQ(1, cx_ctorGetMetainfo(ctor, nullptr));
    cx_ctorFree(ctor);
}

// A nameless torrent is named after its file; that changes its info dictionary, so the
// info-hash is the one of the dictionary written out with the name.
TEST_F(CtorFiles, NamelessTorrentGetsTheFileName) {
    // The extra keys are listed out of order. The expected hash below is taken from what
    // cx_bencToStr writes, not from these bytes.
    const std::string nameless = Dict({{"length", Int(5)},
                                       {"piece length", Int(16384)},
                                       {"pieces", Pieces(1)},
                                       {"zz", Int(1)},
                                       {"aa", Int(1)}});
    // Three ways of being nameless: no name key at all, an empty name, and an empty name.utf-8.
    // All must end in the same file name.
    for (const char* key : {"", "name", "name.utf-8"}) {
        SCOPED_TRACE(key);
        std::string info = nameless;
        if (*key != '\0')
            info = Dict({{"length", Int(5)},
                         {key, Str("")},
                         {"piece length", Int(16384)},
                         {"pieces", Pieces(1)},
                         {"zz", Int(1)},
                         {"aa", Int(1)}});
        // Each round overwrites the same path, so the expected name stays the same.
        const std::string path = write("x.torrent", Dict({{"info", info}}));
        cx_ctor* ctor = cx_ctorNew(nullptr);
        ASSERT_EQ(0, cx_ctorSetMetainfoFromFile(ctor, path.c_str()));
        cx_info inf{};
        ASSERT_EQ(CX_PARSE_OK, cx_torrentParse(ctor, &inf));
        // Just the last path component is used, with its extension kept.
        EXPECT_STREQ("x.torrent", inf.name);
        const uint8_t* bytes = nullptr;
        size_t len = 0;
        // Once the name is added, the bytes of the file no longer match the dictionary, so no info
        // bytes are offered.
        EXPECT_FALSE(cx_ctorGetInfoBytes(ctor, &bytes, &len));

        cx_benc* meta = nullptr;
        cx_benc* infoDict = nullptr;
        ASSERT_EQ(0, cx_ctorGetMetainfo(ctor, &meta));
        ASSERT_TRUE(cx_bencDictFindDict(meta, "info", &infoDict));
        int written = 0;
        // The text is binary, because pieces may hold zero bytes, so its length comes from
        // written. The caller frees it with cx_free.
        char* text = cx_bencToStr(infoDict, CX_FMT_BENC, &written);
        uint8_t hash[20];
        cx_sha1(hash, text, written, nullptr);
        EXPECT_EQ(0, memcmp(hash, inf.hash, 20));
        cx_free(text);
        cx_metainfoFree(&inf);
        cx_ctorFree(ctor);
    }
}

TEST(Ctor, MagnetLinks) {
    cx_ctor* ctor = cx_ctorNew(nullptr);
    const std::string earlier = Dict({{"info", namedInfo()}});
    ASSERT_EQ(0, cx_ctorSetMetainfo(ctor, bytesOf(earlier), earlier.size()));
    // A link without a hash is refused, yet it still drops the metainfo set before, just as bad
    // bencode does.
    EXPECT_EQ(-1, cx_ctorSetMetainfoFromMagnetLink(ctor, "magnet:?dn=no+hash"));
    EXPECT_EQ(1, cx_ctorGetMetainfo(ctor, nullptr));
    ASSERT_EQ(0, cx_ctorSetMetainfoFromMagnetLink(
                     ctor,
                     "magnet:?xt=urn:btih:0123456789ABCDEF0123456789abcdef01234567"
                     "&dn=Some%20Name&tr=http%3A%2F%2Ft.example.org%2Fannounce"));
    cx_info inf{};
    ASSERT_EQ(CX_PARSE_OK, cx_torrentParse(ctor, &inf));
    // The upper-case digits of the link come out in lower case, so both spellings give the same
    // hash string.
    EXPECT_STREQ("0123456789abcdef0123456789abcdef01234567", inf.hashString);
    EXPECT_STREQ("Some Name", inf.name);
    // A magnet link describes no files, but parsing still succeeds with a count of zero.
    EXPECT_EQ(0u, inf.fileCount);
    ASSERT_EQ(1, inf.trackerCount);
    EXPECT_STREQ("http://t.example.org/announce", inf.trackers[0].announce);
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    // There is no info dictionary behind a magnet link, hence no bytes to return.
    EXPECT_FALSE(cx_ctorGetInfoBytes(ctor, &bytes, &len));
    cx_metainfoFree(&inf);
    cx_ctorFree(ctor);
}

// ---- with a session -----------------------------------------------------------------------

struct FakeSession {
    std::string savedFile;  // what findTorrentFile answers; empty: none
    // One entry for each hook call, in the order of the calls, so a test can check the order as
    // well as the values.
    std::vector<std::pair<uint32_t, int8_t>> priorities;
    std::vector<std::pair<std::vector<uint32_t>, bool>> wanted;
};

// The fixture passes the same FakeSession off as both the session and the torrent, so this turns
// either handle back. It must be given no other pointer.
FakeSession* fake(const void* s) {
    return static_cast<FakeSession*>(const_cast<void*>(s));
}

// Puts hooks in place of a real session. The lambdas capture nothing, as plain function pointers
// require, so they reach the fixture's state through the handle they are called with.
class CtorWithSession : public CtorFiles {
protected:
    void SetUp() override {
        CtorFiles::SetUp();
        cx_session_hooks hooks{};
        hooks.deleteSource = [](const cx_session*) { return true; };
        hooks.paused = [](const cx_session*) { return true; };
        hooks.peerLimitPerTorrent = [](const cx_session*) { return uint16_t{42}; };
        hooks.downloadDir = [](const cx_session*) { return "/share/Download"; };
        // Ignores the hash and answers with savedFile. The returned pointer belongs to that string
        // and is good only until it changes.
        hooks.findTorrentFile = [](cx_session* s, const char*) {
            return fake(s)->savedFile.empty() ? nullptr : fake(s)->savedFile.c_str();
        };
        hooks.initFilePriority = [](cx_torrent* tor, uint32_t file, int8_t priority) {
            fake(tor)->priorities.emplace_back(file, priority);
        };
        // The list is copied, so the record doesn't depend on how long the caller's array lives.
        hooks.initFileDLs = [](cx_torrent* tor, const uint32_t* files, uint32_t n, bool dl) {
            fake(tor)->wanted.emplace_back(std::vector<uint32_t>(files, files + n), dl);
        };
        cx_sessionHooksSet(&hooks);
    }
    void TearDown() override {
        // The hooks are set without naming a session, so they are reset here to keep them from
        // reaching later tests.
        cx_sessionHooksSet(nullptr);
        CtorFiles::TearDown();
    }
    // Just a disguised address: it may go to code that passes it on to the hooks, but must not be
    // read as a real cx_session.
    cx_session* session() { return reinterpret_cast<cx_session*>(&session_); }
    cx_torrent* torrent() { return reinterpret_cast<cx_torrent*>(&session_); }
    FakeSession session_;
};

// A session fills in the fallback values only. The forced ones stay unset, so the forced paused
// getter still answers 1.
TEST_F(CtorWithSession, DefaultsComeFromTheSession) {
    cx_ctor* ctor = cx_ctorNew(session());
    bool flag = false;
    uint16_t limit = 0;
    const char* dir = nullptr;
    EXPECT_EQ(0, cx_ctorGetDeleteSource(ctor, &flag));
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(0, cx_ctorGetPaused(ctor, CX_FALLBACK, &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(1, cx_ctorGetPaused(ctor, CX_FORCE, &flag));
    EXPECT_EQ(0, cx_ctorGetPeerLimit(ctor, CX_FALLBACK, &limit));
    EXPECT_EQ(42, limit);
    EXPECT_EQ(0, cx_ctorGetDownloadDir(ctor, CX_FALLBACK, &dir));
    EXPECT_STREQ("/share/Download", dir);
    EXPECT_TRUE(cx_ctorGetSave(ctor));
    cx_ctorFree(ctor);
}

TEST_F(CtorWithSession, MetainfoFromSavedCopy) {
    cx_ctor* ctor = cx_ctorNew(session());
    // savedFile is still empty, so the hook finds nothing and the result is EINVAL. Once it names
    // a file, the same hash loads it.
    EXPECT_EQ(EINVAL, cx_ctorSetMetainfoFromHash(ctor, "00"));
    session_.savedFile = write("saved.torrent", Dict({{"info", namedInfo()}}));
    EXPECT_EQ(0, cx_ctorSetMetainfoFromHash(ctor, "00"));
    EXPECT_EQ(0, cx_ctorGetMetainfo(ctor, nullptr));
    cx_ctorFree(ctor);
}

// File 2 is in both the high and low lists and file 6 in both the unwanted and wanted ones, so the
// order in which the lists are applied decides how each ends up.
TEST_F(CtorWithSession, FileListsAppliedInOrder) {
    cx_ctor* ctor = cx_ctorNew(session());
    const cx_file_index_t high[] = {1, 2};
    const cx_file_index_t low[] = {2, 3};
    const cx_file_index_t normal[] = {4};
    const cx_file_index_t unwanted[] = {5, 6};
    const cx_file_index_t wanted[] = {6};
    cx_ctorSetFilePriorities(ctor, high, 2, CX_PRI_HIGH);
    cx_ctorSetFilePriorities(ctor, low, 1, CX_PRI_LOW);
    cx_ctorSetFilePriorities(ctor, low, 2, CX_PRI_LOW);  // replaces the list
    // 9 is no valid priority, and the list is taken as normal: file 4 appears below with
    // CX_PRI_NORMAL.
    cx_ctorSetFilePriorities(ctor, normal, 1, 9);
    cx_ctorSetFilesWanted(ctor, unwanted, 2, false);
    cx_ctorSetFilesWanted(ctor, wanted, 1, true);
    cx_ctorInitTorrentPriorities(ctor, torrent());
    cx_ctorInitTorrentWanted(ctor, torrent());
    // Low goes first, then normal, then high, whatever the order of the setters. File 2 is thus
    // set to low and later to high, and high stands.
    const std::vector<std::pair<uint32_t, int8_t>> order = {
        {2, CX_PRI_LOW}, {3, CX_PRI_LOW}, {4, CX_PRI_NORMAL}, {1, CX_PRI_HIGH}, {2, CX_PRI_HIGH}};
    EXPECT_EQ(order, session_.priorities);
    // Unwanted files are switched off before wanted ones are switched on, so file 6 is first
    // excluded with 5 and then included again.
    ASSERT_EQ(2u, session_.wanted.size());
    EXPECT_EQ((std::vector<uint32_t>{5, 6}), session_.wanted[0].first);
    EXPECT_FALSE(session_.wanted[0].second);
    EXPECT_EQ((std::vector<uint32_t>{6}), session_.wanted[1].first);
    EXPECT_TRUE(session_.wanted[1].second);
    cx_ctorFree(ctor);
}

}  // namespace
