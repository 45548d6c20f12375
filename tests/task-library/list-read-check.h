#pragma once
// The list reader (Rpc_Json_Read_List) held against the tree Rpc_Json_Parse reads from the same
// text: the same texts refused, and each torrent's fields the values a look-up by key finds in
// the tree. Shared by the reader's test and its fuzz target.
#include <string.h>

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

// "" when the reader agrees with the tree on text, else what differs.
inline std::string List_Read_Difference(const char* text, size_t len) {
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
