// The JSON reader: the automaton of JSON_parser feeds a builder that makes cx_benc values.
#include "libcorvex/json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcorvex/JSON_parser.h"
#include "libcorvex/bencode.h"
#include "libcorvex/log.h"

namespace {

// An open container. Its children gather here and get an array of their exact size when it
// ends, so that no container array is grown and moved while reading.
struct OpenContainer {
    char type = 0;
    std::vector<cx_benc> children;
};

struct json_benc_data {
    bool hasContent = false;
    cx_benc* top = nullptr;
    std::vector<OpenContainer> stack;  // open containers are stack[0 .. depth - 1]
    size_t depth = 0;
    std::string key;  // pending key
    bool haveKey = false;
};

// The record the next value goes into: the caller's record, or a new child of the innermost
// open container (in a dictionary, after its key).
cx_benc* getNode(json_benc_data* data) {
    if (data->depth == 0) {
        return data->top;
    }
    OpenContainer& parent = data->stack[data->depth - 1];
    if (parent.type == CX_TYPE_DICT) {
        if (!data->haveKey) {
            return nullptr;
        }
        parent.children.emplace_back();
        cx_bencInitRaw(&parent.children.back(), data->key.data(), data->key.size());
        data->haveKey = false;
    }
    parent.children.emplace_back();
    return &parent.children.back();
}

void openContainer(json_benc_data* data, char type) {
    if (data->depth == data->stack.size()) {
        data->stack.emplace_back();
    }
    OpenContainer& c = data->stack[data->depth++];
    c.type = type;
    c.children.clear();
}

// Ends the innermost container: its record (the caller's, or the last child of its parent)
// receives the children.
void closeContainer(json_benc_data* data) {
    OpenContainer& c = data->stack[--data->depth];
    size_t const n = c.children.size();
    cx_benc* vals = nullptr;
    if (n != 0) {
        vals = static_cast<cx_benc*>(malloc(n * sizeof(cx_benc)));
        if (vals == nullptr) {
            fputs("libcorvex: out of memory\n", stderr);
            abort();
        }
        memcpy(vals, c.children.data(), n * sizeof(cx_benc));
        c.children.clear();
    }
    cx_benc* node = data->depth == 0 ? data->top : &data->stack[data->depth - 1].children.back();
    memset(node, 0, sizeof(*node));
    node->type = c.type;
    node->val.l.vals = vals;
    node->val.l.alloc = n;
    node->val.l.count = n;
}

int callback(void* vdata, int type, const JSON_value* value) {
    auto* data = static_cast<json_benc_data*>(vdata);
    data->hasContent = true;
    if (type == JSON_T_ARRAY_END || type == JSON_T_OBJECT_END) {
        if (data->depth != 0) {
            closeContainer(data);
        }
        return 1;
    }
    if (type == JSON_T_KEY) {
        // The key ends at its length or its first NUL.
        data->key.assign(value->vu.str.value, strnlen(value->vu.str.value, value->vu.str.length));
        data->haveKey = true;
        return 1;
    }
    cx_benc* node = getNode(data);
    if (node == nullptr) {
        return 0;
    }
    switch (type) {
        case JSON_T_ARRAY_BEGIN:
            node->type = 0;  // filled in when the array ends
            openContainer(data, CX_TYPE_LIST);
            break;
        case JSON_T_OBJECT_BEGIN:
            node->type = 0;
            openContainer(data, CX_TYPE_DICT);
            break;
        case JSON_T_INTEGER:
            cx_bencInitInt(node, value->vu.integer_value);
            break;
        case JSON_T_FLOAT:
            cx_bencInitReal(node, value->vu.float_value);
            break;
        case JSON_T_TRUE:
            cx_bencInitBool(node, 1);
            break;
        case JSON_T_FALSE:
            cx_bencInitBool(node, 0);
            break;
        case JSON_T_NULL:
            cx_bencInitStr(node, "", 0);
            break;
        case JSON_T_STRING:
            cx_bencInitRaw(node, value->vu.str.value, value->vu.str.length);
            break;
        default:
            break;
    }
    return 1;
}

// Logs where reading stopped: line and column of that byte, counted from 1, and what follows.
void logFailure(const char* source, const uint8_t* begin, const uint8_t* at, const uint8_t* end) {
    if (!cx_msgLoggingIsActive(CX_MSG_ERR)) {
        return;
    }
    int line = 1;
    int column = 1;
    for (const uint8_t* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    int const shown = static_cast<int>(end - at < 16 ? end - at : 16);
    if (source != nullptr) {
        cx_err("JSON parser failed in %s at line %d, column %d: \"%.*s\"", source, line, column,
               shown, reinterpret_cast<const char*>(at));
    } else {
        cx_err("JSON parser failed at line %d, column %d: \"%.*s\"", line, column, shown,
               reinterpret_cast<const char*>(at));
    }
}

}  // namespace

int cx_jsonParse(const char* source, const void* vbuf, size_t len, cx_benc* setme_benc,
                 const uint8_t** setme_end) {
    // Empty first, so that on every outcome the record is a tree or empty.
    memset(setme_benc, 0, sizeof(*setme_benc));

    json_benc_data data;
    data.top = setme_benc;
    JSON_config config;
    init_JSON_config(&config);
    config.callback = callback;
    config.callback_ctx = &data;
    // The parser's stack holds one entry below the outermost container.
    config.depth = CX_BENC_MAX_DEPTH + 1;
    JSON_parser jc = new_JSON_parser(&config);
    if (jc == nullptr) {
        return ENOMEM;
    }

    auto const* const begin = static_cast<const uint8_t*>(vbuf);
    auto const* const end = begin + len;
    auto const* const buf = begin + JSON_parser_feed(jc, begin, len);
    int err = 0;
    if (buf < end) {
        logFailure(source, begin, buf, end);
        err = EILSEQ;
    } else if (data.hasContent && !JSON_parser_done(jc)) {
        // The text ended inside an open object or array: that is not a whole document.
        logFailure(source, begin, buf, end);
        err = EILSEQ;
    }
    // Containers still open after a failure keep what they got, so the caller holds a tree.
    while (data.depth != 0) {
        closeContainer(&data);
    }
    if (!data.hasContent) {
        err = EINVAL;
    }
    if (setme_end != nullptr) {
        *setme_end = buf;
    }
    delete_JSON_parser(jc);
    return err;
}
