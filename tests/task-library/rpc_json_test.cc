// The RPC client's reader of the daemon's replies: the same texts taken or refused as by the
// general JSON reader, into the same tree (printed here as JSON), and nothing left on refusal.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/owner.h"
#include "task-library/rpc-json.h"
#include "tests/task-library/list-read-check.h"

namespace {

// The tree as lean JSON without its final line end, "" for an empty record.
std::string Printed(const cx_benc* tree) {
    if (tree->type == 0)
        return "";
    int len = 0;
    Text_Ptr text(cx_bencToStr(tree, CX_FMT_JSON_LEAN, &len));
    std::string printed = text ? std::string(text.get(), static_cast<size_t>(len)) : "(none)";
    if (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    return printed;
}

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(RpcJson, ReadsWhatTheGeneralReaderReads) {
    const struct {
        std::string text;
        int err;
        const char* tree;  // lean JSON of what is read (keys sorted, reals to 4 places)
    } cases[] = {
        {R"({"result":"success","arguments":{"torrents":[]},"tag":6})", 0,
         R"({"arguments":{"torrents":[]},"result":"success","tag":6})"},
        {" \t\r\n[1, -2, 0, -0, 3.5, 1e3, 2E-2, 0.5e+1, 1.] \n", 0,
         "[1,-2,0,0,3.5000,1000,0.0200,5,1]"},
        {"[9223372036854775807,9223372036854775808,-9223372036854775808,-99999999999999999999]", 0,
         "[9223372036854775807,9223372036854775807,-9223372036854775808,-9223372036854775808]"},
        {R"([true,false,null,"",{}])", 0, R"([true,false,"","",{}])"},
        {R"(["a\"b\\c\/d\b\f\n\r\t","\u00e9\u20ac\ud83d\ude00","x\u0000y"])", 0,
         "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\",\"\\u00e9\\u20ac\\ud83d\\ude00\",\"x\\u0000y\"]"},
        {R"({"k\u0000cut":1,"k":2,"k":3})", 0, R"({"k":1,"k":2,"k":3})"},
        {"[\"caf\xc3\xa9\"]", 0, "[\"caf\\u00e9\"]"},
        {Nested(512), 0, nullptr},
        // Refused.
        {"", EINVAL, nullptr},
        {"   ", EINVAL, nullptr},
        {"5", EINVAL, nullptr},
        {"\"text\"", EINVAL, nullptr},
        {"{", EILSEQ, nullptr},
        {"[1,]", EILSEQ, nullptr},
        {R"({"a":1,})", EILSEQ, nullptr},
        {"[01]", EILSEQ, nullptr},
        {"[0e5]", EILSEQ, nullptr},
        {"[-]", EILSEQ, nullptr},
        {"[1e]", EILSEQ, nullptr},
        {"[.5]", EILSEQ, nullptr},
        {"[tru]", EILSEQ, nullptr},
        {"[nul]", EILSEQ, nullptr},
        {"[\"a\tb\"]", EILSEQ, nullptr},
        {R"(["\x"])", EILSEQ, nullptr},
        {R"(["\ud83d"])", EILSEQ, nullptr},
        {R"(["\ude00"])", EILSEQ, nullptr},
        {R"(["\u12g4"])", EILSEQ, nullptr},
        {R"({"a" 1})", EILSEQ, nullptr},
        {R"({1:2})", EILSEQ, nullptr},
        {"[1] [2]", EILSEQ, nullptr},
        {"[1] x", EILSEQ, nullptr},
        {"[/* no */1]", EILSEQ, nullptr},
        {std::string("[1,\0 2]", 6), EILSEQ, nullptr},
        {R"(["unterminated)", EILSEQ, nullptr},
        {Nested(513), EILSEQ, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        cx_benc ours;
        const int err = Rpc_Json_Parse(c.text.data(), c.text.size(), &ours);
        EXPECT_EQ(err, c.err);
        cx_benc general;
        const int general_err =
            cx_jsonParse(nullptr, c.text.data(), c.text.size(), &general, nullptr);
        EXPECT_EQ(err == 0, general_err == 0);
        if (err == 0) {
            if (c.tree != nullptr) {
                EXPECT_EQ(Printed(&ours), c.tree);
            }
            EXPECT_EQ(Printed(&ours), Printed(&general));
        } else {
            EXPECT_EQ(ours.type, 0);  // nothing to free
        }
        cx_bencFree(&ours);
        cx_bencFree(&general);
    }
}

// Both readers and the general one agree on a text, read from a buffer of its exact size (a read
// past its end is caught).
void Expect_Read_Alike(const std::string& text) {
    SCOPED_TRACE(text);
    const std::vector<char> exact(text.begin(), text.end());
    cx_benc ours;
    const int err = Rpc_Json_Parse(exact.data(), exact.size(), &ours);
    cx_benc general;
    const int general_err = cx_jsonParse(nullptr, exact.data(), exact.size(), &general, nullptr);
    EXPECT_EQ(err == 0, general_err == 0);
    if (err == 0 && general_err == 0) {
        EXPECT_EQ(Printed(&ours), Printed(&general));
    }
    cx_bencFree(&ours);
    cx_bencFree(&general);
    EXPECT_EQ(List_Read_Difference(exact.data(), exact.size()), "");
}

// Strings are scanned many bytes a step: a closing quote, an escape or a refused byte must be
// found wherever it falls in a step, up to the text's very end, and bytes that only lie near one
// ('!' and '#' beside the quote, '[' and ']' beside the backslash, space, DEL, bytes above 0x7f)
// are plain text.
TEST(RpcJson, StringsAreReadWhereverTheirSpecialBytesFall) {
    const std::string inserts[] = {"",        "\"",   "\\n",  "\\u00e9", "\\ud83d\\ude00",
                                   "\\\"",    "\\\\", "\\x",  "\x1f",    "\x01",
                                   {"\0", 1}, "!",    "#",    "[",       "]",
                                   " ",       "\x7f", "\x80", "\xff"};
    for (size_t before = 0; before < 40; ++before) {
        for (const std::string& insert : inserts) {
            const std::string body =
                std::string(before, 'a') + insert + std::string(before % 9, 'b');
            Expect_Read_Alike(R"({"arguments":{"torrents":[{"name":")" + body + R"("}]}})");
            Expect_Read_Alike(R"({"arguments":{"torrents":[{")" + body + R"(":1}]}})");
            Expect_Read_Alike(R"({"arguments":{"torrents":[{"name":")" + body);
        }
    }
}

// Integers are read in one pass when they are plain and short: every way a number can end
// (another digit, a fraction, an exponent, a sign, the text's end) and every length near the
// limit of that pass must read as the general scan reads it, as a field, a skipped value and a
// tree's value.
TEST(RpcJson, NumbersAreReadAsTheGeneralScanReadsThem) {
    const std::string numbers[] = {"0",
                                   "-0",
                                   "7",
                                   "-7",
                                   "00",
                                   "01",
                                   "-01",
                                   "0.",
                                   "0.5",
                                   "0e5",
                                   "0E5",
                                   "0.0e5",
                                   "1e5",
                                   "1E+5",
                                   "1e-5",
                                   "1e",
                                   "1.",
                                   "1.5e",
                                   "-",
                                   "--1",
                                   "+1",
                                   "1-",
                                   "1+",
                                   "0x10",
                                   "1a",
                                   "9.",
                                   "123456789012345678",
                                   "-123456789012345678",
                                   "999999999999999999",
                                   "1234567890123456789",
                                   "-1234567890123456789",
                                   "12345678901234567890",
                                   "9223372036854775807",
                                   "9223372036854775808",
                                   "-9223372036854775808",
                                   "-9223372036854775809",
                                   "123456789012345678.5",
                                   "123456789012345678e2"};
    for (const std::string& number : numbers) {
        for (const char* key : {"id", "totalSize"}) {  // kept, skipped
            const std::string head = std::string(R"({"arguments":{"torrents":[{")") + key + R"(":)";
            Expect_Read_Alike(head + number + "}]}}");
            Expect_Read_Alike(head + number + R"(,"eta":)" + number + "}]}}");
            Expect_Read_Alike(head + number);  // the text ends with the number
        }
        Expect_Read_Alike("[" + number + "]");
        Expect_Read_Alike("[" + number);
    }
}

// Reals with few digits and a small exponent are computed by one exact multiplication or
// division: each must be the very double strtod reads (bit for bit), at the edges of that path
// (2^53, exponents +-22, 19 digits, signs, zeros) and on many random decimals.
TEST(RpcJson, RealsAreTheDoublesStrtodReads) {
    std::vector<std::string> texts = {"0.5",
                                      "-0.0",
                                      "0.0",
                                      "1.",
                                      "-1.5",
                                      "0.1",
                                      "0.2",
                                      "0.3",
                                      "3.14159",
                                      "1e22",
                                      "1e23",
                                      "1.5e22",
                                      "1e-22",
                                      "1e-23",
                                      "9007199254740992.0",
                                      "9007199254740993.0",
                                      "9007199254740991.5",
                                      "123456789012345678.9",
                                      "1234567890123456789.0",
                                      "0.45329999999",
                                      "4.5329999999999999e-1",
                                      "1E+5",
                                      "2.5E-3",
                                      "5e-324",
                                      "1.7976931348623157e308",
                                      "0.000000000000000000000001",
                                      "1e0005",
                                      "1e-0005",
                                      "7.0e-22",
                                      "-9.999999999999999e22"};
    uint64_t seed = 12345;
    auto next = [&seed](uint64_t below) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % below;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = next(4) == 0 ? "-" : "";
        text += std::to_string(next(4) == 0 ? next(10) : next(1000000000));
        text += ".";
        for (uint64_t n = next(18); n > 0; --n)
            text += static_cast<char>('0' + next(10));
        if (next(3) == 0)
            text += "e" + std::to_string(static_cast<int>(next(51)) - 25);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string list = "[" + text + "]";
        cx_benc tree;
        ASSERT_EQ(Rpc_Json_Parse(list.data(), list.size(), &tree), 0);
        ASSERT_EQ(tree.val.l.count, 1u);
        const cx_benc& value = tree.val.l.vals[0];
        EXPECT_EQ(value.type, CX_TYPE_REAL);
        const double want = strtod(text.c_str(), nullptr);
        EXPECT_EQ(memcmp(&value.val.d, &want, sizeof want), 0) << value.val.d << " " << want;
        cx_bencFree(&tree);
    }
}

// A torrent's keys are matched as whole words read past the key when the text goes on far
// enough, else byte by byte: every field key, the same key with one byte changed at each place,
// one byte longer or shorter, escaped, and close to the text's end must name exactly the field
// a look-up finds.
TEST(RpcJson, TorrentKeysNameTheirFieldsOnly) {
    const std::string keys[] = {"id",           "doneDate",        "name",
                                "user-name",    "queuePosition",   "queuePosition_active",
                                "rateDownload", "rateUpload",      "eta",
                                "error",        "status",          "downloadDir",
                                "address",      "hashString",      "percentDone",
                                "uploadRatio",  "recheckProgress", "leftUntilDone"};
    std::vector<std::string> variants;
    for (const std::string& key : keys) {
        variants.push_back(key);
        variants.push_back(key + "x");
        variants.push_back(key.substr(0, key.size() - 1));
        variants.push_back("x" + key);
        variants.push_back("\\u00" + std::to_string(static_cast<int>(key[0]) / 16) +
                           "0123456789abcdef"[key[0] % 16] + key.substr(1));
        for (size_t at = 0; at < key.size(); ++at) {
            std::string changed = key;
            changed[at] = static_cast<char>(changed[at] ^ 0x20);
            variants.push_back(changed);
        }
    }
    for (const std::string& key : variants) {
        const std::string head = R"({"arguments":{"torrents":[{")";
        // The key alone, before the other fields (read with the text going on), and last.
        Expect_Read_Alike(head + key + R"(":5,"id":1,"name":"n","eta":2}]},"tag":6})");
        Expect_Read_Alike(head + R"(id":1,")" + key + R"(":"v"}]}})");
        Expect_Read_Alike(head + key + R"(":5}]}})");
        Expect_Read_Alike(head + key + R"(":5)");
        Expect_Read_Alike(head + key + R"(")");
    }
}

