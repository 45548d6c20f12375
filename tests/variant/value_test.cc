// The variant value: storage rules, readers, container writers, removal and merge.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "libcorvex/bencode.h"
#include "tests/variant/tree.h"

namespace {

// Checks the variant value in memory: where strings are stored, which types the readers convert,
// and where entries go when containers change. A dictionary keeps keys and values alternating in
// one array, pair n at 2n and 2n + 1, and several tests read that array directly. Adding and
// removing may move the array or free what it holds, so pointers from an earlier lookup are good
// only until the next change. A Tree frees its value by itself; a bare cx_benc that owns heap text
// needs cx_bencFree.
TEST(VariantString, InlineUpTo15BytesHeapBeyondBothTerminated) {
    struct Case {
        size_t len;
        bool heap;
    } const cases[] = {{0, false}, {15, false}, {16, true}, {1000, true}};
    for (const Case& c : cases) {
        std::string const text(c.len, 'x');
        cx_benc b;
        cx_bencInitRaw(&b, text.data(), text.size());
        const char* s = nullptr;
        ASSERT_TRUE(cx_bencGetStr(&b, &s));
        // Inline text sits in the value's own buffer, so the returned pointer equals str.buf
        // exactly when nothing was allocated. Fifteen characters and the terminator take 16 bytes.
        EXPECT_EQ(c.heap, s != b.val.s.str.buf) << c.len;
        EXPECT_EQ(text, std::string(s, b.val.s.len));
        EXPECT_EQ('\0', s[c.len]);
        cx_bencFree(&b);
    }
}

TEST(VariantString, InitStrNullNegativeAndEmbeddedNul) {
    // Each init writes over b without freeing what it held. That leaks nothing here because all
    // three texts are short enough to be stored inline.
    cx_benc b;
    cx_bencInitStr(&b, nullptr, 5);
    EXPECT_EQ(0u, b.val.s.len);
    cx_bencInitStr(&b, "hello", -1);
    EXPECT_EQ(5u, b.val.s.len);
    cx_bencInitStr(&b, "a\0b", 3);
    EXPECT_EQ(3u, b.val.s.len);
    // Four bytes are compared, the three of the text and the terminator after them.
    EXPECT_EQ(0, memcmp(b.val.s.str.buf, "a\0b", 4));
}

TEST(VariantRead, GettersByType) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_bencDictAddInt(&t.b, "two", 2);
    cx_bencDictAddInt(&t.b, "one", 1);
    cx_bencDictAddBool(&t.b, "yes", true);
    cx_bencDictAddStr(&t.b, "true", "true");
    cx_bencDictAddStr(&t.b, "false", "false");
    cx_bencDictAddStr(&t.b, "1.5x", "1.5x");
    cx_bencDictAddStr(&t.b, "num", "2");
    cx_bencDictAddStr(&t.b, "empty", "");
    cx_bencDictAddReal(&t.b, "real", 0.5);

    bool flag = false;
    // An int can be read as a bool when it is 1, but not when it is 2. The words true and false
    // are accepted as text.
    EXPECT_FALSE(cx_bencDictFindBool(&t.b, "two", &flag));
    EXPECT_TRUE(cx_bencDictFindBool(&t.b, "one", &flag) && flag);
    EXPECT_TRUE(cx_bencDictFindBool(&t.b, "true", &flag) && flag);
    EXPECT_TRUE(cx_bencDictFindBool(&t.b, "false", &flag) && !flag);

