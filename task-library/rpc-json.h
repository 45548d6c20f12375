#pragma once
// The torrent daemon's JSON reply read into a variant tree in one pass, for the RPC client.
// It reads exactly the texts libcorvex's general JSON reader reads, into the same tree: the top
// value an object or array, strict JSON otherwise (no comments, no trailing commas, no raw
// control bytes), null as an empty string, integers as integers (saturated at the 64-bit
// limits) and numbers with a fraction or exponent as reals, duplicate keys kept in order, a key
// cut at its first NUL, containers nested at most CX_BENC_MAX_DEPTH deep.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "libcorvex/variant-interface.h"

// 0 and *top the tree; EILSEQ for a malformed text, EINVAL for one without a value. On failure
// *top is left empty (nothing to free).
int Rpc_Json_Parse(const char* text, size_t len, cx_benc* top);

// ---- The list reply read straight into one record per torrent ----
// A torrent-get reply of a thousand torrents made a tree of some 40,000 values, each string and
// container its own allocation, only to be read once and freed. The list's reader keeps no
// tree: each torrent's fields are handed over as they are read, then forgotten.

// A value as the reader found it: scalar.type 0 when absent; CX_TYPE_STR with its bytes in text
// (escapes decoded, NULs kept); CX_TYPE_INT, CX_TYPE_REAL or CX_TYPE_BOOL in scalar; a list or
// dictionary as its type only (scalar.type, without children).
struct Rpc_Value {
    cx_benc scalar;
    const char* text;
    size_t len;
};

// The value as the variant reads it under a key (cx_bencGetInt, cx_bencGetReal,
// cx_bencGetBool, cx_bencGetStr): false when it cannot be read so.
bool Rpc_Value_Int(const Rpc_Value& value, int64_t* out);
bool Rpc_Value_Real(const Rpc_Value& value, double* out);
bool Rpc_Value_Bool(const Rpc_Value& value, bool* out);
// The text of a string value (cut at its first NUL, as a variant string reads), else null.
const char* Rpc_Value_Str(const Rpc_Value& value, std::string* scratch);

// The fields of a torrent its list record is made of; a key that repeats counts at its first
// place, as a look-up by key finds it.
enum Rpc_List_Field {
    RPC_FIELD_ID,
    RPC_FIELD_DONE_DATE,
    RPC_FIELD_NAME,
    RPC_FIELD_OWNER,
    RPC_FIELD_QUEUE_POSITION,
    RPC_FIELD_QUEUE_ACTIVE,
    RPC_FIELD_RATE_DOWNLOAD,
    RPC_FIELD_RATE_UPLOAD,
    RPC_FIELD_ETA,
    RPC_FIELD_ERROR,
    RPC_FIELD_STATUS,
    RPC_FIELD_DOWNLOAD_DIR,
    RPC_FIELD_ADDRESS,
    RPC_FIELD_HASH,
    RPC_FIELD_PERCENT_DONE,
    RPC_FIELD_UPLOAD_RATIO,
    RPC_FIELD_RECHECK_PROGRESS,
    RPC_FIELD_LEFT_UNTIL_DONE,
    RPC_LIST_FIELD_COUNT
};

// One torrent: its fields, and of its "files" and "fileStats" (when each is a list) the length
// of each file and whether it is wanted, as looked up under "length" and "wanted".
struct Rpc_Torrent {
    Rpc_Value field[RPC_LIST_FIELD_COUNT];
    bool files_listed;
    bool stats_listed;
    const int64_t* lengths;
    size_t file_count;
    const unsigned char* wanted;
    size_t stat_count;
};

// The top of a reply: its first "result" (has_result when it is a string, its text cut at its
// first NUL) and its first "tag".
struct Rpc_List_Top {
    bool has_result;
    std::string result;
    Rpc_Value tag;
};

// Called for each torrent of the first "torrents" list of the first "arguments" dictionary,
// in order, while the reply is read; the torrent's texts live until the call returns.
typedef void (*Rpc_Torrent_Sink)(const Rpc_Torrent& torrent, void* context);

// A reply body still arriving into its buffer (of its final size, total bytes), so that it is
// read while it comes: more(context) waits until more of it is there and returns how many of
// its bytes are there now (total once all came); when no more will come (the connection
// failed), it returns no more than before, and the text reads as cut there.
struct Rpc_Arriving {
    size_t total;
    size_t (*more)(void* context);
    void* context;
    size_t ahead;  // bytes awaited ahead of each torrent: the more, the fewer are read twice
};

// How many bytes of a body there are once no more will come (arriving->total when all came),
// have of them there now.
size_t Rpc_Arrive_All(const Rpc_Arriving* arriving, size_t have);

// Reads a reply as Rpc_Json_Parse reads it (the same texts fail, with the same results), with
// each torrent handed to sink: 0, EILSEQ or EINVAL. With arriving, only len bytes of the text
// are there yet: a list the daemon writes as it does (its torrents first) is read as it comes,
// torrent by torrent, with the same results as from the whole text; any other text once it is
// all there. The whole text is there when this returns, unless no more will come.
int Rpc_Json_Read_List(const char* text, size_t len, Rpc_List_Top* top, Rpc_Torrent_Sink sink,
                       void* context, const Rpc_Arriving* arriving = nullptr);