// A torrent of the daemon's shape: its keys in the daemon's order, its values of the usual kinds.
std::string Daemon_Torrent(int id) {
    return R"({"address":"a","doneDate":0,"downloadDir":"/volume1/Download","error":0,"eta":-1,)"
           R"("fileStats":[{"bytesCompleted":0,"priority":0,"wanted":true},)"
           R"({"bytesCompleted":0,"priority":0,"wanted":false}],)"
           R"("files":[{"bytesCompleted":0,"length":30000,"name":"t/a.bin"},)"
           R"({"bytesCompleted":0,"length":100000,"name":"t/b.bin"}],"id":)" +
           std::to_string(id) +
           R"(,"name":"a torrent of the daemon","percentDone":0,"queuePosition":0,)"
           R"("rateDownload":0,"rateUpload":0,"status":0,"totalSize":130000,"uploadRatio":-1,)"
           R"("user-name":"alice"})";
}

// Each key of a torrent is first compared with the key at its place in the torrent before (and
// of a file or its stats, in the one before), and values of the daemon's usual kinds are read
// without the general reader: a torrent that breaks the daemon's shape after one that keeps it
// must still read as a look-up finds, or be refused as the tree's reader refuses it.
TEST(RpcJson, TorrentsReadAlikeWhateverTheTorrentBefore) {
    const std::string torrents[] = {
        // Keys in another order; one longer, shorter or changed at a place.
        R"({"doneDate":5,"address":"b","id":2,"downloadDir":"/volume2"})",
        R"({"addresss":"b","doneDat":1,"downloadDir":"d","error":3,"et":4,"id":5})",
        R"({"adDress":"b","doneDate":1,"downloadDir":"d","error":2,"eta":3})",
        // The same keys escaped, with white space around their colons, repeated.
        "{\"\\u0061ddress\":\"b\",\"doneDate\" :2,\"downloadDir\": \"x\",\"error\"\t:\t4}",
        R"({"address":"b","address":"c","doneDate":1,"doneDate":2,"id":6,"id":7})",
        // A comma after the last pair, or where a value belongs.
        R"({"address":"a","doneDate":0,"downloadDir":"d",})",
        R"({"address":"a","doneDate":,"downloadDir":"d"})",
        R"({"address":"a","doneDate":0,,"downloadDir":"d"})",
        R"({"address":"a" ,})",
        "{\"address\":\"a\",\"doneDate\":0,\"downloadDir\":\"d\"\n,\n}",
        // A key cut at a NUL where its whole was.
        R"({"address\u0000":"b","doneDate":1})",
        // The lists' elements with their keys changed, repeated, missing or reordered.
        R"({"address":"a","doneDate":0,"downloadDir":"d","error":0,"eta":-1,)"
        R"("fileStats":[{"bytesCompleted":0,"wanted":false,"wanted":true},)"
        R"({"priority":0,"bytesCompleted":0,"wanteD":true},{"wanted":true}],)"
        R"("files":[{"bytesCompleted":0,"lengtH":1,"length":2},{"length":3},{}],"id":8})",
        R"({"files":[{"length":4,"bytesCompleted":0,"name":"x"}],"fileStats":[{"wanted":1}]})",
        // Numbers of the usual shape and beside it: reals, leading zeros, many digits.
        R"({"id":0,"eta":-0,"error":123456789012345678,"status":-123456789012345678})",
        R"({"id":1234567890123456789,"eta":-99999999999999999999,"error":18446744073709551616})",
        R"({"id":1.5,"eta":1e5,"error":1E+5,"status":-0.0,"doneDate":2.})",
        "{\"id\":7 ,\"eta\":8\n,\"error\":[9],\"status\":{\"a\":10},\"doneDate\":11}",
        R"({"id":01,"eta":2})",
        R"({"id":-,"eta":2})",
        R"({"id":-x,"eta":2})",
        R"({"id":0e1,"eta":2})",
        R"({"id":1x,"eta":2})",
        // Strings and literals of the usual shape and beside it.
        R"({"name":"","address":"a\"b","error":true,"eta":false,"status":null,"id":1})",
        "{\"name\":\"tab\tin\"}",
        R"({"id":nul,"eta":2})",
        R"({"id":tru,"eta":2})",
        R"({"id":fals,"eta":2})",
        R"({"name":"a string of more than thirty-two bytes, read in place"})",
    };
    for (const std::string& torrent : torrents) {
        const std::string head =
            R"({"arguments":{"torrents":[)" + Daemon_Torrent(1) + "," + Daemon_Torrent(2) + ",";
        Expect_Read_Alike(head + torrent + "," + Daemon_Torrent(3) +
                          R"(]},"result":"success","tag":6})");
        // Close to the text's end, where fewer bytes are read at once.
        Expect_Read_Alike(head + torrent + "]}}");
        Expect_Read_Alike(head + torrent);
    }
}

