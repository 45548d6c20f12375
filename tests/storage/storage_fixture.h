#pragma once
// What the storage tests share: a torrent laid out from files of given sizes with known bytes,
// its metainfo, its data written to disk, and a session whose event thread takes the torrent's
// blocks through the torrent's block hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/torrent.h"
#include "session_helpers.h"

struct FileSpec {
    std::string path;  // below the torrent's folder
    uint64_t length;
};

// A multi-file torrent "name" with pseudo-random bytes (seeded) and its piece hashes.
struct Layout {
    std::string name;
    std::vector<FileSpec> files;
    uint32_t pieceSize = 32768;
    std::string bytes;  // the whole torrent, files in order
    std::string metainfo;

    Layout(std::string name, std::vector<FileSpec> files, uint32_t pieceSize, int seed);
    uint32_t pieceCount() const;
    uint64_t fileOffset(size_t i) const;
    std::string fileBytes(size_t i) const;
    // Writes every file (or those listed) under dir/name.
    void writeFiles(const std::string& dir) const;
    void writeFile(const std::string& dir, size_t i) const;
};

// The SHA-1 of the bytes as 40 lower-case hex digits.
std::string sha1Hex(const std::string& bytes);

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // (Re)starts the session with extra settings over the quiet ones.
    void start(const cx_benc* extra = nullptr);
    void stop();
    cx_torrent* add(const Layout& layout, bool paused = true);
    // Runs work on the event thread and waits.
    void onEvent(const std::function<void()>& work) { onEventThread(session_, work); }
    // Feeds every block of the piece through the block hook; the first error.
    int feedPiece(cx_torrent* tor, const Layout& layout, cx_piece_index_t piece);
    // Verifies and waits until the check has finished (false after 60 s).
    bool verify(cx_torrent* tor);
    // The pieces the completion holds, as a string of '1' and '0'.
    std::string pieces(cx_torrent* tor);

    TempDir dir_;
    std::string downloads_;
    std::string config_;
    cx_session* session_ = nullptr;
    int port_ = 0;
};
