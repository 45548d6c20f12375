/*
 * Tracks which blocks of a torrent are present and derives from that the sizes, progress and
 * seeding status. The block bitfield is the source of truth: adding or removing blocks updates
 * sizeNow at once and marks two slower sums dirty, which are worked out again when next read.
 * Beside it stands a map of pieces being checked, each with a ticket; starting a check issues the
 * ticket, and ending it succeeds only while that ticket is still current. cx_cpConstruct must come
 * before all other calls, and cx_cpDestruct releases what it made.
 */
#include "libcorvex/completion.h"

#include <string.h>

#include <atomic>
#include <map>

#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

// Holds at most one ticket per piece, so a newer check of a piece replaces the older one.
struct cx_piece_checks {
    std::map<cx_piece_index_t, uint64_t> tickets;
};

namespace {

// Shared by all torrents and only counted up, so the ticket of an old check cannot match a later
// check of the same piece.
std::atomic<uint64_t> g_nextTicket{1};

// The lazy sums are caches: reading them may fill them.
cx_completion* mut(const cx_completion* cp) {
    return const_cast<cx_completion*>(cp);
}

const cx_info* infoOf(const cx_completion* cp) {
    return &cp->tor->info;
}

// Both ends are inclusive, while the bitfield's range calls take an exclusive end. end() converts,
// widening to size_t before it adds 1.
struct BlockRange {
    cx_block_index_t first = 0;
    cx_block_index_t last = 0;
    size_t end() const { return static_cast<size_t>(last) + 1; }
};

BlockRange pieceBlocks(const cx_completion* cp, cx_piece_index_t piece) {
    BlockRange r;
    cx_torGetPieceBlockRange(cp->tor, piece, &r.first, &r.last);
    return r;
}

// Needed after each change to the block bitfield; without it the two cached sums would go on
// showing the old state.
void markDirty(cx_completion* cp) {
    cp->sizeWhenDoneIsDirty = true;
    cp->haveValidIsDirty = true;
}

// Bytes present among the blocks [first, last] counting each as a full block, less the short
// part of the torrent's last block when it is among them and present.
uint64_t presentBytesInRange(const cx_completion* cp, cx_block_index_t first,
                             cx_block_index_t last) {
    const cx_torrent* tor = cp->tor;
    const uint64_t n =
        cx_bitfieldCountRange(&cp->blockBitfield, first, static_cast<size_t>(last) + 1);
    // With blocks of 16384 bytes and a last block of 1000, two present blocks that include the
    // last give 32768 - 15384 = 17384.
    uint64_t bytes = n * tor->blockSize;
    const cx_block_index_t lastBlock = tor->blockCount - 1;
    if (first <= lastBlock && lastBlock <= last && cx_bitfieldHas(&cp->blockBitfield, lastBlock))
        bytes -= tor->blockSize - tor->lastBlockSize;
    return bytes;
}

// Whatever changes the piece's blocks ends its check: the check's result no longer applies.
void cancelCheck(cx_completion* cp, cx_piece_index_t piece) {
    if (cp->checks != nullptr)
        cp->checks->tickets.erase(piece);
}

}  // namespace

void cx_cpConstruct(cx_completion* cp, cx_torrent* tor) {
    cp->tor = tor;
    cx_bitfieldConstruct(&cp->blockBitfield, tor->blockCount);
    cp->checks = new cx_piece_checks();
    cx_cpReset(cp);
}

void cx_cpDestruct(cx_completion* cp) {
    cx_bitfieldDestruct(&cp->blockBitfield);
    delete cp->checks;
    cp->checks = nullptr;
}

// Also drops the tickets, so checks still running when the state is reset end with false in
// cx_cpPieceEndCheck.
void cx_cpReset(cx_completion* cp) {
    cx_bitfieldSetHasNone(&cp->blockBitfield);
    if (cp->checks != nullptr)
        cp->checks->tickets.clear();
    cp->sizeNow = 0;
    markDirty(cp);
}