// An element of a torrent's files or their stats in the daemon's shape is matched as a whole:
// one that leaves that shape anywhere, or is cut short, must still read as a look-up finds.
TEST(RpcJson, FileElementsReadAlikeBesideTheDaemonsShape) {
    const std::string files[] = {
        R"({"bytesCompleted":0,"length":30000,"name":"t/a.bin"})",
        R"({"bytesCompleted":-5,"length":-1,"name":""})",
        R"({"bytesCompleted":123456789012345678,"length":123456789012345678,"name":"x"})",
        R"({"bytesCompleted":1234567890123456789,"length":1,"name":"x"})",
        R"({"bytesCompleted":0,"length":12345678901234567890,"name":"x"})",
        R"({"bytesCompleted":01,"length":1,"name":"x"})",
        R"({"bytesCompleted":0,"length":07,"name":"x"})",
        R"({"bytesCompleted":0,"length":1.5,"name":"x"})",
        R"({"bytesCompleted":0,"length":1e3,"name":"x"})",
        R"({"bytesCompleted":0,"length":"1","name":"x"})",
        R"({"bytesCompleted":0,"length":-,"name":"x"})",
        R"({"bytesCompleted":0,"length":,"name":"x"})",
        R"({"bytesCompleted":0, "length":1,"name":"x"})",
        R"({"bytesCompleted":0,"length":1 ,"name":"x"})",
        R"({"bytesCompleted":0,"length":1,"name":"x" })",
        R"({"bytesCompleted":0,"length":1,"name":"a\"b"})",
        R"({"bytesCompleted":0,"length":1,"name":"a\u0000b"})",
        "{\"bytesCompleted\":0,\"length\":1,\"name\":\"a\tb\"}",
        R"({"bytesCompleted":0,"length":1,"name":"x","length":2})",
        R"({"bytesCompleted":0,"length":1,"name":"x","x":[)",
        R"({"bytesCompleted":0,"length":1,"name":7})",
        R"({"bytesCompleted":0,"lengtH":1,"name":"x"})",
        R"({"bytesCompleted":0,"length":1,"name":"x")",
        R"({"bytesCompleted":0,"length":1,"name":"a string of more than thirty-two bytes"})",
        R"({"bytesCompleted":0,"priority":0,"wanted":true})",
    };
    const std::string stats[] = {
        R"({"bytesCompleted":0,"priority":0,"wanted":true})",
        R"({"bytesCompleted":0,"priority":-1,"wanted":false})",
        R"({"bytesCompleted":0,"priority":1,"wanted":tru})",
        R"({"bytesCompleted":0,"priority":1,"wanted":falsey})",
        R"({"bytesCompleted":0,"priority":1,"wanted":null})",
        R"({"bytesCompleted":0,"priority":1,"wanted":1})",
        R"({"bytesCompleted":0,"priority":1,"wanted":true })",
        R"({"bytesCompleted":0,"priority":1,"wanted":true,"wanted":false})",
        R"({"bytesCompleted":0,"priority":00,"wanted":true})",
        R"({"bytesCompleted":0.5,"priority":0,"wanted":true})",
        R"({"bytesCompleted":0,"priority":0,"wanted":"true"})",
        R"({"bytesCompleted":0,"priority":0,"wanted":true)",
        R"({"bytesCompleted":0,"length":1,"name":"x"})",
    };
    const std::string usual_file = files[0];
    const std::string usual_stat = stats[0];
    const std::string head = R"({"arguments":{"torrents":[{"fileStats":[)";
    for (const std::string& file : files) {
        Expect_Read_Alike(head + usual_stat + R"(],"files":[)" + usual_file + "," + file + "," +
                          usual_file + R"(],"id":1}]},"result":"success","tag":6})");
        Expect_Read_Alike(head + R"(],"files":[)" + file + "]}]}}");
        Expect_Read_Alike(head + R"(],"files":[)" + file);
    }
    for (const std::string& stat : stats) {
        Expect_Read_Alike(head + usual_stat + "," + stat + "," + usual_stat + R"(],"files":[)" +
                          usual_file + R"(],"id":1}]},"result":"success","tag":6})");
        Expect_Read_Alike(head + stat + "]}]}}");
        Expect_Read_Alike(head + stat);
    }
    // A comma after the last of them.
    const std::string tail = R"(],"id":1}]},"result":"success","tag":6})";
    Expect_Read_Alike(head + usual_stat + R"(,],"files":[)" + usual_file + tail);
    Expect_Read_Alike(head + R"(],"files":[)" + usual_file + "," + usual_file + "," + tail);
}

