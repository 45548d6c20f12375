/*
 * Checks how archive contents are listed through 7z and how the sizes of a volume are measured.
 * The archive tests run inside a temporary root whose 7z is a link to the system tool, and compare
 * listings as maps from path to size and folder flag. Ordinary archives are made with 7z itself,
 * while a small zip writer builds those whose entry names must be exact. The volume test mounts a
 * file system of known size in a forked child, which reports through a pipe.
 */
#include "nas/nas.h"
#include "tests/nas/child.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Zip numbers are little-endian, so the low byte goes first: 0x1234 is appended as 0x34, 0x12.
// Put32 sends its low half first for the same reason.
void Put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, unsigned long v) {
    Put16(out, static_cast<unsigned>(v & 0xffff));
    Put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

// A stored (uncompressed) zip archive with exactly these entry names, as a hostile archive
// may hold them.
std::string Zip_Of(const std::map<std::string, std::string>& files) {
    // Local headers and data collect in body, directory records in central. One entry "a" holding
    // "b" gives 32 bytes of body (30 + 1 + 1), 47 of central (46 + 1) and a 22-byte end record.
    std::string body, central;
    for (const auto& [name, data] : files) {
        const unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        // Taken before this entry is appended, since the directory record must point at the start
        // of its local header.
        const unsigned long offset = body.size();
        // These 26 bytes stand unchanged in both the local header and the directory record.
        std::string common;
        Put16(common, 20);  // version needed
        Put16(common, 0);   // flags
        Put16(common, 0);   // stored
        Put32(common, 0);   // time and date
        Put32(common, crc);
        Put32(common, data.size());
        Put32(common, data.size());
        Put16(common, static_cast<unsigned>(name.size()));
        Put16(common, 0);  // extra length
        Put32(body, 0x04034b50);
        body += common + name + data;
        Put32(central, 0x02014b50);
        Put16(central, 20);  // version made by
        central += common;
        Put16(central, 0);  // comment length
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, 0);  // external attributes
        Put32(central, offset);
        central += name;
    }
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, static_cast<unsigned>(files.size()));
    Put16(end, static_cast<unsigned>(files.size()));
    Put32(end, central.size());
    // The size of body is also the offset of the central directory, which follows it directly.
    Put32(end, body.size());
    Put16(end, 0);
    return body + central + end;
}

class NasArchive : public ::testing::Test {
protected:
    void SetUp() override {
        root.Make_Dir("/usr/builtin/bin");
        ASSERT_EQ(symlink("/usr/bin/7z", root.Path("/usr/builtin/bin/7z").c_str()), 0);
    }
    // Collects entries by path, so their order in the archive plays no part in comparisons. After
    // an error the map stays empty, but the release call still runs.
    std::map<std::string, std::pair<unsigned long long, int>> List(const std::string& archive,
                                                                   const char* password, int* rc) {
        T_ARCHIVE_ENTRY* entries = nullptr;
        int count = 0;
        *rc = File_Explorer_Compression_List(archive.c_str(), password, &entries, &count);
        std::map<std::string, std::pair<unsigned long long, int>> out;
        for (int i = 0; *rc == 0 && i < count; ++i)
            out[entries[i].path] = {entries[i].size, entries[i].is_folder};
        Release_Compression_List(entries, count);
        return out;
    }
    Temp_Nas_Root root;
};

TEST_F(NasArchive, ListsEntriesOfArchivesMadeBy7z) {
    root.Write("/work/d/a.txt", "hello");
    root.Write("/work/d/sub/b c.txt", "xy");
    root.Write("/work/d/it's; $(x).txt", "");
    const std::string archive = root.Path("/work/t.7z");
    ASSERT_EQ(Execute_Command(nullptr, "cd %s && 7z a -bd t.7z d", root.Path("/work").c_str()), 0);
    int rc = 1;
    const auto entries = List(archive, nullptr, &rc);
    ASSERT_EQ(rc, 0);
    const std::map<std::string, std::pair<unsigned long long, int>> expected = {
        {"d", {0, 1}},
        {"d/sub", {0, 1}},
        {"d/a.txt", {5, 0}},
        {"d/sub/b c.txt", {2, 0}},
        {"d/it's; $(x).txt", {0, 0}}};
    EXPECT_EQ(entries, expected);

    // -mhe=on encrypts the headers as well, so even the names can't be listed without the right
    // password.
    ASSERT_EQ(Execute_Command(nullptr, "cd %s && 7z a -bd -psecret -mhe=on locked.7z d",
                              root.Path("/work").c_str()),
              0);
    List(root.Path("/work/locked.7z"), "wrong", &rc);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(List(root.Path("/work/locked.7z"), "secret", &rc).size(), 5u);
    EXPECT_EQ(rc, 0);
    List(root.Path("/work/none.7z"), nullptr, &rc);
    EXPECT_EQ(rc, -2);
    root.Write("/work/junk.zip", "not an archive");
    List(root.Path("/work/junk.zip"), nullptr, &rc);
    EXPECT_EQ(rc, -5);
}

