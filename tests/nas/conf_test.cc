/*
 * Checks reading, changing and writing of section and key files. A shared sample text is loaded
 * into a list, read or edited through typed calls, and written back, and the resulting file is
 * compared byte for byte. Lines that were not changed must keep their spacing, comments and line
 * ends. The pair format set by one test outlives it, so the tests that depend on it set or restore
 * it.
 */
#include "nas/nas.h"
#include "tests/nas/temp-root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns a section list and releases it at scope end, also when an assertion leaves the test early.
struct Conf_List {
    T_SECT_NODE* list = nullptr;
    ~Conf_List() { Release_Sect_List(list); }
};

// Each odd line is a case of its own: a number with trailing letters, an empty value, spaces
// around a pair with a carriage return, a value containing "=", and a last line without an end.
const char* const kConf =
    "# app settings\n"
    "[Pelloran]\n"
    "BtPort = 55555\n"
    "EnableAutoRemove = TRUE\n"
    "Bad = 12abc\n"
    "Empty =\n"
    "\n"
    "[Foreign]\n"
    "  weird=spacing   \r\n"
    "; a comment kept as it is\n"
    "Url = http://x/?a=b\n"
    "[Last]\n"
    "k=v";  // no final line feed

TEST(NasConf, ReadsValuesByTypeAndAnswersMissingKeys) {
    Temp_Nas_Root root;
    root.Write("/etc/tvk.conf", kConf);
    Conf_List conf;
    ASSERT_EQ(Set_Pair_Format(0), 0);
    ASSERT_EQ(Read_Conf_File(root.Path("/etc/tvk.conf").c_str(), &conf.list), 0);
    // -22 means the key exists but its value doesn't fit the type, -42 that the key is missing, -2
    // that the section is. A null text expects the string getter to give the same code as the
    // integer getter, and values beside a failing code are not compared.
    struct Case {
        const char* section;
        const char* key;
        int int_rc, int_value, bool_rc, bool_value;
        const char* text;
    } const cases[] = {
        {"Pelloran", "BtPort", 0, 55555, -22, 0, "55555"},
        {"Pelloran", "EnableAutoRemove", -22, 0, 0, 1, "TRUE"},
        {"Pelloran", "Bad", -22, 0, -22, 0, "12abc"},
        {"Pelloran", "Empty", -22, 0, -22, 0, ""},
        {"Pelloran", "Missing", -42, 0, -42, 0, nullptr},
        {"Foreign", "weird", -22, 0, -22, 0, "spacing"},
        {"Foreign", "Url", -22, 0, -22, 0, "http://x/?a=b"},
        {"Last", "k", -22, 0, -22, 0, "v"},
        {"NoSuchSection", "BtPort", -2, 0, -2, 0, nullptr},
    };
    for (const Case& c : cases) {
        int value = -1;
        EXPECT_EQ(Get_Sect_Integer_Value(conf.list, c.section, c.key, &value), c.int_rc) << c.key;
        if (c.int_rc == 0) {
            EXPECT_EQ(value, c.int_value) << c.key;
        }
        EXPECT_EQ(Get_Sect_Boolean_Value(conf.list, c.section, c.key, &value), c.bool_rc) << c.key;
        if (c.bool_rc == 0) {
            EXPECT_EQ(value, c.bool_value) << c.key;
        }
        char text[64];
        EXPECT_EQ(Get_Sect_String_Value(conf.list, c.section, c.key, text, sizeof text),
                  c.text ? 0 : c.int_rc)
            << c.key;
        if (c.text) {
            EXPECT_STREQ(text, c.text) << c.key;
        }
    }
    char small[4];
    // The value has 13 characters and needs 14 bytes with its terminator, so it must be refused
    // rather than cut to fit 4.
    EXPECT_EQ(Get_Sect_String_Value(conf.list, "Foreign", "Url", small, sizeof small), -75);
    const char* booleans[][2] = {{"yes", "1"}, {"No", "0"}, {"on", "1"},
                                 {"OFF", "0"}, {"1", "1"},  {"0", "0"}};
    for (const auto& b : booleans) {
        T_PAIR_NODE* pair = Create_Pair_Node("k", b[0]);
        int value = -1;
        EXPECT_EQ(Get_Pair_Boolean_Value(pair, "k", &value), 0) << b[0];
        EXPECT_EQ(value, b[1][0] - '0') << b[0];
        Release_Pair_List(pair);
    }
}

TEST(NasConf, RewritingOneKeyChangesOnlyThatLine) {
    Temp_Nas_Root root;
    root.Write("/etc/tvk.conf", kConf);
    const std::string path = root.Path("/etc/tvk.conf");
    {
        Conf_List conf;
        ASSERT_EQ(Read_Conf_File(path.c_str(), &conf.list), 0);
        ASSERT_EQ(Write_Conf_File(path.c_str(), conf.list), 0);
    }
    EXPECT_EQ(root.Read("/etc/tvk.conf"), kConf);  // unchanged list, unchanged bytes
    {
        Conf_List conf;
        ASSERT_EQ(Read_Conf_File(path.c_str(), &conf.list), 0);
        ASSERT_EQ(Set_Sect_Integer_Value(conf.list, "Pelloran", "BtPort", 51413), 0);
        ASSERT_EQ(Write_Conf_File(path.c_str(), conf.list), 0);
    }
    std::string expected = kConf;
    // Both texts are 14 characters long; the spaces around "=" belong to the old line and must
    // survive the new value.
    expected.replace(expected.find("BtPort = 55555"), 14, "BtPort = 51413");
    EXPECT_EQ(root.Read("/etc/tvk.conf"), expected);
}

