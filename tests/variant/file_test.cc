// Loading files into trees and saving trees atomically.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <vector>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/variant/tree.h"

namespace fs = std::filesystem;

namespace {

// Runs the save and load calls against real files in a fresh folder under /tmp. SetUp has to fill
// dir_ before path or listing is used, and TearDown deletes the folder with its contents, so a
// test may leave files lying. Tests judge a call by its returned code, by the bytes on disk and by
// the folder listing, which would show a leftover temporary.
class VariantFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/variant-files-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Names in the folder, sorted, to see that no temporary file is left behind.
    std::string listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) {
            // Every name is followed by a space, the last one too: one file gives "settings " and
            // an empty folder gives "".
            out += n + " ";
        }
        return out;
    }
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    std::string dir_;
};

TEST_F(VariantFiles, SaveAndLoadInEveryMode) {
    Tree t;
    ASSERT_EQ(0, parseJson(R"({"name":"x","list":[1,2.5,true],"d":{}})", &t.b));
    for (cx_fmt_mode mode : {CX_FMT_BENC, CX_FMT_JSON, CX_FMT_JSON_LEAN}) {
        std::string const p = path("settings");
        ASSERT_EQ(0, cx_bencToFile(&t.b, mode, p.c_str()));
        EXPECT_EQ(toText(&t.b, mode), contents(p));
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st));
        // The second and third rounds replace a file that already exists, so the mode is checked
        // for new and replaced files alike.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        Tree back;
        ASSERT_EQ(0, cx_bencLoadFile(&back.b, mode, p.c_str()));
        // Compared as text, since a format may not keep a value's type: bencode writes the real
        // 2.5 as the string 8:2.500000.
        EXPECT_EQ(toText(&t.b, mode), toText(&back.b, mode));
    }
    EXPECT_EQ("settings ", listing());
}

TEST_F(VariantFiles, SaveIntoMissingFolderCreatesNothing) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    std::string const p = path("missing/file.json");
    EXPECT_EQ(ENOENT, cx_bencToFile(&t.b, CX_FMT_JSON, p.c_str()));
    EXPECT_EQ("", listing());
}

TEST_F(VariantFiles, SaveThroughSymbolicLinkKeepsTheLink) {
    Tree t;
    cx_bencInitList(&t.b, 0);
    cx_bencListAddInt(&t.b, 7);
    std::string const real = path("real.benc");
    std::string const link = path("link.benc");
    write(real, "old");
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    ASSERT_EQ(0, cx_bencToFile(&t.b, CX_FMT_BENC, link.c_str()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("li7ee", contents(real));
    EXPECT_EQ("link.benc real.benc ", listing());
}

TEST_F(VariantFiles, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    std::string const target = path("taken");
    ASSERT_TRUE(fs::create_directory(target));
    write(target + "/inside", "kept");
    // A file cannot be renamed over a directory, so the save fails only at its last step, when the
    // temporary already exists.
    EXPECT_NE(0, cx_bencToFile(&t.b, CX_FMT_JSON, target.c_str()));
    EXPECT_EQ("taken ", listing());
    EXPECT_EQ("kept", contents(target + "/inside"));
}

TEST_F(VariantFiles, LoadFailures) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no such file
        cx_fmt_mode mode;
        int result;
    } const cases[] = {
        {"missing", nullptr, CX_FMT_BENC, ENOENT},
        {"empty.benc", "", CX_FMT_BENC, 1},
        {"empty.json", "", CX_FMT_JSON, EINVAL},
        {"bad.benc", "d3:fooe", CX_FMT_BENC, EILSEQ},
        {"cut.json", "{\"a\":[1,", CX_FMT_JSON, EILSEQ},
    };
    for (const Case& c : cases) {
        std::string const p = path(c.name);
        if (c.content != nullptr) {
            write(p, c.content);
        }
        Tree t;
        // An empty file gives 1 in bencode but EINVAL in JSON. In "d3:fooe" the key foo has no
        // value.
        EXPECT_EQ(c.result, cx_bencLoadFile(&t.b, c.mode, p.c_str())) << c.name;
    }
    Tree t;
    EXPECT_EQ(EISDIR, cx_bencLoadFile(&t.b, CX_FMT_JSON, dir_.c_str()));
}

}  // namespace