    // Reading a bool as an int succeeds but prints a warning, so stderr is captured around it.
    testing::internal::CaptureStderr();
    int64_t i = 7;
    EXPECT_TRUE(cx_bencDictFindInt(&t.b, "yes", &i));
    EXPECT_EQ("warning: reading bool as an int\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, i);
    i = 7;
    EXPECT_FALSE(cx_bencDictFindInt(&t.b, "num", &i));
    EXPECT_EQ(7, i) << "untouched on failure";
    EXPECT_TRUE(cx_bencGetInt(cx_bencDictFind(&t.b, "two"), nullptr));

    double d = -1;
    // Text is read as a real only if all of it is a number, so the trailing x and the empty string
    // both fail and leave d at -1.
    EXPECT_FALSE(cx_bencDictFindReal(&t.b, "1.5x", &d));
    EXPECT_FALSE(cx_bencDictFindReal(&t.b, "empty", &d));
    EXPECT_EQ(-1, d);
    EXPECT_TRUE(cx_bencDictFindReal(&t.b, "two", &d));
    EXPECT_EQ(2.0, d);
    EXPECT_TRUE(cx_bencDictFindReal(&t.b, "real", &d));
    EXPECT_EQ(0.5, d);
    // A locale with a decimal comma must not change how numbers are read; the process locale
    // itself is never switched.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
        cx_bencDictAddStr(&t.b, "half", "0.5");
        EXPECT_TRUE(cx_bencDictFindReal(&t.b, "half", &d));
        EXPECT_EQ(0.5, d);
        setlocale(LC_NUMERIC, "C");
    }
    EXPECT_TRUE(cx_bencDictFindReal(&t.b, "num", &d));
    EXPECT_EQ(2.0, d);

    const char* s = nullptr;
    EXPECT_FALSE(cx_bencDictFindStr(&t.b, "two", &s));
    EXPECT_FALSE(cx_bencDictFindStr(&t.b, "missing", &s));
    EXPECT_EQ(nullptr, s);
}

TEST(VariantRead, KeyWithEmbeddedNulNeverMatchesShorterKey) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_benc* k = &t.b;
    cx_bencDictReserve(k, 1);
    // The pair is written straight into the array because a key passed as a C string would end at
    // its NUL. Room for one pair means two entries, and count is raised once both are filled.
    cx_bencInitRaw(&k->val.l.vals[0], "ab\0c", 4);
    cx_bencInitInt(&k->val.l.vals[1], 1);
    k->val.l.count = 2;
    EXPECT_EQ(nullptr, cx_bencDictFind(&t.b, "ab"));
}

TEST(VariantRead, FindListAndDictAlwaysReportWhatTheyFound) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_benc* list = cx_bencDictAddList(&t.b, "l", 0);
    cx_benc* found = nullptr;
    // The entry is a list, so asking for a dictionary returns false yet still hands back the
    // entry. Only a missing key sets the pointer to null.
    EXPECT_FALSE(cx_bencDictFindDict(&t.b, "l", &found));
    EXPECT_EQ(list, found);
    EXPECT_TRUE(cx_bencDictFindList(&t.b, "l", &found));
    EXPECT_FALSE(cx_bencDictFindList(&t.b, "nope", &found));
    EXPECT_EQ(nullptr, found);
}

TEST(VariantRead, ChildAccessors) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_bencDictAddInt(&t.b, "k", 1);
    cx_bencDictAdd(&t.b, "empty")->type = 0;
    const char* key = nullptr;
    cx_benc* val = nullptr;
    EXPECT_TRUE(cx_bencDictChild(&t.b, 0, &key, &val));
    EXPECT_STREQ("k", key);
    EXPECT_FALSE(cx_bencDictChild(&t.b, 1, &key, &val)) << "an empty value is not reported";
    EXPECT_FALSE(cx_bencDictChild(&t.b, 2, &key, &val));
    // The list readers treat a dictionary as having no items rather than exposing its keys and
    // values.
    EXPECT_EQ(0u, cx_bencListSize(&t.b));
    EXPECT_EQ(nullptr, cx_bencListChild(&t.b, 0));
}

// Keys in storage order, for checking where pairs went.
std::string keysOf(cx_benc* dict) {
    std::string out;
    for (size_t i = 0; i < dict->val.l.count; i += 2) {
        const char* k = nullptr;
        cx_bencGetStr(&dict->val.l.vals[i], &k);
        out += k;
        out += ' ';
    }
    return out;
}