TEST(NasConf, NewKeysAndSectionsGoAtTheEndInOrder) {
    Temp_Nas_Root root;
    root.Write("/etc/tvk.conf", kConf);
    const std::string path = root.Path("/etc/tvk.conf");
    Conf_List conf;
    ASSERT_EQ(Read_Conf_File(path.c_str(), &conf.list), 0);
    ASSERT_EQ(Set_Sect_Boolean_Value(conf.list, "Pelloran", "EnableGuide", 0), 0);
    ASSERT_EQ(Set_Sect_Integer_Value(conf.list, "New", "A", -5), 0);
    // The format in force when the file is written decides how new pairs look: EnableGuide and A
    // were set before this call, yet they too come out without spaces. Older lines keep their own
    // form.
    ASSERT_EQ(Set_Pair_Format(1), 0);
    ASSERT_EQ(Set_Sect_String_Value(conf.list, "New", "B", "x y"), 0);
    ASSERT_EQ(Update_Conf_File(path.c_str(), conf.list), 0);
    // Later tests expect new pairs written with spaces, as in "Enable = Yes".
    ASSERT_EQ(Set_Pair_Format(0), 0);
    const std::string text = root.Read("/etc/tvk.conf");
    // The new key goes right after "Empty =\n" (8 characters), before the blank line that closes
    // the section. The line feed before [New] first ends the unfinished "k=v" line.
    const std::string expected =
        std::string(kConf).replace(std::string(kConf).find("Empty =\n") + 8, 0,
                                   "EnableGuide=FALSE\n") +
        "\n[New]\nA=-5\nB=x y\n";
    EXPECT_EQ(text, expected);
}

TEST(NasConf, RefusesTextsThatWouldBreakLines) {
    Conf_List conf;
    conf.list = Create_Sect_Node("S");
    ASSERT_NE(conf.list, nullptr);
    // A line break would split the pair into two lines, and outer spaces would be lost when the
    // file is read again.
    const char* bad_values[] = {"a\nb", "a\r", " lead", "trail "};
    for (const char* v : bad_values)
        EXPECT_EQ(Set_Sect_String_Value(conf.list, "S", "k", v), -22) << v;
    const char* bad_keys[] = {"", "a=b", "[x", "#c", "k\n", " k"};
    for (const char* k : bad_keys)
        EXPECT_EQ(Set_Sect_String_Value(conf.list, "S", k, "v"), -22) << k;
    EXPECT_EQ(Set_Sect_String_Value(conf.list, "a]b", "k", "v"), -22);
    EXPECT_EQ(Set_Sect_String_Value(conf.list, "x\n[y", "k", "v"), -22);
    EXPECT_EQ(Create_Sect_Node("a]"), nullptr);
    EXPECT_EQ(Create_Pair_Node("k=", "v"), nullptr);
}

TEST(NasConf, ListBuildersKeepWhatTheyAreGiven) {
    Temp_Nas_Root root;
    root.Write("/etc/setting.conf", "[Custom1]\nCustom = TRUE\nUrl = a\n[Builtin]\nEnable = Yes\n");
    const std::string path = root.Path("/etc/setting.conf");
    Conf_List old_conf;
    ASSERT_EQ(Read_Conf_File(path.c_str(), &old_conf.list), 0);
    // A new list: a new section in front of a copy of a kept one.
    Conf_List fresh;
    T_SECT_NODE* kept = Create_Sect_Node("Custom1");
    // Cloned because old_conf still owns and releases the original pairs; sharing them would free
    // them twice.
    kept->pairs = Clone_Pair_List(Search_Sect_Node(old_conf.list, "Custom1")->pairs);
    T_SECT_NODE* added = Create_Sect_Node("Site2");
    added->pairs = Create_Pair_Node("Enable", "Yes");
    added->pairs->next = Create_Pair_Node("Version", "1.0");
    added->next = kept;
    fresh.list = added;
    // The file follows the new list: Site2 comes first and Builtin, which the list lacks,
    // disappears.
    ASSERT_EQ(Update_Conf_File(path.c_str(), fresh.list), 0);
    EXPECT_EQ(root.Read("/etc/setting.conf"),
              "[Site2]\nEnable = Yes\nVersion = 1.0\n[Custom1]\nCustom = TRUE\nUrl = a\n");

    EXPECT_EQ(Remove_Sect_Node(&fresh.list, "Site2"), 0);
    EXPECT_EQ(Remove_Sect_Node(&fresh.list, "Site2"), -2);
    EXPECT_EQ(Remove_Pair_Node(&fresh.list->pairs, "Custom"), 0);
    EXPECT_EQ(Remove_Pair_Node(&fresh.list->pairs, "Custom"), -42);
    T_PAIR_NODE* pairs = nullptr;
    // Site2 was removed only from the list in memory, so the file still has it.
    EXPECT_EQ(Get_Conf_File_Section(path.c_str(), "Site2", &pairs), 0);
    char version[8];
    EXPECT_EQ(Get_Pair_String_Value(pairs, "Version", version, sizeof version), 0);
    EXPECT_STREQ(version, "1.0");
    Release_Pair_List(pairs);
    EXPECT_EQ(Get_Conf_File_Section(path.c_str(), "Nope", &pairs), -2);
    Conf_List none;
    EXPECT_EQ(Read_Conf_File(root.Path("/etc/none.conf").c_str(), &none.list), -2);
}

}  // namespace
