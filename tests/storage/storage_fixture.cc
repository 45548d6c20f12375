/*
 * Builds torrents with several files from a seed, all in memory, and runs them in a session that
 * each test starts and closes. A Layout holds the content as one string together with the metainfo
 * made from it, so the bytes that are fed or written to disk match the piece hashes. The usual
 * path is add, then verify, then feedPiece, with pieces showing the progress. Torrent state is
 * read and changed inside onEvent, whose results the helpers use as soon as it returns.
 */
#include "storage_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "libcorvex/crypto.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"

// The files are joined end to end before hashing, so a piece can span several of them. The same
// seed and lengths give the same bytes on each run.
Layout::Layout(std::string n, std::vector<FileSpec> f, uint32_t ps, int seed)
    : name(std::move(n)), files(std::move(f)), pieceSize(ps) {
    uint64_t total = 0;
    for (const FileSpec& s : files)
        total += s.length;
    std::mt19937 rng(static_cast<unsigned>(seed));
    bytes.resize(total);
    for (char& c : bytes)
        c = static_cast<char>(rng());
    std::string hashes;
    for (uint64_t at = 0; at < total; at += pieceSize) {
        // The last piece may be shorter: 130000 bytes in pieces of 32768 leave 31696 for the
        // fourth.
        const size_t len = static_cast<size_t>(std::min<uint64_t>(pieceSize, total - at));
        uint8_t h[20];
        cx_sha1(h, bytes.data() + at, static_cast<int>(len), static_cast<void*>(nullptr));
        hashes.append(reinterpret_cast<const char*>(h), 20);
    }
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "announce", "http://127.0.0.1:1/announce");
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    cx_benc* list = cx_bencDictAddList(info, "files", files.size());
    for (const FileSpec& s : files) {
        cx_benc* d = cx_bencListAddDict(list, 2);
        cx_bencDictAddInt(d, "length", static_cast<int64_t>(s.length));
        cx_benc* path = cx_bencDictAddList(d, "path", 2);
        std::string rest = s.path;
        // Each directory becomes a list entry of its own, and what remains after the last slash is
        // the file name: "a/b/c.bin" gives a, b and c.bin.
        for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1))
            cx_bencListAddStr(path, rest.substr(0, slash).c_str());
        cx_bencListAddStr(path, rest.c_str());
    }
    cx_bencDictAddStr(info, "name", name.c_str());
    cx_bencDictAddInt(info, "piece length", pieceSize);
    // Raw hashes can contain zero bytes, so they are added with their length and not as a C
    // string; the encoded text is copied by length for the same reason.
    cx_bencDictAddRaw(info, "pieces", hashes.data(), hashes.size());
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_BENC, &len);
    metainfo.assign(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
}

std::string sha1Hex(const std::string& bytes) {
    uint8_t h[20];
    cx_sha1(h, bytes.data(), static_cast<int>(bytes.size()), static_cast<void*>(nullptr));
    // 40 hex digits and the terminating zero.
    char hex[41];
    cx_sha1_to_hex(hex, h);
    return hex;
}

// Rounds up so that a short last piece counts: 130000 bytes in pieces of 32768 give 4.
uint32_t Layout::pieceCount() const {
    return static_cast<uint32_t>((bytes.size() + pieceSize - 1) / pieceSize);
}

uint64_t Layout::fileOffset(size_t i) const {
    uint64_t at = 0;
    for (size_t k = 0; k < i; ++k)
        at += files[k].length;
    return at;
}

std::string Layout::fileBytes(size_t i) const {
    return bytes.substr(static_cast<size_t>(fileOffset(i)), static_cast<size_t>(files[i].length));
}

void Layout::writeFile(const std::string& dir, size_t i) const {
    const std::string path = dir + "/" + name + "/" + files[i].path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::writeFile(path, fileBytes(i));
}

void Layout::writeFiles(const std::string& dir) const {
    for (size_t i = 0; i < files.size(); ++i)
        writeFile(dir, i);
}

void StorageTest::SetUp() {
    // Set once per process from its id, then counted up, so the tests of one process don't share a
    // port.
    static int port = 53000 + static_cast<int>(getpid() % 500) * 4;
    port_ = ++port;
    downloads_ = dir_.file("downloads");
    config_ = dir_.file("config");
    std::filesystem::create_directories(downloads_);
    start();
}

void StorageTest::TearDown() {
    stop();
}

// Closes the running session first, so that two never use the same config folder and port at once.
void StorageTest::start(const cx_benc* extra) {
    stop();
    session_ = startSession(config_, port_, extra);
    ASSERT_NE(session_, nullptr);
}

// Clearing the pointer lets a test stop the session itself before TearDown does so again.
void StorageTest::stop() {
    if (session_ != nullptr)
        cx_sessionClose(session_);
    session_ = nullptr;
}

cx_torrent* StorageTest::add(const Layout& layout, bool paused) {
    cx_ctor* ctor = cx_ctorNew(session_);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(layout.metainfo.data()),
                       layout.metainfo.size());
    cx_ctorSetDownloadDir(ctor, CX_FORCE, downloads_.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, paused);
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    return tor;
}

// Goes on after a failed block and returns the first error, or 0 if there was none.
int StorageTest::feedPiece(cx_torrent* tor, const Layout& layout, cx_piece_index_t piece) {
    int first = 0;
    onEvent([&] {
        const uint64_t begin = static_cast<uint64_t>(piece) * layout.pieceSize;
        const uint32_t size = cx_torPieceCountBytes(tor, piece);
        for (uint32_t off = 0; off < size; off += tor->blockSize) {
            // The last block is cut to the piece: 31696 bytes in blocks of 16384 end with one of
            // 15312.
            const uint32_t len = std::min(tor->blockSize, size - off);
            const int err =
                cx_torrentGotBlock(tor, piece, off, len, layout.bytes.data() + begin + off);
            if (first == 0)
                first = err;
        }
    });
    return first;
}

// True means that the check has ended, not that it found data. It gives up after 6000 sleeps of 10
// ms, about a minute.
bool StorageTest::verify(cx_torrent* tor) {
    cx_torrentVerify(tor);
    // The state goes back to none on the event thread, with the done callback.
    for (int i = 0; i < 6000; ++i) {
        bool idle = false;
        onEvent([&] {
            cx_torrentLock(tor);
            idle = tor->verifyState == CX_VERIFY_NONE;
            cx_torrentUnlock(tor);
        });
        if (idle)
            return true;
        usleep(10000);
    }
    return false;
}

// One character per piece in index order: "1010" means that pieces 0 and 2 are complete.
std::string StorageTest::pieces(cx_torrent* tor) {
    std::string out;
    onEvent([&] {
        cx_torrentLock(tor);
        for (cx_piece_index_t p = 0; p < tor->info.pieceCount; ++p)
            out += cx_cpPieceIsComplete(&tor->completion, p) ? '1' : '0';
        cx_torrentUnlock(tor);
    });
    return out;
}
