// The extension protocol against scripted peers: our extended handshake, magnet metadata fetched,
// checked and installed (and what hostile metadata messages get), our metadata served, the
// metadata buffer's bookkeeping, and the saved copies an interrupted install leaves behind.
// Run by tests/net/lab.sh (the session listens on its peer port).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/peer-msgs.h"
#include "libcorvex/platform.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-magnet.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/utils.h"
#include "scripted_peer.h"
#include "tests/kit/lab_session.h"

namespace {

namespace fs = std::filesystem;

// The info dictionary's bytes of the test torrent.
std::string infoBytes(bool isPrivate = false) {
    // The slice drops the 7 bytes of "d4:info" in front and the single closing "e", 8 bytes in
    // all. It holds only while the metainfo has no key besides info; another key would shift both
    // ends.
    const std::string meta = torrentMetainfo(isPrivate);
    return meta.substr(7, meta.size() - 8);
}

// The first payload byte is the extension id, and the receiver of a message chooses it. Id 0 is
// the extended handshake; the tests send under our ids, 3 for ut_metadata and 1 for ut_pex, and
// read replies under the id the scripted peer announced.
std::string ltep(uint8_t ext, const std::string& body) {
    return message(BT_LTEP, std::string(1, static_cast<char>(ext)) + body);
}

// The entries must already be bencoded key and value pairs, since they are only wrapped in the
// dictionary's "d" and "e".
std::string handshake(const std::string& entries) {
    return ltep(0, "d" + entries + "e");
}

// One bencoded integer entry: bint("piece", 5) gives "5:piecei5e".
std::string bint(const char* key, int64_t value) {
    return std::to_string(strlen(key)) + ":" + key + "i" + std::to_string(value) + "e";
}

// In the metadata exchange type 0 is a request, 1 is data and 2 is a reject. A negative total
// leaves total_size out, as for requests and rejects; for data the caller appends the piece's
// bytes after the dictionary.
std::string metadataMessage(int type, int64_t piece, int64_t total = -1) {
    return "d" + bint("msg_type", type) + bint("piece", piece) +
           (total >= 0 ? bint("total_size", total) : "") + "e";
}

// Reads until an extension message with the id arrives; its dictionary into dict (the caller
// frees it) and the bytes after it into rest. The session's clock moves on meanwhile, so that
// messages batched for a few seconds go out.
bool readLtep(WireSession* s, ScriptedPeer* peer, uint8_t ext, cx_benc* dict,
              std::string* rest = nullptr, int timeoutMsec = 6000) {
    // The deadline runs on real time, while the session has a clock of its own. Each wait of 300
    // ms that brings nothing moves that clock on by 1, so a silent peer gets about 20 steps within
    // the default 6000 ms.
    const uint64_t deadline = cx_time_msec() + static_cast<uint64_t>(timeoutMsec);
    while (cx_time_msec() < deadline) {
        WireMessage m;
        if (!peer->readUntil(BT_LTEP, &m, 300)) {
            s->advance(1);
            continue;
        }
        // Extension messages under another id are consumed and lost, so a test that wants two
        // kinds must read them in the order they arrive.
        if (m.payload.empty() || static_cast<uint8_t>(m.payload[0]) != ext)
            continue;
        char* end = nullptr;
        // Decoding starts after the id byte, and end is left just behind the dictionary. A payload
        // that does not decode ends the wait at once as a failure.
        if (cx_bencLoad(m.payload.data() + 1, m.payload.size() - 1, dict, &end) != 0)
            return false;
        // Whatever follows the dictionary is raw data, such as a metadata piece. It is copied by
        // length because it may hold zero bytes.
        if (rest != nullptr)
            rest->assign(end, m.payload.data() + m.payload.size() - end);
        return true;
    }
    return false;
}

// A missing key gives the fallback, so with the default of -1 the tables can use -1 for "not
// present".
int64_t intOf(cx_benc* dict, const char* key, int64_t fallback = -1) {
    int64_t i = 0;
    return cx_bencDictFindInt(dict, key, &i) ? i : fallback;
}

// Work runs on the event thread with the session lock held. It is captured by reference and
// callers read its results right after, so this relies on onEventThread returning only once the
// work is done.
void withLock(cx_session* session, const std::function<void()>& work) {
    onEventThread(session, [&] {
        cx_sessionLock(session);
        work();
        cx_sessionUnlock(session);
    });
}

// Polls every 20 ms, so the default allows about 400 tries. The last check after the loop catches
// a condition that came true during the final sleep.
bool waitFor(const std::function<bool()>& condition, int msec = 8000) {
    for (int waited = 0; waited < msec; waited += 20) {
        if (condition())
            return true;
        cx_wait_msec(20);
    }
    return condition();
}

// The caller owns the returned dictionary and frees it with cx_bencFree, which the tests do as
// soon as the session has been constructed from it.
cx_benc pexSetting(bool on) {
    cx_benc extra;
    cx_bencInitDict(&extra, 1);
    cx_bencDictAddBool(&extra, "pex-enabled", on);
    return extra;
}

// ---- our extended handshake ----------------------------------------------------------------

TEST(LtepTest, OurHandshakeOffersWhatTheTorrentAllows) {
    // Ids 3 and 1 are the ones our handshake assigns to ut_metadata and ut_pex. A private torrent
    // offers neither, even with peer exchange switched on, and a magnet offers ut_metadata but has
    // no size to announce yet.
    struct Row {
        const char* name;
        bool seed, magnet, isPrivate, pex;
        bool metadataSize;          // announced, as the info dictionary's length
        int64_t utMetadata, utPex;  // -1: not offered
    } rows[] = {
        {"public seed", true, false, false, false, true, 3, -1},
        {"public seed with peer exchange", true, false, false, true, true, 3, 1},
        {"private seed with peer exchange", true, false, true, true, false, -1, -1},
        {"magnet", false, true, false, true, false, 3, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cx_benc extra = pexSetting(row.pex);
        // The settings and the kind of torrent are fixed at construction, so each row needs its
        // own session.
        WireSession s(row.seed, &extra, row.magnet, row.isPrivate);
        cx_bencFree(&extra);
        ScriptedPeer peer(&s, 1);
        ASSERT_TRUE(peer.handshaken());
        cx_benc dict;
        ASSERT_TRUE(readLtep(&s, &peer, 0, &dict));
        EXPECT_EQ(intOf(&dict, "metadata_size"),
                  row.metadataSize ? static_cast<int64_t>(infoBytes(row.isPrivate).size()) : -1);
        EXPECT_EQ(intOf(&dict, "reqq"), REQQ);
        // The port the session listens on, the same number the tests below pass to startSession.
        EXPECT_EQ(intOf(&dict, "p"), 53700);
        EXPECT_EQ(intOf(&dict, "upload_only"), row.seed ? 1 : 0);
        const char* v = nullptr;
        EXPECT_TRUE(cx_bencDictFindStr(&dict, "v", &v) && strcmp(v, "Corvex 2.61") == 0);
        cx_benc* m = nullptr;
        const bool hasM = cx_bencDictFindDict(&dict, "m", &m);
        // The m dictionary is left out altogether when no extension is offered, as for the private
        // seed; it is not sent empty.
        EXPECT_EQ(hasM, row.utMetadata >= 0 || row.utPex >= 0);
        if (hasM) {
            EXPECT_EQ(intOf(m, "ut_metadata"), row.utMetadata);
            EXPECT_EQ(intOf(m, "ut_pex"), row.utPex);
        }
        cx_bencFree(&dict);
    }
}

// ---- metadata fetched for a magnet link ------------------------------------------------------

std::string fileInfoHash(const std::string& path) {
    // Gives the raw 20-byte SHA-1 of the info dictionary as it stands in the file. A file without
    // one gives an empty string, which can never equal a 20-byte hash, so the comparisons in the
    // tests then fail.
    const std::string file = readFile(path);
    size_t offset = 0, len = 0;
    if (!cx_metainfoFindInfo(file.data(), file.size(), &offset, &len))
        return "";
    uint8_t hash[20];
    cx_sha1(hash, file.data() + offset, static_cast<int>(len), static_cast<void*>(nullptr));
    return std::string(reinterpret_cast<const char*>(hash), 20);
}

TEST(LtepTest, AMagnetTorrentFetchesChecksAndInstallsItsMetadata) {
    WireSession s(false, nullptr, true);
    cx_torrent* tor = s.tor();
    // A copy of the path, because the install gives the torrent another .torrent file and the old
    // name is still needed to check that the file is gone.
    const std::string standIn = tor->info.torrent;
    const std::string hash(reinterpret_cast<const char*>(tor->info.hash), 20);
    ASSERT_TRUE(fs::exists(standIn));
    const std::string info = infoBytes();
    const int64_t size = static_cast<int64_t>(info.size());

    ScriptedPeer peer(&s, 1);
    ASSERT_TRUE(peer.handshaken());
    // The peer picks id 7 for ut_metadata, so our requests reach it under 7 while its data must
    // come back under our id 3. The announced size is what makes the session set up a buffer and
    // ask for piece 0.
    peer.send(handshake("1:md11:ut_metadatai7ee" + bint("metadata_size", size)));
    cx_benc req;
    ASSERT_TRUE(readLtep(&s, &peer, 7, &req));
    EXPECT_EQ(intOf(&req, "msg_type"), 0);
    EXPECT_EQ(intOf(&req, "piece"), 0);
    cx_bencFree(&req);

    // A whole that fails its hash is dropped; the exchange starts afresh from the peer's size.
    std::string wrong = info;
    // One flipped bit keeps the length right, so every size check passes and only the hash can
    // tell the copy is bad.
    wrong[wrong.size() / 2] ^= 1;
    peer.send(ltep(3, metadataMessage(1, 0, size) + wrong));
    // A second request for piece 0 shows that the bad copy was thrown away. Had it been kept, the
    // single piece would count as received and would not be asked for again.
    ASSERT_TRUE(readLtep(&s, &peer, 7, &req));
    EXPECT_EQ(intOf(&req, "piece"), 0);
    cx_bencFree(&req);
    EXPECT_FALSE(cx_torrentHasMetadata(tor));

    peer.send(ltep(3, metadataMessage(1, 0, size) + info));
    // Read here without the session lock: the install on the event thread may have marked the
    // metadata before it renamed the torrent, so the wait is for both.
    ASSERT_TRUE(waitFor([&] {
        return cx_torrentHasMetadata(tor) && strcmp(cx_torrentName(tor), "wire.bin") == 0;
    }));
    // Installing replaces the torrent's info, but its identity must stay that of the magnet link.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tor->info.hash), 20), hash);
    EXPECT_EQ(tor->info.pieceCount, static_cast<uint32_t>(kPieceCount));
    EXPECT_FLOAT_EQ(cx_torrentStat(tor)->metadataPercentComplete, 1.0f);
    // The new .torrent holds the very info dictionary; the magnet's stand-in is gone, and the
    // resume file is under the new name.
    ASSERT_NE(standIn, tor->info.torrent);
    EXPECT_EQ(fileInfoHash(tor->info.torrent), hash);
    EXPECT_FALSE(fs::exists(standIn));
    // The base name is computed from the info as it is after the install, so the path checked next
    // is the resume file's new one. The string is allocated and must be released with cx_free.
    char* base = cx_metainfoGetBasename(&tor->info);
    EXPECT_TRUE(
        fs::exists(std::string(cx_getResumeDir(&s.session()->dirs)) + "/" + base + ".resume"));
    cx_free(base);
    // The data is asked for now.
    peer.send(message(BT_FEXT_HAVE_ALL));
    // Interest shows that the torrent now knows its pieces and wants what the peer has just said
    // it holds.
    EXPECT_TRUE(peer.readUntil(BT_INTERESTED, nullptr, 12000));
}

struct HostileMetadataRow {
    const char* name;
    std::string handshake;  // entries of the peer's extended handshake
    std::string after;      // what it sends then
    bool fetching;          // a metadata buffer exists afterwards
};

// The rows share one magnet session. Each connects from a new host number and frees the metadata
// buffer at the end, so no row sees what an earlier one left behind.
TEST(LtepTest, HostileMetadataMessagesChangeNothing) {
    const std::string info = infoBytes();
    const int64_t size = static_cast<int64_t>(info.size());
    const std::string hint = "1:md11:ut_metadatai7ee" + bint("metadata_size", size);
    // The sizes sit just past a limit. Sending all of info with a total of size - 1 is one byte
    // too many, and 16385 is one more than a full piece of 16384. Piece 2^62 times 16384 would be
    // 2^76, beyond 64 bits. Piece 5 starts at 81920, inside the message's own total of 2^20 but
    // outside the size announced in the handshake, which is the one that counts.
    const HostileMetadataRow rows[] = {
        {"size hint of 2^40", "1:md11:ut_metadatai7ee" + bint("metadata_size", int64_t{1} << 40),
         "", false},
        {"size hint of -1", "1:md11:ut_metadatai7ee" + bint("metadata_size", -1), "", false},
        {"data beyond the total size", hint, ltep(3, metadataMessage(1, 0, size - 1) + info), true},
        {"data of more than a piece", hint,
         ltep(3, metadataMessage(1, 0, 1 << 20) + std::string(16385, 'x')), true},
        {"piece number that overflows", hint,
         ltep(3, metadataMessage(1, int64_t{1} << 62, INT64_MAX) + info), true},
        {"negative piece", hint, ltep(3, metadataMessage(1, -1, size) + info), true},
        {"not bencoded", hint, ltep(3, "xyz"), true},
        {"data for a piece never announced", hint, ltep(3, metadataMessage(1, 5, 1 << 20) + "ab"),
         true},
        {"reject", hint, ltep(3, metadataMessage(2, 0)), true},
    };
    WireSession s(false, nullptr, true);
    int host = 1;
    for (const HostileMetadataRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(&s, host++);
        ASSERT_TRUE(peer.handshaken());
        peer.send(handshake(row.handshake) + row.after);
        // The connection must survive the bad message. The wait also gives the session time to
        // handle it before the state is looked at.
        EXPECT_FALSE(peer.closedWithin(1200));
        bool fetching = false;
        // Reading the state and freeing the buffer happen under one lock, so no message can be
        // handled in between. The next row then starts with no buffer, which the two size hint
        // rows need to prove that none is created.
        withLock(s.session(), [&] {
            fetching = cx_torrentIsFetchingMetadata(s.tor());
            cx_torrentFreeIncompleteMetadata(s.tor());
        });
        EXPECT_EQ(fetching, row.fetching);
        EXPECT_FALSE(cx_torrentHasMetadata(s.tor()));
    }
}

// ---- our metadata served ---------------------------------------------------------------------

TEST(LtepTest, OurMetadataIsServedPieceByPiece) {
    // The test's info dictionary fits in one piece, so piece 0 is the only valid request and piece
    // 1 already lies beyond the end.
    struct Row {
        const char* name;
        bool isPrivate;
        int64_t piece;
        bool data;                      // else a reject
        bool savedWithoutInfo = false;  // the saved .torrent lost its info dictionary
    } rows[] = {
        {"piece 0", false, 0, true},
        {"piece beyond the dictionary", false, 1, false},
        {"negative piece", false, -1, false},
        {"huge piece", false, int64_t{1} << 40, false},
        {"private torrent", true, 0, false},
        {"saved .torrent without an info dictionary", false, 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WireSession s(true, nullptr, false, row.isPrivate);
        // The file is overwritten while the session is running, and a reject is expected. This
        // shows that the metadata is read from the saved .torrent when asked for, not from a copy
        // in memory.
        if (row.savedWithoutInfo) {
            ASSERT_NE(s.tor()->info.torrent, nullptr);
            // Bytes from anywhere else in the file would be served as the info dictionary.
            const std::string filler(infoBytes().size(), 'x');
            // The key infx is as long as info and its value as long as the real dictionary, so
            // only looking at the key itself reveals that the info dictionary is missing.
            writeFile(s.tor()->info.torrent, "d8:announce17:http://x/announce4:infx" +
                                                 std::to_string(filler.size()) + ":" + filler +
                                                 "e");
        }
        ScriptedPeer peer(&s, 1);
        ASSERT_TRUE(peer.handshaken());
        // The handshake goes first, since it tells the session that replies to this peer carry id
        // 9. The request itself uses our id 3.
        peer.send(handshake("1:md11:ut_metadatai9ee") +
                  ltep(3, "d" + bint("msg_type", 0) + bint("piece", row.piece) + "e"));
        cx_benc dict;
        std::string rest;
        ASSERT_TRUE(readLtep(&s, &peer, 9, &dict, &rest));
        EXPECT_EQ(intOf(&dict, "msg_type"), row.data ? 1 : 2);
        // A reject names the piece exactly as it was asked for, even 2^40, so the number must not
        // be narrowed on the way back.
        EXPECT_EQ(intOf(&dict, "piece"), row.piece);
        if (row.data) {
            EXPECT_EQ(intOf(&dict, "total_size"), static_cast<int64_t>(infoBytes().size()));
            EXPECT_EQ(rest, infoBytes());
        } else {
            // A reject is the dictionary alone, with no bytes after it.
            EXPECT_TRUE(rest.empty());
        }
        cx_bencFree(&dict);
    }
}

// ---- the metadata buffer -----------------------------------------------------------------------

TEST(LtepTest, TheMetadataBufferKeepsItsPiecesAndTurns) {
    WireSession s(false, nullptr, true);
    cx_torrent* tor = s.tor();
    // The lock is held for the whole sequence, so nothing else can change the buffer or take a
    // request turn between two steps.
    withLock(s.session(), [&] {
        // Sizes nobody should hold are never allocated.
        for (int64_t size :
             {int64_t{0}, int64_t{-5}, int64_t{METADATA_MAX_SIZE} + 1, int64_t{1} << 40}) {
            // METADATA_MAX_SIZE + 1 is the smallest size that is too large, which pins the limit
            // itself; 0 and -5 cover the lower end.
            cx_torrentSetMetadataSizeHint(tor, size);
            EXPECT_FALSE(cx_torrentIsFetchingMetadata(tor)) << size;
        }
        // Pieces are 16384 bytes, so 16385 leaves exactly 1 byte for piece 1. If the later hint of
        // 100000 replaced it there would be seven pieces, and the turns and percentages below
        // would not come out.
        cx_torrentSetMetadataSizeHint(tor, 16385);   // two pieces, the second 1 byte long
        cx_torrentSetMetadataSizeHint(tor, 100000);  // the first size holds
        // The caller passes the time in, so the turns can be tested with any starting value and
        // without waiting.
        const time_t t = 1000;
        int piece = -1;
        EXPECT_TRUE(cx_torrentGetNextMetadataRequest(tor, t, &piece));
        EXPECT_EQ(piece, 0);
        EXPECT_TRUE(cx_torrentGetNextMetadataRequest(tor, t, &piece));
        EXPECT_EQ(piece, 1);
        // Both pieces were asked for at t, so there is no request to make. At t + 3 it is still
        // too early; at t + 4 piece 0, the one asked for first, comes round again.
        EXPECT_FALSE(cx_torrentGetNextMetadataRequest(tor, t, &piece));
        EXPECT_FALSE(cx_torrentGetNextMetadataRequest(tor, t + 3, &piece));
        EXPECT_TRUE(cx_torrentGetNextMetadataRequest(tor, t + 4, &piece));
        EXPECT_EQ(piece, 0);

        const std::string x(16384, 'x');
        // Progress counts pieces, not bytes: storing the 1-byte piece 1 already gives 0.5. A wrong
        // length or a piece number out of range stores nothing, and a duplicate does not count
        // twice.
        struct Row {
            int64_t piece;
            size_t len;
            double percent;  // after it
        } rows[] = {
            {1, 2, 0.0},  // longer than the piece
            {2, 1, 0.0}, {-1, 1, 0.0}, {INT64_MAX, 1, 0.0},
            {1, 1, 0.5}, {1, 1, 0.5},  // a duplicate
        };
        for (const Row& row : rows) {
            cx_torrentSetMetadataPiece(tor, row.piece, x.data(), row.len);
            EXPECT_DOUBLE_EQ(cx_torrentGetMetadataPercent(tor), row.percent) << row.piece;
        }
        // The whole does not hash to the torrent: the buffer goes.
        cx_torrentSetMetadataPiece(tor, 0, x.data(), x.size());
        EXPECT_FALSE(cx_torrentIsFetchingMetadata(tor));
        EXPECT_FALSE(cx_torrentHasMetadata(tor));
        // Without a buffer and without metadata the progress is 0, so a failed download does not
        // stay at the full mark.
        EXPECT_DOUBLE_EQ(cx_torrentGetMetadataPercent(tor), 0.0);
    });
}

TEST(LtepTest, MagnetLinksEscapeNameAndTrackers) {
    // Zero initialisation leaves the byte after the 40 hash characters as the terminator, since
    // memset writes only the 40.
    cx_info inf{};
    memset(inf.hashString, 'a', 40);
    char name[] = "a b/c";
    char announce[] = "http://t.example/ann?x=1";
    cx_tracker_info tracker{0, announce, nullptr, 0};
    // The info only borrows these local arrays and the tracker, so it must not be handed to a
    // function that frees its members.
    inf.name = name;
    inf.trackers = &tracker;
    inf.trackerCount = 1;
    // Everything but plain characters is percent-encoded in both values: the space becomes %20,
    // "/" becomes %2F and "?" becomes %3F, so a tracker's own query cannot be taken for part of
    // the link. The link belongs to the caller.
    char* link = cx_torrentInfoGetMagnetLink(&inf);
    EXPECT_STREQ(link, ("magnet:?xt=urn:btih:" + std::string(40, 'a') +
                        "&dn=a%20b%2Fc&tr=http%3A%2F%2Ft.example%2Fann%3Fx%3D1")
                           .c_str());
    cx_free(link);
}

// ---- an install cut short ----------------------------------------------------------------------

// The files a magnet install writes, left as a crash at each step leaves them: the stand-in
// (magnet) .torrent and the full one side by side. Loading them, in either order, gives one
// torrent with its metadata and removes the stand-in.
TEST(LtepTest, AnInterruptedInstallLeavesFilesThatLoad) {
    for (bool fullFirst : {false, true}) {
        SCOPED_TRACE(fullFirst ? "full copy loaded first" : "stand-in loaded first");
        TempDir dir;
        cx_session* session = startSession(dir.file("config"), 53700);
        const std::string meta = torrentMetainfo();
        std::string hex;
        {
            uint8_t hash[20];
            const std::string info = infoBytes();
            cx_sha1(hash, info.data(), static_cast<int>(info.size()), static_cast<void*>(nullptr));
            // Room for 40 hex digits and a terminator. Each snprintf writes two digits and a zero
            // byte that the next one overwrites; the last zero ends the string.
            char h[41];
            for (int i = 0; i < 20; ++i)
                snprintf(h + 2 * i, 3, "%02x", hash[i]);
            hex = h;
        }
        const std::string torrents = cx_getTorrentDir(&session->dirs);
        fs::create_directories(torrents);
        const std::string standIn = torrents + "/" + hex + "." + hex.substr(0, 16) + ".torrent";
        const std::string full = torrents + "/wire.bin." + hex.substr(0, 16) + ".torrent";
        {
            cx_ctor* ctor = cx_ctorNew(session);
            ASSERT_EQ(
                cx_ctorSetMetainfoFromMagnetLink(ctor, ("magnet:?xt=urn:btih:" + hex).c_str()), 0);
            cx_benc* m = nullptr;
            ASSERT_EQ(cx_ctorGetMetainfo(ctor, &m), 0);
            ASSERT_EQ(cx_bencToFile(m, CX_FMT_BENC, standIn.c_str()), 0);
            cx_ctorFree(ctor);
        }
        writeFile(full, meta);
        const std::string order[2] = {fullFirst ? full : standIn, fullFirst ? standIn : full};
        for (const std::string& path : order) {
            cx_ctor* ctor = cx_ctorNew(session);
            cx_ctorSetSave(ctor, false);
            cx_ctorSetPaused(ctor, CX_FORCE, true);
            cx_ctorSetDownloadDir(ctor, CX_FORCE, dir.path().c_str());
            ASSERT_EQ(cx_ctorSetMetainfoFromFile(ctor, path.c_str()), 0);
            // The return value is not checked here, because the second file describes a torrent
            // that is already loaded. What counts is the state after both, checked below.
            onEventThread(session, [&] { cx_torrentNew(ctor, nullptr); });
            cx_ctorFree(ctor);
        }
        ASSERT_EQ(session->torrentCount, 1);
        cx_torrent* tor = session->torrentList;
        EXPECT_TRUE(cx_torrentHasMetadata(tor));
        // Whichever file came first, the torrent must end up pointing at the full copy; otherwise
        // it would refer to the file that was removed.
        EXPECT_STREQ(tor->info.torrent, full.c_str());
        EXPECT_FALSE(fs::exists(standIn));
        EXPECT_EQ(fileInfoHash(full),
                  std::string(reinterpret_cast<const char*>(tor->info.hash), 20));
        cx_sessionClose(session);
    }
}

// ---- peer exchange ---------------------------------------------------------------------------

// Compact IPv4 entries 198.19.<first / 256>.<first % 256> onwards, port 6881.
std::string compact4(int first, int count) {
    // Each entry is four address bytes and a port in network order: 0x1a 0xe1 is 26 * 256 + 225 =
    // 6881. For example, i = 300 gives 198.19.1.44.
    std::string bytes;
    for (int i = first; i < first + count; ++i) {
        const char entry[6] = {static_cast<char>(198),     19,   static_cast<char>(i / 256),
                               static_cast<char>(i % 256), 0x1a, static_cast<char>(0xe1)};
        // The length is given because an entry can contain zero bytes, as in 198.19.0.1.
        bytes.append(entry, 6);
    }
    return bytes;
}

// The value's length comes from the string's size, so binary values with zero bytes are written
// whole.
std::string bstr(const char* key, const std::string& value) {
    return std::to_string(strlen(key)) + ":" + key + std::to_string(value.size()) + ":" + value;
}

// The room for 4000 is well above the 1000 addresses the pool tests expect, so the count is not
// cut short by the array.
size_t knownCount(cx_torrent* tor) {
    std::vector<cx_pex> out(4000);
    return cx_peerMgrKnownPeers(tor, out.data(), out.size());
}

// Only the address is compared; the port plays no part.
bool knows(cx_torrent* tor, const char* address) {
    std::vector<cx_pex> out(4000);
    const size_t n = cx_peerMgrKnownPeers(tor, out.data(), out.size());
    cx_address want{};
    cx_address_from_string(&want, address);
    for (size_t i = 0; i < n; ++i)
        if (cx_address_compare(&out[i].addr, &want) == 0)
            return true;
    return false;
}

TEST(LtepTest, PeerExchangeIsTakenBoundedAndAtMostOnceAMinute) {
    // Each expected count includes the connected peer itself, so 50 accepted addresses make 51 and
    // none accepted makes 1. In the row with two messages, only the two addresses of the first are
    // added, giving 3.
    struct Row {
        const char* name;
        bool pex;  // the session's setting
        bool isPrivate;
        std::string messages;  // after a handshake that offers ut_pex
        size_t known;          // addresses the torrent knows afterwards, the peer's own included
    } rows[] = {
        {"70 added: the first 50 taken", true, false,
         ltep(1, "d" + bstr("added", compact4(1, 70)) + "e"), 51},
        {"flags of another count are not used", true, false,
         ltep(1, "d" + bstr("added", compact4(1, 3)) + bstr("added.f", "\x02") + "e"), 4},
        {"a second message within a minute is not taken", true, false,
         ltep(1, "d" + bstr("added", compact4(1, 2)) + "e") +
             ltep(1, "d" + bstr("added", compact4(10, 5)) + "e"),
         3},
        {"port 0 is no peer", true, false,
         ltep(1, "d" + bstr("added", std::string("\xc6\x13\x00\x01\x00\x00", 6)) + "e"), 1},
        {"not bencoded", true, false, ltep(1, "l5:added"), 1},
        {"peer exchange off", false, false, ltep(1, "d" + bstr("added", compact4(1, 5)) + "e"), 1},
        {"private torrent", true, true, ltep(1, "d" + bstr("added", compact4(1, 5)) + "e"), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cx_benc extra = pexSetting(row.pex);
        // A seed: the addresses are kept, not dialled.
        WireSession s(true, &extra, false, row.isPrivate);
        cx_bencFree(&extra);
        ScriptedPeer peer(&s, 1);
        ASSERT_TRUE(peer.handshaken());
        // The same send carries the handshake and the row's messages, so two exchanges in one row
        // arrive well within the minute.
        peer.send(handshake("1:md6:ut_pexi1ee1:pi6881e") + row.messages);
        EXPECT_FALSE(peer.closedWithin(1200));
        EXPECT_EQ(knownCount(s.tor()), row.known);
    }
}

TEST(LtepTest, PeerExchangeSentListsTheConnectedPeers) {
    cx_benc extra = pexSetting(true);
    WireSession s(true, &extra);
    cx_bencFree(&extra);
    // The peers are held until the end of the test so that their connections stay open; one that
    // closed would no longer belong in the list.
    std::vector<std::unique_ptr<ScriptedPeer>> others;
    for (int host = 1; host <= 3; ++host) {
        others.push_back(std::make_unique<ScriptedPeer>(&s, host));
        ASSERT_TRUE(others.back()->handshaken());
        // Peers without ut_pex get no peer exchange.
        others.back()->send(handshake("1:pi7000e"));
    }
    // All three must be counted as connected before the fourth joins, or its first exchange could
    // list fewer than expected.
    ASSERT_TRUE(waitFor([&] { return s.peers().size() == 3; }));
    ScriptedPeer peer(&s, 4);
    ASSERT_TRUE(peer.handshaken());
    peer.send(handshake("1:md6:ut_pexi5ee1:pi7000e"));
    cx_benc dict;
    ASSERT_TRUE(readLtep(&s, &peer, 5, &dict));
    const uint8_t* added = nullptr;
    size_t len = 0;
    ASSERT_TRUE(cx_bencDictFindRaw(&dict, "added", &added, &len));
    // Every connected peer at its announced port, in address order, with a flag byte each.
    std::string want;
    for (int host = 1; host <= 4; ++host)
        want += std::string("\xc6\x12\x09", 3) + static_cast<char>(host) + "\x1b\x58";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(added), len), want);
    const uint8_t* flags = nullptr;
    EXPECT_TRUE(cx_bencDictFindRaw(&dict, "added.f", &flags, &len));
    EXPECT_EQ(len, 4u);
    // Nobody has left since this peer's first exchange, so the key is missing, not empty.
    EXPECT_EQ(cx_bencDictFind(&dict, "dropped"), nullptr);
    cx_bencFree(&dict);
    for (const auto& other : others) {
        WireMessage m;
        // Reads until 200 ms pass in silence or the connection ends. Id 0 is our handshake, which
        // they do get; any other extension id would be a message they never offered to take.
        while (!(m = other->read(200)).timeout && !m.eof)
            EXPECT_FALSE(m.id == BT_LTEP && !m.payload.empty() && m.payload[0] != 0);
    }
}

// Declared ahead because the next test uses it; the definition stands with the resume file tests.
std::vector<std::string> knownAddresses(cx_torrent* tor);

TEST(LtepTest, AHandshakePortOutsideTheRangeIsIgnored) {
    // 4294974296 is 2^32 + 7000, so a port cut to 32 or 16 bits before the range check would
    // wrongly come out as 7000. The last row has the right digits but as a string, not an integer.
    struct Row {
        const char* p;
        uint16_t port;  // the address's port afterwards (6881: the one it came from)
    } rows[] = {{"i7000e", 7000},  {"i0e", 6881},          {"i-1e", 6881},
                {"i65536e", 6881}, {"i4294974296e", 6881}, {"4:7000", 6881}};
    WireSession s(true);
    int host = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.p);
        // Built before host is incremented on the next line, so it names the address this row's
        // peer connects from. A fresh address per row keeps an accepted 7000 from showing up in a
        // later one.
        const std::string address = "198.18.9." + std::to_string(host);
        ScriptedPeer peer(&s, host++);
        ASSERT_TRUE(peer.handshaken());
        peer.send(handshake(std::string("1:p") + row.p));
        EXPECT_FALSE(peer.closedWithin(800));
        const std::vector<std::string> known = knownAddresses(s.tor());
        EXPECT_NE(std::find(known.begin(), known.end(), address + ":" + std::to_string(row.port)),
                  known.end());
    }
}

