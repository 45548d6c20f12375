/*
 * Checks the JSON helpers in three steps: typed lookups in a parsed document, acceptance or
 * refusal of whole texts, and building, saving, loading and copying. Lookups report success apart
 * from the value they hand out, which is how a stored null is told from an absent key. Containers
 * added to a dict belong to it from then on.
 */
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Json_Doc {
    json_object* obj = nullptr;
    ~Json_Doc() { Json_Free(obj); }
};

// Holds one value of each type; 5000000000 is there because it exceeds a 32-bit int but fits in 64
// bits.
const char* const kDoc =
    R"({"s":"text","i":42,"big":5000000000,"b":true,"d":1.5,"o":{"x":1},"l":[1,"two"],"n":null})";

TEST(NasJson, FindsAreStrictAboutType) {
    Json_Doc doc;
    ASSERT_EQ(Json_From_String(kDoc, &doc.obj), 0);
    const char* keys[] = {"s", "i", "big", "b", "d", "o", "l", "n", "absent"};
    // Which finder answers for which key: Str, Int, Int64, Bool, Double, Dict, List.
    const char* expected[] = {"1000000", "0110000", "0010000", "0001000", "0000100",
                              "0000010", "0000001", "0000000", "0000000"};
    for (size_t k = 0; k < std::size(keys); ++k) {
        const char* s = nullptr;
        int i = 0;
        long long i64 = 0;
        int b = 0;
        double d = 0;
        json_object* o = nullptr;
        json_object* l = nullptr;
        // Each result becomes one digit, so a finder must return exactly 0 or 1. Key "i" gives
        // 0110000, as a small number fits both integer finders, while "big" answers only to Int64.
        const std::string got = {
            char('0' + Json_Dict_Find_Str(doc.obj, keys[k], &s)),
            char('0' + Json_Dict_Find_Int(doc.obj, keys[k], &i)),
            char('0' + Json_Dict_Find_Int64(doc.obj, keys[k], &i64)),
            char('0' + Json_Dict_Find_Bool(doc.obj, keys[k], &b)),
            char('0' + Json_Dict_Find_Double(doc.obj, keys[k], &d)),
            char('0' + Json_Dict_Find_Dict(doc.obj, keys[k], &o)),
            char('0' + Json_Dict_Find_List(doc.obj, keys[k], &l)),
        };
        EXPECT_EQ(got, expected[k]) << keys[k];
    }
    const char* s = nullptr;
    int i = 0;
    long long big = 0;
    ASSERT_TRUE(Json_Dict_Find_Str(doc.obj, "s", &s));
    EXPECT_STREQ(s, "text");
    ASSERT_TRUE(Json_Dict_Find_Int(doc.obj, "i", &i));
    EXPECT_EQ(i, 42);
    ASSERT_TRUE(Json_Dict_Find_Int64(doc.obj, "big", &big));
    EXPECT_EQ(big, 5000000000LL);
    // Starts as a non-null marker, so the null seen afterwards proves that the lookup wrote it.
    json_object* any = reinterpret_cast<json_object*>(1);
    EXPECT_TRUE(Json_Dict_Find_Obj(doc.obj, "n", &any));
    EXPECT_EQ(any, nullptr);
    // A list is not a dict: finds on it find nothing.
    json_object* list = nullptr;
    ASSERT_TRUE(Json_Dict_Find_List(doc.obj, "l", &list));
    EXPECT_FALSE(Json_Dict_Find_Str(list, "0", &s));
}

TEST(NasJson, TextsParseWholeOrNotAtAll) {
    // Spaces around a value are accepted, but anything else after it, a cut-off text or an empty
    // one is an error.
    struct Case {
        const char* text;
        int expected;
    } const cases[] = {
        {"{}", 0}, {" [1, 2] \n", 0}, {"\"a\\/b\"", 0}, {"{} x", -61}, {"{\"a\":1", -61},
        {"", -61}, {"{\"a\":}", -61}, {"[1,]", -61},    {"nul", -61},
    };
    for (const Case& c : cases) {
        Json_Doc doc;
        EXPECT_EQ(Json_From_String(c.text, &doc.obj), c.expected) << c.text;
    }
    // Extreme nesting must end in the ordinary parse error, not in a crash.
    std::string deep(5000, '[');
    Json_Doc doc;
    EXPECT_EQ(Json_From_String(deep.c_str(), &doc.obj), -61);
}

TEST(NasJson, BuildsSavesAndLoads) {
    Temp_Nas_Root root;
    json_object* dict = Json_Dict_Init();
    ASSERT_EQ(Json_Dict_Add_Str(dict, "path", "/Download/a b"), 0);
    ASSERT_EQ(Json_Dict_Add_Int(dict, "n", 7), 0);
    ASSERT_EQ(Json_Dict_Add_Bool(dict, "on", 1), 0);
    json_object* list = Json_List_Init();
    ASSERT_EQ(Json_List_Add_Str(list, "x"), 0);
    ASSERT_EQ(Json_List_Add_Int(list, 2), 0);
    // The list now belongs to dict, so it is not freed separately here.
    ASSERT_EQ(Json_Dict_Add_List(dict, "items", list), 0);
    EXPECT_EQ(Json_Dict_Add_List(dict, "bad", Json_Dict_Init()), -22);  // freed, not leaked
    EXPECT_STREQ(Json_To_String(dict),
                 R"({"path":"/Download/a b","n":7,"on":true,"items":["x",2]})");

    const std::string path = root.Path("/etc/store.json");
    EXPECT_EQ(Json_To_File(path.c_str(), dict), -2);  // no folder
    root.Make_Dir("/etc");
    ASSERT_EQ(Json_To_File(path.c_str(), dict), 0);
    Json_Doc loaded;
    ASSERT_EQ(Json_From_File(path.c_str(), &loaded.obj), 0);
    EXPECT_STREQ(Json_To_String(loaded.obj), Json_To_String(dict));

    // The copy is deep: removing "n" from dict must leave it in the copy.
    json_object* copy = Json_Obj_Dup(dict);
    EXPECT_EQ(Json_Dict_Remove(dict, "n"), 0);
    EXPECT_EQ(Json_Dict_Remove(dict, "n"), -2);
    int n = 0;
    EXPECT_TRUE(Json_Dict_Find_Int(copy, "n", &n));
    json_object* items = nullptr;
    ASSERT_TRUE(Json_Dict_Find_List(copy, "items", &items));
    EXPECT_EQ(Json_List_Length(items), 2);
    EXPECT_EQ(Json_List_Remove(items, 5), -2);
    // Later items move up: ["x",2] becomes [2], so index 0 now holds 2 and index 1 is past the
    // end.
    EXPECT_EQ(Json_List_Remove(items, 0), 0);
    EXPECT_EQ(Json_Get_Int(Json_List_Get(items, 0), &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(Json_List_Get(items, 1), nullptr);
    Json_Free(copy);
    Json_Free(dict);

    Json_Doc missing;
    EXPECT_EQ(Json_From_File(root.Path("/etc/none.json").c_str(), &missing.obj), -2);
    // A file cut off in the middle gives the parse error, unlike a missing one.
    root.Write("/etc/torn.json", "{\"a\": [1, 2");
    EXPECT_EQ(Json_From_File(root.Path("/etc/torn.json").c_str(), &missing.obj), -61);
}

}  // namespace