TEST(VariantDict, AddByTypeKeepsOrMovesThePair) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_bencDictAddStr(&t.b, "s", "text");
    cx_bencDictAddInt(&t.b, "i", 1);
    cx_bencDictAddInt(&t.b, "j", 2);
    cx_bencDictAddInt(&t.b, "i", 5);
    EXPECT_EQ("s i j ", keysOf(&t.b)) << "same type: overwritten in place";
    // The pair s changes type, so it is removed, the last pair j takes its place, and s is
    // appended: s i j becomes j i, then j i s.
    cx_bencDictAddInt(&t.b, "s", 9);
    EXPECT_EQ("j i s ", keysOf(&t.b)) << "other type: removed (last pair moved) and appended";
    // The first call turns j from an int into heap text, the second replaces that with text short
    // enough to be inline.
    cx_bencDictAddStr(&t.b, "j", "a string longer than fifteen bytes");
    cx_bencDictAddStr(&t.b, "j", "short");
    const char* s = nullptr;
    EXPECT_TRUE(cx_bencDictFindStr(&t.b, "j", &s));
    EXPECT_STREQ("short", s);
    cx_bencDictAddDict(&t.b, "d", 0);
    cx_bencDictAddDict(&t.b, "d", 0);
    cx_bencDictAddInt(cx_bencDictFind(&t.b, "d"), "first", 1);
    cx_benc* d = nullptr;
    ASSERT_TRUE(cx_bencDictFindDict(&t.b, "d", &d));
    // Unlike a string or an int, a dictionary is added without replacing the one already there.
    // Five pairs make ten entries; the first d has its key at 6 and its value at 7, which is count
    // - 3.
    EXPECT_EQ(&t.b.val.l.vals[t.b.val.l.count - 3], d) << "two pairs d; lookup finds the first";
}

TEST(VariantDict, RemoveMovesTheLastPairIntoTheHole) {
    Tree t;
    cx_bencInitDict(&t.b, 0);
    cx_bencDictAddInt(&t.b, "a", 1);
    cx_bencDictAddStr(&t.b, "b", "a string longer than fifteen bytes");
    cx_bencDictAddInt(&t.b, "c", 3);
    EXPECT_EQ(1, cx_bencDictRemove(&t.b, "a"));
    EXPECT_EQ("c b ", keysOf(&t.b));
    EXPECT_EQ(0, cx_bencDictRemove(&t.b, "a"));
    // b is now the last pair itself, so there is nothing to move.
    EXPECT_EQ(1, cx_bencDictRemove(&t.b, "b"));
    EXPECT_EQ("c ", keysOf(&t.b));
}

TEST(VariantList, AddRemoveAndGrowth) {
    Tree t;
    cx_bencInitList(&t.b, 0);
    for (int i = 0; i < 1000; ++i) {
        cx_bencListAddInt(&t.b, i);
    }
    EXPECT_EQ(1000u, cx_bencListSize(&t.b));
    EXPECT_EQ(0u, t.b.val.l.alloc % 4);
    EXPECT_EQ(0, cx_bencListRemove(&t.b, 1000));
    EXPECT_EQ(1, cx_bencListRemove(&t.b, 0));
    int64_t v = 0;
    EXPECT_TRUE(cx_bencGetInt(cx_bencListChild(&t.b, 0), &v));
    // Removal from a list keeps the order, so item 1 comes first. Filling the hole with the last
    // item, as a dictionary does, would give 999.
    EXPECT_EQ(1, v);
    EXPECT_EQ(999u, cx_bencListSize(&t.b));
    EXPECT_EQ(0, cx_bencListReserve(&t.b, 10));
    // So many entries of at least 16 bytes each would overflow size_t when turned into bytes. The
    // call has to report this and leave the list as it was.
    EXPECT_EQ(1, cx_bencListReserve(&t.b, SIZE_MAX / 4)) << "impossible reserve reports 1";
    EXPECT_EQ(999u, cx_bencListSize(&t.b));
}