// ---- the address pool ------------------------------------------------------------------------

TEST(LtepTest, AFullAddressPoolStillTakesANewPeer) {
    WireSession s(true);
    // As many addresses as the pool holds, all of them seeds (a seed dials none of them).
    for (int i = 1; i <= 1000; ++i) {
        cx_pex pex{};
        // The number is spread over the last two bytes, so all 1000 addresses differ; the last,
        // 1000, is 198.19.3.232.
        cx_address_from_string(
            &pex.addr,
            ("198.19." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str());
        // Ports in cx_pex are in network byte order, which is why knownAddresses turns them back
        // with ntohs.
        pex.port = htons(6881);
        cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_TRACKER, &pex, 100);
    }
    ASSERT_EQ(knownCount(s.tor()), 1000u);
    ScriptedPeer peer(&s, 1);
    ASSERT_TRUE(peer.handshaken());
    EXPECT_FALSE(peer.closedWithin(1200));
    EXPECT_EQ(s.peers().size(), 1u);
    // The count stays at 1000 although the new peer's address is now known, so an older address
    // made way for it.
    EXPECT_EQ(knownCount(s.tor()), 1000u);
    EXPECT_TRUE(knows(s.tor(), "198.18.9.1"));
    // And a new address from a peer's exchange too.
    cx_pex pex{};
    cx_address_from_string(&pex.addr, "198.18.200.1");
    pex.port = htons(6881);
    cx_peerMgrAddPex(s.tor(), CX_PEER_FROM_PEX, &pex, 100);
    EXPECT_TRUE(knows(s.tor(), "198.18.200.1"));
    EXPECT_EQ(knownCount(s.tor()), 1000u);
}

