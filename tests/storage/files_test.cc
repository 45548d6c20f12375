// Unwanted files and the piece-temp folder.
#include <filesystem>

#include "libcorvex/torrent-files.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

TEST_F(StorageTest, UnwantedFileBytesLiveInPieceFilesUntilTheFileIsWanted) {
    // F2 spans pieces 1 to 3; pieces 1 and 3 are shared with the wanted F1 and F3.
    const Layout layout("parts", {{"f1.bin", 40000}, {"f2.bin", 70000}, {"f3.bin", 30000}}, 32768,
                        55);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    const cx_file_index_t f2 = 1;
    cx_torrentSetFileDLs(tor, &f2, 1, false);
    onEvent([&] {
        EXPECT_TRUE(tor->info.files[1].usept);
        EXPECT_FALSE(tor->info.pieces[1].dnd);
        EXPECT_TRUE(tor->info.pieces[2].dnd);
        EXPECT_FALSE(tor->info.pieces[3].dnd);
    });
    for (cx_piece_index_t p : {0u, 1u, 3u, 4u})
        ASSERT_EQ(feedPiece(tor, layout, p), 0);
    EXPECT_EQ(pieces(tor), "11011");
    const std::string top = downloads_ + "/parts/";
    EXPECT_FALSE(std::filesystem::exists(top + "f2.bin"));
    EXPECT_FALSE(std::filesystem::exists(top + "f2.bin.part"));
    const std::string temp = tor->pieceTempDir;
    char name[16];
    cx_torrentPieceTempName(7, name);
    EXPECT_STREQ(name, "0000000007.dat");
    // Each piece file holds F2's bytes at their offsets in the piece.
    const std::string p1 = readFile(temp + "/0000000001.dat");
    const std::string p3 = readFile(temp + "/0000000003.dat");
    ASSERT_GE(p1.size(), 32768u);
    ASSERT_GE(p3.size(), 110000u - 98304u);
    EXPECT_TRUE(p1.compare(40000 - 32768, 32768 - (40000 - 32768), layout.bytes, 40000,
                           32768 - (40000 - 32768)) == 0);
    EXPECT_TRUE(p3.compare(0, 110000 - 98304, layout.bytes, 98304, 110000 - 98304) == 0);
    // Verification reads the pieces that span a piece file and a real file.
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), "11011");

    // Wanted again: the kept bytes move into the file and the piece files go.
    cx_torrentSetFileDLs(tor, &f2, 1, true);
    onEvent([&] { EXPECT_FALSE(tor->info.files[1].usept); });
    EXPECT_FALSE(std::filesystem::exists(temp + "/0000000001.dat"));
    EXPECT_FALSE(std::filesystem::exists(temp + "/0000000003.dat"));
    ASSERT_EQ(feedPiece(tor, layout, 2), 0);
    EXPECT_EQ(pieces(tor), "11111");
    EXPECT_TRUE(readFile(top + "f2.bin") == layout.fileBytes(1));
    ASSERT_TRUE(verify(tor));
    EXPECT_EQ(pieces(tor), "11111");
}

TEST_F(StorageTest, AFileUnwantedWithDataOnDiskKeepsUsingTheFile) {
    const Layout layout("ondisk", {{"f1.bin", 40000}, {"f2.bin", 70000}}, 32768, 56);
    layout.writeFile(downloads_, 1);
    cx_torrent* tor = add(layout);
    ASSERT_TRUE(verify(tor));
    const cx_file_index_t f2 = 1;
    cx_torrentSetFileDLs(tor, &f2, 1, false);
    onEvent([&] {
        EXPECT_FALSE(tor->info.files[1].usept);
        // Priorities: a file's first piece is high unless the file is low.
        EXPECT_EQ(tor->info.pieces[0].priority, CX_PRI_HIGH);
        cx_file_index_t f1 = 0;
        cx_torrentSetFilePriorities(tor, &f1, 1, CX_PRI_LOW);
        cx_torrentSetFilePriorities(tor, &f2, 1, CX_PRI_LOW);
        EXPECT_EQ(tor->info.pieces[0].priority, CX_PRI_LOW);
    });
}