// Text that points into the tree being changed must be copied before anything moves or is
// released.
TEST(VariantAliasing, TextFromTheSameTree) {
    std::string const longText(100, 'L');
    {
        Tree t;
        cx_bencInitDict(&t.b, 0);
        cx_bencDictAddStr(&t.b, "k", longText.c_str());
        const char* own = nullptr;
        cx_bencDictFindStr(&t.b, "k", &own);
        cx_bencDictAddStr(&t.b, "k", own);  // replaces the very buffer it reads from
        const char* s = nullptr;
        cx_bencDictFindStr(&t.b, "k", &s);
        EXPECT_EQ(longText, s);
    }
    {
        Tree t;
        cx_bencInitDict(&t.b, 0);
        cx_benc* sub = cx_bencDictAddDict(&t.b, "k", 0);
        cx_bencDictAddStr(sub, "deep", longText.c_str());
        const char* own = nullptr;
        cx_bencDictFindStr(sub, "deep", &own);
        cx_bencDictAddStr(&t.b, "k", own);  // frees the dictionary holding the text
        const char* s = nullptr;
        cx_bencDictFindStr(&t.b, "k", &s);
        EXPECT_EQ(longText, s);
    }
    {
        Tree t;
        cx_bencInitDict(&t.b, 0);
        for (int i = 0; i < 4; ++i) {
            cx_bencDictAddStr(&t.b, ("key" + std::to_string(i)).c_str(), "v");
        }
        // Keys taken from the dictionary itself while it grows and pairs move.
        const char* key = nullptr;
        cx_benc* val = nullptr;
        ASSERT_TRUE(cx_bencDictChild(&t.b, 0, &key, &val));
        cx_bencDictAddInt(&t.b, key, 1);  // string -> int: the pair is removed first
        ASSERT_TRUE(cx_bencDictChild(&t.b, 1, &key, &val));
        cx_bencDictAdd(&t.b, key);  // grows the array holding the key
        // Adding key0 as an int removes its pair, moves key3 to the front and appends key0, giving
        // key3 key1 key2 key0. cx_bencDictAdd then appends a second key1 without looking for the
        // first.
        EXPECT_EQ("key3 key1 key2 key0 key1 ", keysOf(&t.b));
    }
    {
        Tree t;
        cx_bencInitList(&t.b, 0);
        cx_bencListAddStr(&t.b, "short");
        for (int i = 0; i < 8; ++i) {
            const char* own = nullptr;
            // The pointer is fetched again in each round, since the add before it may have moved
            // the array.
            cx_bencGetStr(cx_bencListChild(&t.b, 0), &own);
            cx_bencListAddStr(&t.b, own);  // inline text inside the array that grows
        }
        const char* s = nullptr;
        cx_bencGetStr(cx_bencListChild(&t.b, 8), &s);
        EXPECT_STREQ("short", s);
    }
}

TEST(VariantMerge, OverwritesScalarsMergesDictsCopiesNewLists) {
    Tree target;
    Tree source;
    ASSERT_EQ(0, parseJson(R"({"a":5,"l":"s","keep":{"x":1},"n":1})", &target.b));
    ASSERT_EQ(0, parseJson(R"({"a":{"x":1},"l":[1],"keep":{"y":2,"x":3},"n":"str",)"
                           R"("new":[1,[2,{"z":true}],"t",0.5]})",
                           &source.b));
    // A container in the source does not replace a value of another type: a stays 5 and l stays
    // "s". Where both sides hold a dictionary they are merged, so keep gets x overwritten and y
    // added. The plain value n is overwritten even though its type changes, and the list new,
    // absent from the target, is copied with all it contains. The lean text lists the keys sorted.
    cx_bencMergeDicts(&target.b, &source.b);
    EXPECT_EQ(R"({"a":5,"keep":{"x":3,"y":2},"l":"s","n":"str","new":[1,[2,{"z":true}],"t",)"
              R"(0.5000]})"
              "\n",
              toText(&target.b, CX_FMT_JSON_LEAN));
}

TEST(VariantFree, EmptyAndNullRecordsAreIgnored) {
    cx_benc b;
    memset(&b, 0, sizeof(b));
    cx_bencFree(&b);
    cx_bencFree(nullptr);
}

}  // namespace

namespace {

// Adding to a value of the wrong type stops the program instead of corrupting memory.
TEST(VariantDeathTest, AddingToTheWrongTypeStops) {
    // EXPECT_DEATH runs its statement in a child process and matches the text against the child's
    // stderr, so i is unchanged here and serves for both checks. An int owns no heap memory and
    // needs no free.
    cx_benc i;
    cx_bencInitInt(&i, 1);
    EXPECT_DEATH(cx_bencListAddInt(&i, 2), "not a list");
    EXPECT_DEATH(cx_bencDictAddInt(&i, "k", 2), "not a dictionary");
}

}  // namespace