void cx_cpBlockInit(cx_completion* cp, const cx_bitfield* blocks) {
    // The reset ends running checks and marks the sums dirty; sizeNow is then counted afresh from
    // the new bitfield.
    cx_cpReset(cp);
    cx_bitfieldSetFromBitfield(&cp->blockBitfield, blocks);
    const cx_torrent* tor = cp->tor;
    cp->sizeNow =
        static_cast<uint64_t>(cx_bitfieldCountTrueBits(&cp->blockBitfield)) * tor->blockSize;
    // The last block was counted at full size above, so its shortfall is taken off when it is
    // present.
    if (tor->blockCount > 0 && cx_bitfieldHas(&cp->blockBitfield, tor->blockCount - 1))
        cp->sizeNow -= tor->blockSize - tor->lastBlockSize;
}

void cx_cpBlockAdd(cx_completion* cp, cx_block_index_t block) {
    // A block that is already present must stop here, or its bytes would be added to sizeNow
    // twice.
    if (block >= cp->tor->blockCount || cx_bitfieldHas(&cp->blockBitfield, block))
        return;
    cx_bitfieldAdd(&cp->blockBitfield, block);
    cp->sizeNow += cx_torBlockCountBytes(cp->tor, block);
    markDirty(cp);
}

void cx_cpPieceAdd(cx_completion* cp, cx_piece_index_t piece) {
    if (piece >= infoOf(cp)->pieceCount)
        return;
    cancelCheck(cp, piece);
    const BlockRange r = pieceBlocks(cp, piece);
    for (cx_block_index_t b = r.first; b <= r.last; ++b)
        cx_cpBlockAdd(cp, b);
}

// Takes the whole piece out again and ends a check of it. Blocks that were absent do not change
// sizeNow.
void cx_cpPieceRem(cx_completion* cp, cx_piece_index_t piece) {
    if (piece >= infoOf(cp)->pieceCount)
        return;
    cancelCheck(cp, piece);
    const BlockRange r = pieceBlocks(cp, piece);
    // The sizes are subtracted before the bits are cleared, because the bits tell which blocks had
    // been counted.
    for (cx_block_index_t b = r.first; b <= r.last; ++b)
        if (cx_bitfieldHas(&cp->blockBitfield, b))
            cp->sizeNow -= cx_torBlockCountBytes(cp->tor, b);
    markDirty(cp);
    cx_bitfieldRemRange(&cp->blockBitfield, r.first, r.end());
}

// For a piece out of range a ticket is still returned but not recorded, so ending that check gives
// false.
uint64_t cx_cpPieceStartCheck(cx_completion* cp, cx_piece_index_t piece) {
    const uint64_t ticket = g_nextTicket.fetch_add(1);
    if (piece < infoOf(cp)->pieceCount && cp->checks != nullptr)
        cp->checks->tickets[piece] = ticket;
    return ticket;
}

// True once at most for each ticket: the entry is erased on success. False means that the piece
// changed, was checked anew or was reset in the meantime, and the caller's result no longer
// applies.
bool cx_cpPieceEndCheck(cx_completion* cp, cx_piece_index_t piece, uint64_t ticket) {
    if (cp->checks == nullptr)
        return false;
    const auto it = cp->checks->tickets.find(piece);
    if (it == cp->checks->tickets.end() || it->second != ticket)
        return false;
    cp->checks->tickets.erase(it);
    return true;
}

bool cx_cpPieceIsInCheck(const cx_completion* cp, cx_piece_index_t piece) {
    return cp->checks != nullptr && !cp->checks->tickets.empty() &&
           cp->checks->tickets.count(piece) != 0;
}

// For a change of the pieces' dnd flags. Only the size when done depends on them; the valid bytes
// do not.
void cx_cpInvalidateDND(cx_completion* cp) {
    cp->sizeWhenDoneIsDirty = true;
}

bool cx_cpHasAll(const cx_completion* cp) {
    // A torrent with no blocks has nothing, rather than everything, so it is not taken for a seed.
    return cp->tor->blockCount > 0 && cx_bitfieldHasAll(&cp->blockBitfield);
}

bool cx_cpHasNone(const cx_completion* cp) {
    return cx_bitfieldHasNone(&cp->blockBitfield);
}