TEST_F(NasArchive, LeavesOutEntriesThatPointOutside) {
    // dir/../../up.txt goes one level down and two up, so it ends outside the target folder. Such
    // entries are dropped one by one while the listing as a whole still succeeds.
    root.Write("/work/evil.zip", Zip_Of({{"good.txt", "g"},
                                         {"../escape.txt", "e"},
                                         {"dir/../../up.txt", "u"},
                                         {"/abs.txt", "a"},
                                         {"dir/ok.txt", "o"}}));
    int rc = 1;
    const auto entries = List(root.Path("/work/evil.zip"), nullptr, &rc);
    ASSERT_EQ(rc, 0);
    std::map<std::string, std::pair<unsigned long long, int>> expected = {{"good.txt", {1, 0}},
                                                                          {"dir/ok.txt", {1, 0}}};
    EXPECT_EQ(entries, expected);
}

TEST_F(NasArchive, MissingToolIsTold) {
    // Removes only the link, not the system's 7z. The archive itself is valid, so the error can't
    // come from its contents.
    ASSERT_EQ(unlink(root.Path("/usr/builtin/bin/7z").c_str()), 0);
    root.Write("/work/x.zip", Zip_Of({{"a", "b"}}));
    int rc = 1;
    List(root.Path("/work/x.zip"), nullptr, &rc);
    EXPECT_EQ(rc, -8);
}

// Free space of a volume of fixed size, against df -B1 of the same folder.
TEST(NasVolume, SizesMatchDf) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a file system of its own";
    Temp_Nas_Root root;
    root.Write("/etc/nas/volumes.json", R"({ "volumes": [ { "id": 1 } ] })");
    root.Make_Dir("/volume1");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = Start_Child([&] {
        close(report[0]);
        const std::string folder = root.Path("/volume1");
        // The private remount must come before the tmpfs mount, or the new mount could spread to
        // the parent's namespace. The mount vanishes with the child; 77 tells the parent to skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8m") != 0)
            return 77;
        // The temporary stream closes at the end of this statement, so all 3 MiB are written
        // before anything is measured.
        std::ofstream(folder + "/data") << std::string(3 << 20, 'x');
        unsigned long long total = 0, used = 0, free_bytes = 0;
        if (Get_Volume_Size_Information(1, &total, &used, &free_bytes) != 0)
            return 1;
        const char* argv[] = {"/usr/bin/df", "-B1", "--output=size,used,avail", folder.c_str(),
                              nullptr};
        char* output = nullptr;
        if (Nas_Run_Program(argv, &output, 4096) != 0)
            return 2;
        const std::string line = std::string(output).substr(std::string(output).find('\n') + 1);
        free(output);
        char ours[128];
        snprintf(ours, sizeof ours, "%llu %llu %llu", total, used, free_bytes);
        unsigned long long df_total = 0, df_used = 0, df_free = 0;
        sscanf(line.c_str(), "%llu %llu %llu", &df_total, &df_used, &df_free);
        char theirs[128];
        snprintf(theirs, sizeof theirs, "%llu %llu %llu", df_total, df_used, df_free);
        const std::string message = std::string(ours) + " | " + theirs;
        if (write(report[1], message.data(), message.size()) < 0)
            return 3;
        return 0;
    });
    // Must be closed before the read: if the child exits without writing, an open write end here
    // would keep the read waiting forever.
    close(report[1]);
    char text[256] = {};
    const ssize_t n = read(report[0], text, sizeof text - 1);
    close(report[0]);
    const int status = Wait_Child(child);
    if (status == 77)
        GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(status, 0);
    ASSERT_GT(n, 0);
    const std::string both(text);
    const size_t bar = both.find(" | ");
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(both.substr(0, bar), both.substr(bar + 3));
    EXPECT_EQ(both.substr(0, both.find(' ')), std::to_string(8 << 20));
}

}  // namespace
