#pragma once
// The list reader (Rpc_Json_Read_List) held against the tree Rpc_Json_Parse reads from the same
// text: the same texts refused, and each torrent's fields the values a look-up by key finds in
// the tree. Shared by the reader's test and its fuzz target.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "task-library/rpc-json.h"

// The keys of the fields, in the order of Rpc_List_Field.
inline const char* const kCheckedFieldKeys[RPC_LIST_FIELD_COUNT] = {
    "id",           "doneDate",        "name",
    "user-name",    "queuePosition",   "queuePosition_active",
    "rateDownload", "rateUpload",      "eta",
    "error",        "status",          "downloadDir",
    "address",      "hashString",      "percentDone",
    "uploadRatio",  "recheckProgress", "leftUntilDone"};

// A torrent as the reader handed it, its texts copied.
struct Read_Torrent_Copy {
    Rpc_Value field[RPC_LIST_FIELD_COUNT];
    std::string text[RPC_LIST_FIELD_COUNT];
    bool files_listed;
    bool stats_listed;
    std::vector<int64_t> lengths;
    std::vector<unsigned char> wanted;
};

inline void Keep_Read_Torrent(const Rpc_Torrent& torrent, void* context) {
    auto* kept = static_cast<std::vector<Read_Torrent_Copy>*>(context);
    Read_Torrent_Copy copy;
    for (int f = 0; f < RPC_LIST_FIELD_COUNT; ++f) {
        copy.field[f] = torrent.field[f];
        if (torrent.field[f].scalar.type == CX_TYPE_STR)
            copy.text[f].assign(torrent.field[f].text, torrent.field[f].len);
    }
    copy.files_listed = torrent.files_listed;
    copy.stats_listed = torrent.stats_listed;
    copy.lengths.assign(torrent.lengths, torrent.lengths + torrent.file_count);
    copy.wanted.assign(torrent.wanted, torrent.wanted + torrent.stat_count);
    kept->push_back(std::move(copy));
}

// Whether the reader's value is the tree's (null: absent); a container by its type only.
inline bool Same_Read_Value(const Rpc_Value& read, const std::string& text, cx_benc* tree) {
    if (tree == nullptr || read.scalar.type != tree->type)
        return tree == nullptr && read.scalar.type == 0;
    switch (tree->type) {
        case CX_TYPE_INT:
            return read.scalar.val.i == tree->val.i;
        case CX_TYPE_BOOL:
            return read.scalar.val.b == tree->val.b;
        case CX_TYPE_REAL:
            return memcmp(&read.scalar.val.d, &tree->val.d, sizeof(double)) == 0;
        case CX_TYPE_STR: {
            const uint8_t* bytes = nullptr;
            size_t len = 0;
            return cx_bencGetRaw(tree, &bytes, &len) && len == text.size() &&
                   memcmp(bytes, text.data(), len) == 0;
        }
        default:
            return true;
    }
}

inline cx_benc* Find_In_Dict(cx_benc* dict, const char* key) {
    return dict != nullptr && cx_bencIsDict(dict) ? cx_bencDictFind(dict, key) : nullptr;
}

// "" when the torrent the reader handed is the tree's torrent, else the field that differs.
inline std::string Torrent_Difference(const Read_Torrent_Copy& read, cx_benc* torrent) {
    for (int f = 0; f < RPC_LIST_FIELD_COUNT; ++f) {
        if (!Same_Read_Value(read.field[f], read.text[f],
                             Find_In_Dict(torrent, kCheckedFieldKeys[f])))
            return kCheckedFieldKeys[f];
    }
    cx_benc* files = Find_In_Dict(torrent, "files");
    cx_benc* stats = Find_In_Dict(torrent, "fileStats");
    const bool files_listed = files != nullptr && cx_bencIsList(files);
    const bool stats_listed = stats != nullptr && cx_bencIsList(stats);
    if (read.files_listed != files_listed || read.stats_listed != stats_listed)
        return "files listed";
    if (read.lengths.size() != (files_listed ? cx_bencListSize(files) : 0) ||
        read.wanted.size() != (stats_listed ? cx_bencListSize(stats) : 0))
        return "file count";
    for (size_t j = 0; j < read.lengths.size(); ++j) {
        int64_t length = 0;
        if (!cx_bencDictFindInt(cx_bencListChild(files, j), "length", &length))
            length = 0;
        if (read.lengths[j] != length)
            return "length " + std::to_string(j);
    }
    for (size_t j = 0; j < read.wanted.size(); ++j) {
        bool wanted = false;
        if (!cx_bencDictFindBool(cx_bencListChild(stats, j), "wanted", &wanted))
            wanted = false;
        if ((read.wanted[j] != 0) != wanted)
            return "wanted " + std::to_string(j);
    }
    return "";
}

// A text arriving piece bytes at a time into a buffer whose bytes still to come are quotes: a
// reader that looked beyond what came would read another text.
struct Arriving_Text {
    const char* text;
    size_t len;
    std::string buffer;
    size_t filled;
    size_t piece;
};

