/*
 * Checks the arithmetic that tells how much of a torrent is present, wanted and still missing,
 * with no disk or network involved. Each test builds a Layout, which fills in the torrent's
 * geometry by hand, then adds or removes blocks and pieces through cp() and compares byte counts,
 * status and percentages with hand-computed numbers. Sizes are picked so that the last block or
 * piece is often short, where a count by whole blocks would be wrong. The completion state lives
 * inside the Layout's torrent, so nothing carries over between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libcorvex/completion.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

// A torrent record with just its metadata's geometry and files, as the engine lays it out.
class Layout {
public:
    // A pieceSize of 0 is valid only with an empty file list, since the loop below divides by it.
    Layout(uint64_t totalSize, uint32_t pieceSize, const std::vector<uint64_t>& fileLengths) {
        memset(static_cast<void*>(&tor_), 0, sizeof(tor_));
        cx_info* inf = &tor_.info;
        inf->totalSize = totalSize;
        inf->pieceSize = pieceSize;
        // Rounds up so that a short tail gets its own piece: (100000 + 32767) / 32768 = 4.
        inf->pieceCount =
            pieceSize > 0 ? static_cast<cx_piece_index_t>((totalSize + pieceSize - 1) / pieceSize)
                          : 0;
        pieces_.resize(inf->pieceCount);
        // The torrent only borrows the vectors' storage, so neither vector may be resized once its
        // pointer is stored.
        inf->pieces = pieces_.data();
        files_.resize(fileLengths.size());
        uint64_t offset = 0;
        for (size_t i = 0; i < fileLengths.size(); ++i) {
            files_[i].length = fileLengths[i];
            files_[i].offset = offset;
            files_[i].firstPiece = static_cast<cx_piece_index_t>(offset / pieceSize);
            // The end is the file's last byte, not one past it: 16384 bytes at offset 0 end at
            // 16383, in piece 0 rather than 1. An empty file uses its own offset, which keeps
            // lastPiece from falling before firstPiece.
            const uint64_t end = fileLengths[i] > 0 ? offset + fileLengths[i] - 1 : offset;
            files_[i].lastPiece = static_cast<cx_piece_index_t>(end / pieceSize);
            offset += fileLengths[i];
        }
        inf->files = files_.data();
        inf->fileCount = static_cast<cx_file_index_t>(files_.size());
        // Has to follow the fields above; the tests read blockCount, lastBlockSize and
        // lastPieceSize, which the Layout never sets itself.
        cx_torrentInitGeometry(&tor_);
    }
    ~Layout() { cx_cpDestruct(&tor_.completion); }

    // Marks a file unwanted with every piece that lies only in unwanted files.
    void setUnwanted(cx_file_index_t file, bool unwanted) {
        files_[file].dnd = unwanted;
        for (cx_piece_index_t p = 0; p < tor_.info.pieceCount; ++p) {
            bool wanted = false;
            // A piece shared with a wanted file stays wanted. Empty files are skipped because they
            // own no bytes of the piece their offset falls in.
            for (const cx_file& f : files_)
                if (!f.dnd && f.length > 0 && f.firstPiece <= p && p <= f.lastPiece)
                    wanted = true;
            pieces_[p].dnd = !wanted;
        }
        // Comes after all the flags are set, so that sizes asked for later follow the new choice.
        cx_cpInvalidateDND(cp());
    }

    cx_completion* cp() { return &tor_.completion; }
    cx_torrent* tor() { return &tor_; }

private:
    cx_torrent tor_;
    std::vector<cx_piece> pieces_;
    std::vector<cx_file> files_;
};

TEST(CompletionTracking, LoadingBlocksCountsTheShortLastBlockOnce) {
    struct Case {
        std::vector<bool> bits;
        uint64_t sizeNow;
        cx_completeness status;
    };
    // Three blocks of 16384 bytes, the last one 100 bytes; one piece per block.
    const Case cases[] = {
        {{true, true, true}, 32868, CX_SEED},
        {{true, true, false}, 32768, CX_LEECH},
        {{false, false, true}, 100, CX_LEECH},
        {{false, false, false}, 0, CX_LEECH},
    };
    for (const Case& c : cases) {
        Layout t(32868, 16384, {32868});
        EXPECT_EQ(t.tor()->blockCount, 3u);
        EXPECT_EQ(t.tor()->lastBlockSize, 100u);
        cx_bitfield bits;
        cx_bitfieldConstruct(&bits, 3);
        for (size_t i = 0; i < 3; ++i)
            if (c.bits[i])
                cx_bitfieldAdd(&bits, i);
        cx_cpBlockInit(t.cp(), &bits);
        // Freed before the checks, so the results must hold without the caller's bitfield.
        cx_bitfieldDestruct(&bits);
        EXPECT_EQ(cx_cpHaveTotal(t.cp()), c.sizeNow);
        EXPECT_EQ(cx_cpGetStatus(t.cp()), c.status);
        EXPECT_EQ(cx_cpLeftUntilDone(t.cp()), 32868 - c.sizeNow);
    }
}

TEST(CompletionTracking, BlocksAndPiecesChangeTheSizesOnce) {
    // Pieces of 32768 bytes (2 blocks), 100000 bytes: 4 pieces, the last of 1696 bytes.
    Layout t(100000, 32768, {100000});
    EXPECT_EQ(t.tor()->lastPieceSize, 1696u);
    EXPECT_EQ(t.tor()->blockCount, 7u);
    EXPECT_TRUE(cx_cpHasNone(t.cp()));
    cx_cpBlockAdd(t.cp(), 0);
    // The repeated add must leave the total at one block, 16384.
    cx_cpBlockAdd(t.cp(), 0);
    EXPECT_EQ(cx_cpHaveTotal(t.cp()), 16384u);
    EXPECT_FALSE(cx_cpPieceIsComplete(t.cp(), 0));
    EXPECT_EQ(cx_cpMissingBlocksInPiece(t.cp(), 0), 1u);
    EXPECT_EQ(cx_cpMissingBytesInPiece(t.cp(), 0), 16384u);
    // Valid bytes come from complete pieces only; half of piece 0 counts for nothing here.
    EXPECT_EQ(cx_cpHaveValid(t.cp()), 0u);

    // Block 0 is already present, so this may add only the other 16384 bytes of piece 0.
    cx_cpPieceAdd(t.cp(), 0);
    cx_cpPieceAdd(t.cp(), 3);
    EXPECT_EQ(cx_cpHaveTotal(t.cp()), 32768u + 1696u);
    EXPECT_EQ(cx_cpHaveValid(t.cp()), 32768u + 1696u);
    EXPECT_EQ(cx_cpMissingBytesInPiece(t.cp(), 3), 0u);
    EXPECT_EQ(cx_cpMissingBytesInPiece(t.cp(), 2), 32768u);

    cx_cpPieceRem(t.cp(), 0);
    EXPECT_EQ(cx_cpHaveTotal(t.cp()), 1696u);
    EXPECT_EQ(cx_cpHaveValid(t.cp()), 1696u);
    EXPECT_FALSE(cx_cpBlockIsComplete(t.cp(), 0));
    EXPECT_EQ(cx_cpLeftUntilDone(t.cp()), 100000u - 1696u);

    // Piece 3 is still present from before; adding it again must not push the total past 100000.
    for (cx_piece_index_t p = 0; p < 4; ++p)
        cx_cpPieceAdd(t.cp(), p);
    EXPECT_TRUE(cx_cpHasAll(t.cp()));
    EXPECT_EQ(cx_cpHaveTotal(t.cp()), 100000u);
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_SEED);
    EXPECT_DOUBLE_EQ(cx_cpPercentDone(t.cp()), 1.0);
    for (cx_piece_index_t p = 0; p < 4; ++p) {
        EXPECT_EQ(cx_cpMissingBlocksInPiece(t.cp(), p), 0u);
        EXPECT_EQ(cx_cpMissingBytesInPiece(t.cp(), p), 0u);
    }
}

TEST(CompletionTracking, UnwantedFilesMakeAPartialSeedUntilWantedAgain) {
    // Three files in pieces of 16384 bytes: 16384, 16384 and 10000 bytes, one piece each.
    Layout t(42768, 16384, {16384, 16384, 10000});
    t.setUnwanted(1, true);
    EXPECT_EQ(cx_cpSizeWhenDone(t.cp()), 16384u + 10000u);
    cx_cpPieceAdd(t.cp(), 0);
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_LEECH);
    cx_cpPieceAdd(t.cp(), 2);
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_PARTIAL_SEED);
    EXPECT_EQ(cx_cpLeftUntilDone(t.cp()), 0u);
    EXPECT_DOUBLE_EQ(cx_cpPercentDone(t.cp()), 1.0);
    // Percent done is measured against the wanted 26384 bytes, percent complete against the whole
    // torrent, about 0.617.
    EXPECT_NEAR(cx_cpPercentComplete(t.cp()), 26384.0 / 42768.0, 1e-9);
    EXPECT_TRUE(cx_cpFileIsComplete(t.cp(), 0));
    EXPECT_FALSE(cx_cpFileIsComplete(t.cp(), 1));

    t.setUnwanted(1, false);
    EXPECT_EQ(cx_cpSizeWhenDone(t.cp()), 42768u);
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_LEECH);
    EXPECT_EQ(cx_cpLeftUntilDone(t.cp()), 16384u);
}

TEST(CompletionTracking, AnUnwantedPieceCountsOnlyWhatIsPresent) {
    // Two pieces of 32768 bytes (2 blocks each), the second 16484 bytes: its last block short.
    Layout t(49252, 32768, {32768, 16484});
    t.setUnwanted(1, true);
    EXPECT_EQ(cx_cpSizeWhenDone(t.cp()), 32768u);
    cx_cpBlockAdd(t.cp(), 3);  // the short last block: 100 bytes
    EXPECT_EQ(cx_cpSizeWhenDone(t.cp()), 32768u + 100u);
    // The 100 bytes raise both the size when done and the bytes present, so they cancel: 32868 -
    // 100.
    EXPECT_EQ(cx_cpLeftUntilDone(t.cp()), 32768u);
}

TEST(CompletionTracking, AZeroLengthFileIsCompleteFromTheStart) {
    Layout t(20000, 16384, {10000, 0, 10000});
    EXPECT_FALSE(cx_cpFileIsComplete(t.cp(), 0));
    // Its offset lies in piece 0, which is missing, yet it needs no bytes from there.
    EXPECT_TRUE(cx_cpFileIsComplete(t.cp(), 1));
    EXPECT_FALSE(cx_cpFileIsComplete(t.cp(), 2));
}

TEST(CompletionTracking, WithoutMetadataATorrentIsALeecherNeverASeed) {
    Layout t(0, 0, {});
    EXPECT_EQ(t.tor()->blockCount, 0u);
    EXPECT_FALSE(cx_cpHasAll(t.cp()));
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_LEECH);
    EXPECT_DOUBLE_EQ(cx_cpPercentDone(t.cp()), 0.0);
    EXPECT_DOUBLE_EQ(cx_cpPercentComplete(t.cp()), 0.0);
    // Starts nonzero so that the call is seen to write the 0.
    size_t n = 99;
    uint8_t* raw = cx_cpCreatePieceBitfield(t.cp(), &n);
    EXPECT_EQ(n, 0u);
    cx_free(raw);
}

TEST(CompletionTracking, PieceBitfieldAndProgressBar) {
    // Ten pieces of 16384 bytes.
    Layout t(163840, 16384, {163840});
    for (cx_piece_index_t p : {0u, 7u, 9u})
        cx_cpPieceAdd(t.cp(), p);
    size_t n = 0;
    uint8_t* raw = cx_cpCreatePieceBitfield(t.cp(), &n);
    ASSERT_EQ(n, 2u);
    // The first piece is the highest bit: piece 0 gives 0x80 and piece 7 gives 0x01.
    EXPECT_EQ(raw[0], 0x81);  // pieces 0 and 7
    EXPECT_EQ(raw[1], 0x40);  // piece 9
    cx_free(raw);

    float tab[5];
    // Ten pieces over five slots sample every second one, so pieces 7 and 9 are present but not
    // seen.
    cx_cpGetAmountDone(t.cp(), tab, 5);  // pieces 0, 2, 4, 6, 8
    EXPECT_FLOAT_EQ(tab[0], 1.0f);
    for (int i = 1; i < 5; ++i)
        EXPECT_FLOAT_EQ(tab[i], 0.0f);

    for (cx_piece_index_t p = 0; p < 10; ++p)
        cx_cpPieceAdd(t.cp(), p);
    raw = cx_cpCreatePieceBitfield(t.cp(), &n);
    EXPECT_EQ(raw[0], 0xFF);
    // Pieces 8 and 9 fill the top two bits; the six spare bits stay zero.
    EXPECT_EQ(raw[1], 0xC0);
    cx_free(raw);
    cx_cpGetAmountDone(t.cp(), tab, 5);
    for (float f : tab)
        EXPECT_FLOAT_EQ(f, 1.0f);
}

TEST(CompletionTracking, ResetForgetsEverything) {
    Layout t(32768, 16384, {32768});
    cx_cpPieceAdd(t.cp(), 0);
    cx_cpPieceAdd(t.cp(), 1);
    EXPECT_EQ(cx_cpGetStatus(t.cp()), CX_SEED);
    cx_cpReset(t.cp());
    EXPECT_TRUE(cx_cpHasNone(t.cp()));
    EXPECT_EQ(cx_cpHaveTotal(t.cp()), 0u);
    EXPECT_EQ(cx_cpHaveValid(t.cp()), 0u);
    // Both pieces are still wanted, so the target size outlives the reset.
    EXPECT_EQ(cx_cpSizeWhenDone(t.cp()), 32768u);
}

}  // namespace
