// The parser against an independent implementation: .torrent files made by mktorrent and by
// python3-libtorrent, each parsed here and by libtorrent's torrent_info, must agree on the
// info-hash, name, total size, files, piece count, trackers and web seeds.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"

namespace fs = std::filesystem;

namespace {

// Runs the script on the directory and returns the path of the JSON file expected there. A nonzero
// status from the shell gives an empty string, which the test reports as a missing tool.
std::string runGenerator(const std::string& out) {
    const std::string command =
        std::string("/usr/bin/python3 '") + MAKE_TORRENTS_SCRIPT + "' '" + out + "'";
    return std::system(command.c_str()) == 0 ? out + "/oracle.json" : std::string();
}

// The returned text belongs to the JSON object and lives only until the oracle is released, so use
// it before json_object_put.
const char* text(json_object* obj, const char* key) {
    return json_object_get_string(json_object_object_get(obj, key));
}

int64_t number(json_object* obj, const char* key) {
    return json_object_get_int64(json_object_object_get(obj, key));
}

// Returns void because ASSERT macros leave the function with a plain return. That ends only this
// helper, and the test goes on to trackers and web seeds.
void compareFiles(const cx_info& inf, json_object* files) {
    // Equal lengths are needed before the loop indexes both sides with the same i.
    ASSERT_EQ(json_object_array_length(files), inf.fileCount);
    for (size_t i = 0; i < inf.fileCount; ++i) {
        json_object* f = json_object_array_get_idx(files, i);
        // A file is a two-element array of path and size, compared in torrent order.
        const char* path = json_object_get_string(json_object_array_get_idx(f, 0));
        const int64_t size = json_object_get_int64(json_object_array_get_idx(f, 1));
        // One side is a std::string so that the paths are compared as text; two char pointers
        // would be compared by address.
        if (path != std::string(inf.files[i].name) ||
            static_cast<uint64_t>(size) != inf.files[i].length) {
            ADD_FAILURE() << "file " << i << ": " << inf.files[i].name << " " << inf.files[i].length
                          << " vs " << path << " " << size;
            // Stops at the first difference, since one missing or extra file would shift all those
            // after it and flood the output.
            return;
        }
    }
}

// libtorrent shuffles the trackers of a tier, so each side is compared sorted by tier and URL.
void compareTrackers(const cx_info& inf, json_object* trackers) {
    std::vector<std::pair<int, std::string>> want;
    for (size_t i = 0; i < json_object_array_length(trackers); ++i) {
        json_object* t = json_object_array_get_idx(trackers, i);
        // The JSON has the URL first and the tier second. They are swapped here so that sorting
        // pairs orders by tier and then by URL: a tracker in the wrong tier still fails, a
        // different order within a tier does not.
        want.emplace_back(json_object_get_int(json_object_array_get_idx(t, 1)),
                          json_object_get_string(json_object_array_get_idx(t, 0)));
    }
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < inf.trackerCount; ++i)
        got.emplace_back(inf.trackers[i].tier, inf.trackers[i].announce);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
}

// Not sorted, unlike the trackers: the order of the web seeds has to agree too.
void compareWebseeds(const cx_info& inf, json_object* seeds) {
    ASSERT_EQ(json_object_array_length(seeds), static_cast<size_t>(inf.webseedCount));
    for (int i = 0; i < inf.webseedCount; ++i)
        EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(seeds, i)), inf.webseeds[i]);
}

TEST(MetainfoDifferential, AgreesWithLibtorrent) {
    // A writable array, because mkdtemp replaces the X characters in place. The new directory
    // keeps parallel runs apart.
    char templ[] = "/tmp/metainfo-diff-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    const std::string dir = templ;
    const std::string oracleFile = runGenerator(dir);
    ASSERT_FALSE(oracleFile.empty()) << "mktorrent or python3-libtorrent is missing";
    json_object* oracle = json_object_from_file(oracleFile.c_str());
    ASSERT_NE(nullptr, oracle);

    // Without this count an oracle with no entries would skip the loop and pass.
    int compared = 0;
    // The json-c macro declares name and want itself: name is the .torrent file within dir, want
    // the object of values libtorrent read from it.
    json_object_object_foreach(oracle, name, want) {
        SCOPED_TRACE(name);
        cx_ctor* ctor = cx_ctorNew(nullptr);
        ASSERT_EQ(0, cx_ctorSetMetainfoFromFile(ctor, (dir + "/" + name).c_str()));
        cx_info inf{};
        EXPECT_EQ(CX_PARSE_OK, cx_torrentParse(ctor, &inf));
        // The parsed record does not depend on the constructor, so it can be freed before the
        // fields are compared.
        cx_ctorFree(ctor);

        EXPECT_STREQ(text(want, "info_hash"), inf.hashString);
        EXPECT_STREQ(text(want, "name"), inf.name);
        EXPECT_EQ(number(want, "total_size"), static_cast<int64_t>(inf.totalSize));
        EXPECT_EQ(number(want, "num_pieces"), inf.pieceCount);
        EXPECT_EQ(number(want, "piece_length"), inf.pieceSize);
        EXPECT_EQ(json_object_get_boolean(json_object_object_get(want, "private")) != 0,
                  inf.isPrivate);
        compareFiles(inf, json_object_object_get(want, "files"));
        compareTrackers(inf, json_object_object_get(want, "trackers"));
        compareWebseeds(inf, json_object_object_get(want, "webseeds"));
        cx_metainfoFree(&inf);
        ++compared;
    }
    // Releases the whole tree, including the strings that text() handed out.
    json_object_put(oracle);
    EXPECT_GT(compared, 0) << "the generator made no .torrent file";
    fs::remove_all(dir);
}

}  // namespace