inline size_t Arrive_Piece(void* context) {
    auto* a = static_cast<Arriving_Text*>(context);
    const size_t n = std::min(a->piece, a->len - a->filled);
    memcpy(&a->buffer[a->filled], a->text + a->filled, n);
    a->filled += n;
    return a->filled;
}

inline bool Same_Copy(const Read_Torrent_Copy& a, const Read_Torrent_Copy& b) {
    for (int f = 0; f < RPC_LIST_FIELD_COUNT; ++f) {
        const cx_benc& x = a.field[f].scalar;
        const cx_benc& y = b.field[f].scalar;
        if (x.type != y.type || a.text[f] != b.text[f] ||
            (x.type == CX_TYPE_INT && x.val.i != y.val.i) ||
            (x.type == CX_TYPE_BOOL && x.val.b != y.val.b) ||
            (x.type == CX_TYPE_REAL && memcmp(&x.val.d, &y.val.d, sizeof(double)) != 0))
            return false;
    }
    return a.files_listed == b.files_listed && a.stats_listed == b.stats_listed &&
           a.lengths == b.lengths && a.wanted == b.wanted;
}

// "" when the text read as it arrives, piece bytes at a time (each torrent read once ahead
// bytes are there after its start), reads as the whole text does
// (the same result, top and torrents handed over, and all of it there at the end), else what
// differs.
inline std::string Arriving_Read_Difference(const char* text, size_t len, size_t piece,
                                            size_t ahead) {
    std::vector<Read_Torrent_Copy> whole;
    Rpc_List_Top whole_top;
    const int whole_err = Rpc_Json_Read_List(text, len, &whole_top, Keep_Read_Torrent, &whole);
    Arriving_Text a{text, len, std::string(len, '"'), 0, piece};
    Arrive_Piece(&a);
    const Rpc_Arriving arriving{len, Arrive_Piece, &a, ahead};
    std::vector<Read_Torrent_Copy> read;
    Rpc_List_Top top;
    const int err =
        Rpc_Json_Read_List(a.buffer.data(), a.filled, &top, Keep_Read_Torrent, &read, &arriving);
    const std::string in_pieces = " in pieces of " + std::to_string(piece);
    if (err != whole_err)
        return "result " + std::to_string(err) + " against " + std::to_string(whole_err) +
               in_pieces;
    if (top.has_result != whole_top.has_result || top.result != whole_top.result ||
        top.tag.scalar.type != whole_top.tag.scalar.type ||
        (top.tag.scalar.type == CX_TYPE_INT && top.tag.scalar.val.i != whole_top.tag.scalar.val.i))
        return "top" + in_pieces;
    if (read.size() != whole.size())
        return "torrent count" + in_pieces;
    for (size_t i = 0; i < read.size(); ++i) {
        if (!Same_Copy(read[i], whole[i]))
            return "torrent " + std::to_string(i) + in_pieces;
    }
    if (err == 0 && a.filled != len)
        return "read before all came" + in_pieces;
    return "";
}

// "" when the reader agrees with the tree on text, and reads it alike as it arrives, else what
// differs.
inline std::string List_Read_Difference(const char* text, size_t len) {
    const size_t pieces[][2] = {{1, 0}, {61, 0}, {len / 3 + 1, 0}, {7, 40}};
    for (const auto& [piece, ahead] : pieces) {
        const std::string difference = Arriving_Read_Difference(text, len, piece, ahead);
        if (!difference.empty())
            return difference;
    }
    cx_benc tree;
    const int tree_err = Rpc_Json_Parse(text, len, &tree);
    std::vector<Read_Torrent_Copy> read;
    Rpc_List_Top top;
    const int err = Rpc_Json_Read_List(text, len, &top, Keep_Read_Torrent, &read);
    if (err != tree_err)
        return "result " + std::to_string(err) + " against " + std::to_string(tree_err);
    if (err != 0)
        return "";
    std::string difference;
    const char* result = nullptr;
    const bool has_result = cx_bencDictFindStr(&tree, "result", &result);
    if (has_result != top.has_result || (has_result && top.result != result))
        difference = "result";
    else if (!Same_Read_Value(top.tag, "", Find_In_Dict(&tree, "tag")) &&
             top.tag.scalar.type != CX_TYPE_STR)
        difference = "tag";
    cx_benc* arguments = Find_In_Dict(&tree, "arguments");
    cx_benc* torrents = Find_In_Dict(arguments, "torrents");
    const size_t count =
        torrents != nullptr && cx_bencIsList(torrents) ? cx_bencListSize(torrents) : 0;
    if (difference.empty() && read.size() != count)
        difference = "torrent count";
    for (size_t i = 0; difference.empty() && i < count; ++i) {
        const std::string field = Torrent_Difference(read[i], cx_bencListChild(torrents, i));
        if (!field.empty())
            difference = "torrent " + std::to_string(i) + ": " + field;
    }
    cx_bencFree(&tree);
    return difference;
}