// The list's reader keeps no tree: what it hands over of each torrent must be what a look-up in
// the tree finds, for well-formed, mistyped and hostile replies alike.
TEST(RpcJson, ListReaderFindsWhatALookUpFinds) {
    const std::string deep = Nested(505);
    const struct {
        std::string text;
        size_t torrents;  // handed over
    } cases[] = {
        {R"({"arguments":{"torrents":[
            {"id":1,"name":"a","user-name":"alice","queuePosition":0,"percentDone":0.25,
             "rateDownload":2048,"rateUpload":1,"eta":60,"error":0,"status":4,"uploadRatio":1.5,
             "downloadDir":"/volume1/Download","address":"a","doneDate":0,"hashString":"ab",
             "files":[{"length":100,"name":"a/x"},{"name":"a/y","length":7}],
             "fileStats":[{"wanted":true},{"priority":0,"wanted":false}]}]},
            "result":"success","tag":6})",
         1},
        // Repeated keys count at their first place, also "files" and the lists' own keys.
        {R"({"tag":6,"tag":7,"result":"success","result":"no","arguments":{"torrents":[
            {"id":1,"id":2,"files":[{"length":3,"length":4}],"files":[{"length":5}],
             "fileStats":[{"wanted":false,"wanted":true}]}],"torrents":[{"id":9}]},
            "arguments":{"torrents":[{"id":10},{"id":11}]}})",
         1},
        // Fields of other kinds: texts for numbers, booleans, null, containers.
        {R"({"arguments":{"torrents":[
            {"id":"1","name":7,"user-name":null,"percentDone":"0.5","uploadRatio":true,
             "status":true,"error":[4],"eta":{"a":1},"recheckProgress":"x",
             "leftUntilDone":false,"doneDate":1.5,"downloadDir":["/volume1"],
             "files":{"length":1},"fileStats":[{"wanted":"true"},{"wanted":1},{"wanted":2},
             {"wanted":"false"},{"wanted":null},7,[],{}]},
            {"files":[1,"x",null,{"length":"5"},{"length":true},{"length":-9}],"fileStats":7}]},
            "result":"success","tag":6})",
         2},
        // Escapes, NULs in keys and texts, text beyond ASCII and bytes that are not UTF-8.
        {"{\"arguments\":{\"torrents\":[{\"name\":\"a\\u0000b\",\"user-name\\u0000x\":\"bob\","
         "\"downloadDir\":\"\\/v\\\"q\\\\\\n\\u00e9\\ud83d\\ude00\",\"address\":\"caf\xc3\xa9\","
         "\"hashString\":\"\xff\xfe\",\"id\\u0000\":3}]},\"result\":\"success\",\"tag\":6}",
         1},
        // Torrents that are not objects, and numbers at the ends of their range.
        {R"({"arguments":{"torrents":[1,"x",null,true,[],[[]],
            {"id":99999999999999999999,"eta":-99999999999999999999,"percentDone":1e400,
             "uploadRatio":-0.0,"queuePosition":9223372036854775807}]},"result":"success","tag":6})",
         7},
        // Numbers and white space between torrents: read as they arrive, a number cut short
        // must not end there.
        {"{\"arguments\":{\"torrents\":[       -5, \n 0.2500, 12345e-2 ,\"x\"\t,{\"id\":678}"
         "  ]},\"result\":\"success\",\"tag\":6}",
         5},
        // Nesting near the limit inside a torrent's field, and beyond it.
        {R"({"arguments":{"torrents":[{"id":)" + deep + R"(,"files":[{"length":)" + deep +
             R"(}]}]},"result":"success","tag":6})",
         1},
        {R"({"arguments":{"torrents":[{"id":)" + Nested(508) + R"(}]},"tag":6})", 1},
        // No torrents to hand over.
        {R"({"arguments":{"torrents":{"id":1}},"result":"success","tag":6})", 0},
        {R"({"arguments":[{"torrents":[{"id":1}]}],"result":"success","tag":6})", 0},
        {R"({"arguments":{},"result":"success","tag":6})", 0},
        {R"({"result":"no such torrent","tag":6})", 0},
        {R"([{"arguments":{"torrents":[{"id":1}]}}])", 0},
        {"[]", 0},
        // Refused as the tree's reader refuses them (torrents read before the fault may have
        // been handed over).
        {"", 0},
        {"6", 0},
        {R"({"arguments":{"torrents":[{"id":1}]},"result":"success","tag":6)", 1},
        {R"({"arguments":{"torrents":[{"id":1,}]},"result":"success","tag":6})", 0},
        {R"({"arguments":{"torrents":[{"id":01}]}})", 0},
        {R"({"arguments":{"torrents":[{"name":"a	b"}]}})", 0},
        {R"({"arguments":{"torrents":[{"name":"\ud83d"}]}})", 0},
        {R"({"arguments":{"torrents":[{"files":[{"length":1}}]}]}})", 0},
        {R"({"arguments":{"torrents":[]}} x)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        EXPECT_EQ(List_Read_Difference(c.text.data(), c.text.size()), "");
        std::vector<Read_Torrent_Copy> read;
        Rpc_List_Top top;
        Rpc_Json_Read_List(c.text.data(), c.text.size(), &top, Keep_Read_Torrent, &read);
        EXPECT_EQ(read.size(), c.torrents);
    }
}