// Also true for a block whose bit is clear while its piece is in check.
bool cx_cpBlockIsComplete(const cx_completion* cp, cx_block_index_t block) {
    if (cx_bitfieldHas(&cp->blockBitfield, block))
        return true;
    const cx_torrent* tor = cp->tor;
    // The block's byte offset divided by the piece size gives its piece: block 20 of 16384 bytes
    // starts at 327680, which is piece 1 when pieces have 262144 bytes. The offset is computed in
    // 64 bits because it can exceed 32.
    return cp->checks != nullptr && !cp->checks->tickets.empty() && block < tor->blockCount &&
           tor->info.pieceSize != 0 &&
           cx_cpPieceIsInCheck(
               cp, static_cast<cx_piece_index_t>(static_cast<uint64_t>(block) * tor->blockSize /
                                                 tor->info.pieceSize));
}

size_t cx_cpMissingBlocksInPiece(const cx_completion* cp, cx_piece_index_t piece) {
    if (cx_cpHasAll(cp))
        return 0;
    const BlockRange r = pieceBlocks(cp, piece);
    return r.end() - r.first - cx_bitfieldCountRange(&cp->blockBitfield, r.first, r.end());
}

size_t cx_cpMissingBytesInPiece(const cx_completion* cp, cx_piece_index_t piece) {
    if (cx_cpHasAll(cp))
        return 0;
    const cx_torrent* tor = cp->tor;
    const BlockRange r = pieceBlocks(cp, piece);
    size_t have = 0;
    // The blocks before the last one count at full size; the last is added separately with its
    // real size, as it may be shorter.
    if (r.first < r.last)
        have += cx_bitfieldCountRange(&cp->blockBitfield, r.first, r.last) * tor->blockSize;
    if (cx_bitfieldHas(&cp->blockBitfield, r.last))
        have += cx_torBlockCountBytes(tor, r.last);
    const size_t bytes = cx_torPieceCountBytes(tor, piece);
    return have < bytes ? bytes - have : 0;
}

bool cx_cpPieceIsComplete(const cx_completion* cp, cx_piece_index_t piece) {
    return piece < infoOf(cp)->pieceCount && cx_cpMissingBlocksInPiece(cp, piece) == 0;
}

// Every block the file touches must be present, including those at its ends that it may share with
// neighbouring files.
bool cx_cpFileIsComplete(const cx_completion* cp, cx_file_index_t file) {
    const cx_info* inf = infoOf(cp);
    if (file >= inf->fileCount)
        return false;
    // An empty file has no bytes to wait for.
    if (inf->files[file].length == 0)
        return true;
    cx_block_index_t first = 0;
    cx_block_index_t last = 0;
    cx_torGetFileBlockRange(cp->tor, file, &first, &last);
    const size_t end = static_cast<size_t>(last) + 1;
    return cx_bitfieldCountRange(&cp->blockBitfield, first, end) == end - first;
}

// Counts only whole pieces, unlike sizeNow, which also includes the blocks of unfinished ones.
uint64_t cx_cpHaveValid(const cx_completion* cp) {
    cx_completion* c = mut(cp);
    if (c->haveValidIsDirty) {
        uint64_t size = 0;
        for (cx_piece_index_t p = 0; p < infoOf(cp)->pieceCount; ++p)
            if (cx_cpPieceIsComplete(cp, p))
                size += cx_torPieceCountBytes(cp->tor, p);
        c->haveValidLazy = size;
        c->haveValidIsDirty = false;
    }
    return c->haveValidLazy;
}

// The size the torrent will have once the wanted pieces are complete: those count in full, and dnd
// pieces only with the blocks already present. A wanted piece of 64 KiB and a dnd piece with one
// 16 KiB block give 80 KiB.
uint64_t cx_cpSizeWhenDone(const cx_completion* cp) {
    cx_completion* c = mut(cp);
    if (c->sizeWhenDoneIsDirty) {
        const cx_info* inf = infoOf(cp);
        uint64_t size = 0;
        if (cx_cpHasAll(cp)) {
            size = inf->totalSize;
        } else {
            for (cx_piece_index_t p = 0; p < inf->pieceCount; ++p) {
                if (!inf->pieces[p].dnd) {
                    size += cx_torPieceCountBytes(cp->tor, p);
                } else {
                    const BlockRange r = pieceBlocks(cp, p);
                    size += presentBytesInRange(cp, r.first, r.last);
                }
            }
        }
        c->sizeWhenDoneLazy = size;
        c->sizeWhenDoneIsDirty = false;
    }
    return c->sizeWhenDoneLazy;
}

