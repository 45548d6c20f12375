#pragma once
// Which blocks of a torrent are present, and everything derived from that: complete pieces and
// files, bytes present, bytes the torrent holds when its wanted pieces are done, what is left,
// the piece bitfield for peers and the torrent's completeness. The bytes present are kept exact
// on every change; the two sums over all pieces are cached until a change marks them dirty.
// A piece whose last block arrived while its hash check runs elsewhere is "in check": that block
// is not counted present yet (so the piece is neither had, offered nor claimed by a resume file),
// but none of its blocks is wanted again. Any later change to the piece's blocks ends the check,
// so the check's late result is dropped.
// Changed and read on the event thread (and by the verify thread while it checks the torrent).
#include <stddef.h>
#include <stdint.h>

#include "libcorvex/bitfield.h"
#include "libcorvex/metainfo.h"

struct cx_torrent;
struct cx_piece_checks;  // the pieces in check, each with its check's ticket

typedef uint32_t cx_block_index_t;

typedef enum { CX_LEECH = 0, CX_SEED = 1, CX_PARTIAL_SEED = 2 } cx_completeness;

typedef struct cx_completion {
    struct cx_torrent* tor;
    cx_bitfield blockBitfield;  // one bit per block
    uint64_t sizeWhenDoneLazy;
    bool sizeWhenDoneIsDirty;
    uint64_t haveValidLazy;  // bytes of complete pieces
    bool haveValidIsDirty;
    uint64_t sizeNow;  // bytes of all present blocks
    struct cx_piece_checks* checks;
} cx_completion;

// A field of the torrent's block count, then reset. The torrent's geometry must be set.
void cx_cpConstruct(cx_completion* cp, struct cx_torrent* tor);
void cx_cpDestruct(cx_completion* cp);
// No blocks; both caches dirty.
void cx_cpReset(cx_completion* cp);
// Takes the present blocks from a block bitfield (bits beyond the torrent's blocks are ignored).
void cx_cpBlockInit(cx_completion* cp, const cx_bitfield* blocks);

void cx_cpBlockAdd(cx_completion* cp, cx_block_index_t block);
void cx_cpPieceAdd(cx_completion* cp, cx_piece_index_t piece);
void cx_cpPieceRem(cx_completion* cp, cx_piece_index_t piece);
// The piece's last missing block arrived and its check starts; the block is counted present only
// when the check passes. The check's ticket (never given out twice in a process).
uint64_t cx_cpPieceStartCheck(cx_completion* cp, cx_piece_index_t piece);
// The check's result came: whether the piece is still in that check (then it no longer is, and
// the caller counts the piece present or absent).
bool cx_cpPieceEndCheck(cx_completion* cp, cx_piece_index_t piece, uint64_t ticket);
bool cx_cpPieceIsInCheck(const cx_completion* cp, cx_piece_index_t piece);
// The wanted flags changed: the size when done must be summed again.
void cx_cpInvalidateDND(cx_completion* cp);

bool cx_cpHasAll(const cx_completion* cp);
bool cx_cpHasNone(const cx_completion* cp);
// Present, or of a piece in check (so not to be fetched again).
bool cx_cpBlockIsComplete(const cx_completion* cp, cx_block_index_t block);
bool cx_cpPieceIsComplete(const cx_completion* cp, cx_piece_index_t piece);
bool cx_cpFileIsComplete(const cx_completion* cp, cx_file_index_t file);
size_t cx_cpMissingBlocksInPiece(const cx_completion* cp, cx_piece_index_t piece);
size_t cx_cpMissingBytesInPiece(const cx_completion* cp, cx_piece_index_t piece);

uint64_t cx_cpHaveValid(const cx_completion* cp);
static inline uint64_t cx_cpHaveTotal(const cx_completion* cp) {
    return cp->sizeNow;
}
uint64_t cx_cpSizeWhenDone(const cx_completion* cp);
uint64_t cx_cpLeftUntilDone(const cx_completion* cp);
cx_completeness cx_cpGetStatus(const cx_completion* cp);
// Bytes present of the total size (0 to 1).
double cx_cpPercentComplete(const cx_completion* cp);
// Bytes present of the size when done (0 to 1).
double cx_cpPercentDone(const cx_completion* cp);
// A progress bar of tabCount cells: each the share of present blocks of the piece under it.
void cx_cpGetAmountDone(const cx_completion* cp, float* tab, int tabCount);
// New array (free with cx_free) of the piece bitfield, first piece in the high bit of byte 0;
// its length into *byte_count.
uint8_t* cx_cpCreatePieceBitfield(const cx_completion* cp, size_t* byte_count);