// ---- known peers in the resume file -----------------------------------------------------------

cx_torrent* addPaused(cx_session* session, const std::string& downloads) {
    const std::string meta = torrentMetainfo();
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, true);
    // The result can be null and is passed on as it is, so callers check it before use. The ctor
    // is freed here either way.
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    return tor;
}

std::vector<std::string> knownAddresses(cx_torrent* tor) {
    std::vector<cx_pex> out(400);
    // Shrinks the array to the entries actually filled in, so the loop does not turn unused ones
    // into text.
    out.resize(cx_peerMgrKnownPeers(tor, out.data(), out.size()));
    std::vector<std::string> text;
    for (const cx_pex& p : out) {
        char buf[CX_INET6_ADDRSTRLEN];
        // Address and port are joined by a plain colon, without brackets for IPv6, to match the
        // text of the expected list.
        text.push_back(std::string(cx_address_to_string_with_buf(&p.addr, buf, sizeof(buf))) + ":" +
                       std::to_string(ntohs(p.port)));
    }
    return text;
}

TEST(LtepTest, KnownPeersAreKeptInTheResumeFile) {
    TempDir dir;
    const std::string config = dir.file("config");
    const std::vector<std::string> peers = {"198.18.3.4:7001", "198.19.0.9:6881",
                                            "2001:db8::7:51413"};
    std::string resume;
    {
        cx_session* session = startSession(config, 53700);
        cx_torrent* tor = addPaused(session, dir.path());
        ASSERT_NE(tor, nullptr);
        EXPECT_TRUE(labAddPeer(tor, peers[0].c_str()));
        EXPECT_TRUE(labAddPeer(tor, peers[1].c_str()));
        EXPECT_TRUE(labAddPeer(tor, peers[2].c_str()));
        char* base = cx_metainfoGetBasename(&tor->info);
        resume = std::string(cx_getResumeDir(&session->dirs)) + "/" + base + ".resume";
        cx_free(base);
        // Marks the torrent as changed, so that closing the session writes its resume file with
        // the peers just added.
        cx_torrentSetDirty(tor);
        cx_sessionClose(session);  // saves the resume file
    }
    cx_benc top;
    ASSERT_EQ(cx_bencLoadFile(&top, CX_FMT_BENC, resume.c_str()), 0);
    const uint8_t* raw = nullptr;
    size_t len = 0;
    ASSERT_TRUE(cx_bencDictFindRaw(&top, "peers2", &raw, &len));
    // Every record takes 24 bytes whatever the address type: two IPv4 peers make 48 under peers2,
    // and the single IPv6 peer makes 24 under peers2-6.
    EXPECT_EQ(len, 2u * 24);
    ASSERT_TRUE(cx_bencDictFindRaw(&top, "peers2-6", &raw, &len));
    EXPECT_EQ(len, 24u);
    // A record cut short and one of an unknown address type are not taken.
    std::string edited(reinterpret_cast<const char*>(raw), len);
    // A full-sized record of 4 + 20 bytes, so its length gives no reason to refuse it; only the
    // type number 7 in front does.
    const std::string unknown = std::string("\x07\x00\x00\x00", 4) + std::string(20, '\x01');
    // The old value must not be used after this, since raw points into it. The bytes were copied
    // into edited beforehand.
    cx_bencDictRemove(&top, "peers2-6");
    // The value is the good record, the one of unknown type and the first 6 bytes of a third: 24 +
    // 24 + 6 = 54 bytes.
    cx_bencDictAddRaw(&top, "peers2-6", (edited + unknown + edited.substr(0, 6)).data(),
                      2 * 24 + 6);
    ASSERT_EQ(cx_bencToFile(&top, CX_FMT_BENC, resume.c_str()), 0);
    cx_bencFree(&top);

    // The same config directory and the same torrent lead the new session to the edited resume
    // file.
    cx_session* session = startSession(config, 53700);
    cx_torrent* tor = addPaused(session, dir.path());
    ASSERT_NE(tor, nullptr);
    std::vector<std::string> want = peers;
    std::vector<std::string> got = knownAddresses(tor);
    // Both lists are sorted because the order in which peers are restored does not matter.
    // Equality then shows that all three came back and that neither bad record added a fourth.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    cx_sessionClose(session);
}

}  // namespace