TEST(RpcJson, ListValuesReadAsTheVariantReadsThem) {
    const std::string text =
        R"({"arguments":{"torrents":[{"id":true,"eta":"12","percentDone":" 0.5","uploadRatio":"2.5",
            "status":1,"error":2,"name":"a\u0000b","rateUpload":null}]},"result":"success","tag":6})";
    std::vector<Read_Torrent_Copy> read;
    Rpc_List_Top top;
    ASSERT_EQ(Rpc_Json_Read_List(text.data(), text.size(), &top, Keep_Read_Torrent, &read), 0);
    ASSERT_EQ(read.size(), 1u);
    auto value = [&](Rpc_List_Field f) {
        Rpc_Value v = read[0].field[f];
        v.text = read[0].text[f].data();
        return v;
    };
    int64_t number = 0;
    EXPECT_TRUE(Rpc_Value_Int(value(RPC_FIELD_ID), &number));
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(Rpc_Value_Int(value(RPC_FIELD_ETA), &number));  // a text is not an integer
    double real = 0;
    EXPECT_TRUE(Rpc_Value_Real(value(RPC_FIELD_PERCENT_DONE), &real));  // leading space: strtod's
    EXPECT_EQ(real, 0.5);
    EXPECT_TRUE(Rpc_Value_Real(value(RPC_FIELD_UPLOAD_RATIO), &real));
    EXPECT_EQ(real, 2.5);
    EXPECT_TRUE(Rpc_Value_Real(value(RPC_FIELD_STATUS), &real));
    EXPECT_EQ(real, 1.0);
    EXPECT_FALSE(Rpc_Value_Real(value(RPC_FIELD_ID), &real));  // a boolean is not a real
    bool flag = false;
    EXPECT_TRUE(Rpc_Value_Bool(value(RPC_FIELD_STATUS), &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(Rpc_Value_Bool(value(RPC_FIELD_ERROR), &flag));  // only 0 and 1 are booleans
    std::string scratch;
    EXPECT_STREQ(Rpc_Value_Str(value(RPC_FIELD_NAME), &scratch), "a");
    EXPECT_STREQ(Rpc_Value_Str(value(RPC_FIELD_RATE_UPLOAD), &scratch), "");  // null: ""
    EXPECT_EQ(Rpc_Value_Str(value(RPC_FIELD_ID), &scratch), nullptr);
    EXPECT_EQ(Rpc_Value_Str(value(RPC_FIELD_HASH), &scratch), nullptr);  // absent
}

}  // namespace