uint64_t cx_cpLeftUntilDone(const cx_completion* cp) {
    const uint64_t whenDone = cx_cpSizeWhenDone(cp);
    // The subtraction is unsigned, so the comparison keeps it from wrapping to a huge number.
    return whenDone > cp->sizeNow ? whenDone - cp->sizeNow : 0;
}

cx_completeness cx_cpGetStatus(const cx_completion* cp) {
    if (cx_cpHasAll(cp))
        return CX_SEED;
    // Without metadata nothing is known of the wanted pieces, so the torrent still downloads.
    if (!cx_torrentHasMetadata(cp->tor))
        return CX_LEECH;
    // Present blocks of dnd pieces are in both sums, so the two are equal exactly when no wanted
    // block is missing.
    return cp->sizeNow == cx_cpSizeWhenDone(cp) ? CX_PARTIAL_SEED : CX_LEECH;
}

double cx_cpPercentComplete(const cx_completion* cp) {
    const double ratio = cx_getRatio(cp->sizeNow, infoOf(cp)->totalSize);
    // The ratio's two special values are turned into plain fractions, so that callers never see
    // them.
    if (ratio == CX_RATIO_NA)
        return 0.0;
    if (ratio == CX_RATIO_INF)
        return 1.0;
    return ratio;
}

double cx_cpPercentDone(const cx_completion* cp) {
    const double ratio = cx_getRatio(cp->sizeNow, cx_cpSizeWhenDone(cp));
    return ratio == CX_RATIO_NA || ratio == CX_RATIO_INF ? 0.0 : ratio;
}

// Fills each cell from one sampled piece, not from an average over the pieces it stands for. With
// 100 pieces and 10 cells, cell 3 shows piece 30; with 5 pieces and 10 cells, cells 2 and 3 both
// show piece 1.
void cx_cpGetAmountDone(const cx_completion* cp, float* tab, int tabCount) {
    if (tab == nullptr || tabCount < 1)
        return;
    const bool seed = cx_cpHasAll(cp);
    const cx_piece_index_t pieceCount = infoOf(cp)->pieceCount;
    const float interval = static_cast<float>(pieceCount) / static_cast<float>(tabCount);
    for (int i = 0; i < tabCount; ++i) {
        if (seed) {
            tab[i] = 1.0f;
            continue;
        }
        const auto piece = static_cast<cx_piece_index_t>(interval * static_cast<float>(i));
        // Also covers a torrent without pieces, whose cells all become 0.
        if (piece >= pieceCount) {
            tab[i] = 0.0f;
            continue;
        }
        const BlockRange r = pieceBlocks(cp, piece);
        const size_t have = cx_bitfieldCountRange(&cp->blockBitfield, r.first, r.end());
        tab[i] = static_cast<float>(have) / static_cast<float>(r.end() - r.first);
    }
}

// Builds a bitfield with one bit per piece from the block state; a partly present piece counts as
// absent.
uint8_t* cx_cpCreatePieceBitfield(const cx_completion* cp, size_t* byte_count) {
    const cx_piece_index_t n = infoOf(cp)->pieceCount;
    cx_bitfield pieces;
    cx_bitfieldConstruct(&pieces, n);
    if (cx_cpHasAll(cp)) {
        cx_bitfieldSetHasAll(&pieces);
    } else if (!cx_cpHasNone(cp)) {
        for (cx_piece_index_t p = 0; p < n; ++p)
            if (cx_cpPieceIsComplete(cp, p))
                cx_bitfieldAdd(&pieces, p);
    }
    // The bytes are returned after the bitfield is destructed, so they have to be memory that does
    // not belong to it.
    uint8_t* raw = cx_bitfieldGetRaw(&pieces, byte_count);
    cx_bitfieldDestruct(&pieces);
    return raw;
}
